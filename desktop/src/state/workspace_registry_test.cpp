/*
 * Exercises the registry on real folders made by HostileTree. One opened session is described
 * again from the same handle to stand for further openings, and these are registered in an empty
 * application state. The tests read the returned values and the state's tables alike, so that a
 * refusal is also shown to leave nothing behind. Closing is played by hand: the session's flag is
 * cleared, or forget undoes one registration, or both in that order.
 */
#include "desktop/src/state/workspace_registry.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "desktop/src/workspace_fs/testing/hostile_tree.h"

namespace zarim {
namespace {

using testing::HostileTree;
using testing::open_test_session;

// Lets a test describe another opening of the same folder: the new session gets its own id and
// lock, but the same handle and identity, and so meets the same entry in the root lock table.
OpenedRoot opened_root_of(const WorkspaceSession& session) {
  return OpenedRoot{session.root, session.directory, session.root_identity};
}

// What closing does to the registry (the closing command owns the rest).
void forget(const AppState& state, const std::string& id) {
  // The same order as in register_workspace_session; taking the two the other way round could
  // deadlock with a registration on another thread.
  std::lock_guard registry(state.open_workspaces->mutex);
  std::lock_guard table(state.root_locks->mutex);
  state.open_workspaces->entries.erase(id);
  auto identity = state.root_locks->identity_by_workspace.find(id);
  if (identity == state.root_locks->identity_by_workspace.end()) return;
  // Used without a check for the end, because registration fills both maps together and the shared
  // entry stays until its last session goes.
  auto entry = state.root_locks->by_identity.find(identity->second);
  // With two openings the count goes from 2 to 1 and the lock's entry stays; the second call
  // brings it to 0 and erases it.
  if (--entry->second.open_count == 0) state.root_locks->by_identity.erase(entry);
  state.root_locks->identity_by_workspace.erase(identity);
}

TEST(DescribeWorkspaceSession, DescribesTheRootAndItsGitFacts) {
  HostileTree tree;
  tree.dir("my project");
  const WorkspaceSession base = open_test_session(tree.workspace() / "my project");
  // The 4 opening the third group is the UUID's version, and [89ab] in the fourth its variant.
  EXPECT_TRUE(std::regex_match(base.info.id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(base.info.root, (tree.workspace() / "my project").string());
  EXPECT_EQ(base.info.name, "my project");
  EXPECT_FALSE(base.info.is_git_repository);
  EXPECT_TRUE(std::regex_match(base.info.opened_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(base.active->load());
  // Comparing the whole text also pins the order of the members and the absence of gitRoot, branch
  // and head.
  EXPECT_EQ(json_dump(serialize_workspace_info(base.info)),
            R"({"id":")" + base.info.id + R"(","root":")" + base.info.root +
                R"(","name":"my project","isGitRepository":false,"openedAt":")" +
                base.info.opened_at + R"("})");

  // A head without a branch, as with a detached HEAD: the keys below must then include gitRoot and
  // head but not branch.
  GitRepositoryFacts facts{tree.workspace(), std::nullopt, std::string(40, 'a')};
  auto with_git = describe_workspace_session(opened_root_of(base), facts);
  EXPECT_NE(with_git.info.id, base.info.id);
  EXPECT_NE(with_git.root_lock, base.root_lock);
  EXPECT_TRUE(with_git.info.is_git_repository);
  auto json = serialize_workspace_info(with_git.info);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "root", "name", "isGitRepository", "gitRoot",
                                            "head", "openedAt"}));
  EXPECT_EQ(json["gitRoot"], tree.workspace().string());
}

class WorkspaceRegistryTest : public ::testing::Test {
 protected:
  AppState state = make_empty_app_state();
  HostileTree tree;
  // Has to be declared after tree, since members are initialised in order and this one opens the
  // tree's folder.
  WorkspaceSession first = open_test_session(tree.workspace());
};

TEST_F(WorkspaceRegistryTest, TwoOpeningsOfOneFolderShareOneRootLock) {
  auto a = register_workspace_if_current(state, first, 0);
  ASSERT_TRUE(a.ok());
  auto second = describe_workspace_session(opened_root_of(first), std::nullopt);
  // The locks differ before registration, so their being equal afterwards is the registry's work.
  ASSERT_NE(second.root_lock, a->root_lock);
  auto b = register_workspace_if_current(state, second, 0);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a->info.id, b->info.id);
  EXPECT_EQ(a->root_lock, b->root_lock);
  const auto identity = file_identity_of_handle(first.directory->get()).value();
  EXPECT_EQ(state.root_locks->by_identity.at(identity).open_count, 2u);
  EXPECT_EQ(state.root_locks->by_identity.at(identity).lock, a->root_lock);
  EXPECT_EQ(state.root_locks->identity_by_workspace.at(b->info.id), identity);
  // The registry's copy holds the shared lock too.
  EXPECT_EQ(require_open_workspace(*state.open_workspaces, b->info.id)->root_lock, a->root_lock);
}

TEST_F(WorkspaceRegistryTest, CapacityIs256AndFreesOnClose) {
  std::vector<std::string> ids;
  // All 256 sessions are openings of one folder: the limit counts sessions, not distinct roots.
  for (std::size_t i = 0; i < kMaxOpenWorkspaces; ++i) {
    auto r = register_workspace_session(state, describe_workspace_session(opened_root_of(first), {}));
    ASSERT_TRUE(r.ok()) << i;
    ids.push_back(r->info.id);
  }
  auto refused = register_workspace_session(state, first);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            api_error_with_details("open_workspace_capacity_reached",
                                   "Too many workspace capabilities are open. Close an unused "
                                   "project or computer task and try again.",
                                   Json{{"maxOpenWorkspaces", 256}}));
  // A refused session must not reach the root lock table either, or its identity would stay there
  // with no entry to close.
  EXPECT_FALSE(state.root_locks->identity_by_workspace.contains(first.info.id));
  // One close takes the registry from 256 to 255, which leaves room for exactly the session
  // refused above.
  forget(state, ids.front());
  EXPECT_TRUE(register_workspace_session(state, first).ok());
}

TEST_F(WorkspaceRegistryTest, RefusesDuplicatesInactiveSessionsAndOldGenerations) {
  ASSERT_TRUE(register_workspace_session(state, first).ok());
  // The call above took a copy, so first still has the same id and now collides with its own
  // entry.
  EXPECT_EQ(register_workspace_session(state, first).error(),
            new_api_error("workspace_generation_conflict", "The workspace generation is already registered."));

  auto inactive = describe_workspace_session(opened_root_of(first), std::nullopt);
  inactive.active->store(false);
  EXPECT_EQ(register_workspace_session(state, inactive).error(), workspace_not_active_error());
  EXPECT_EQ(register_workspace_if_current(state, inactive, 0).error(), workspace_not_active_error());

  // Read before the increment, as an opening that began before the revocation would have done: it
  // expects g while the state is at g + 1.
  const std::uint64_t generation = state.authority_generation->value.load();
  state.authority_generation->value.fetch_add(1);  // a revocation while the picker was up
  auto late = describe_workspace_session(opened_root_of(first), std::nullopt);
  auto revoked = register_workspace_if_current(state, late, generation);
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error(), new_api_error("local_authority_revoked",
                                           "The authenticated local-authority generation was revoked "
                                           "before this workspace could be opened."));
  // Only the first registration is there; none of the four refused calls added an entry.
  EXPECT_EQ(state.open_workspaces->entries.size(), 1u);
  // The refusal did not use the session up: with the current generation the same one is accepted.
  EXPECT_TRUE(register_workspace_if_current(state, late, generation + 1).ok());
}

TEST_F(WorkspaceRegistryTest, RootMovedBeforeRegistrationIsRefused) {
  tree.dir("proj");
  auto session = open_test_session(tree.workspace() / "proj");
  // The name leads to a folder again, but to a new one. Checking that the path exists would not
  // notice; comparing identities does.
  tree.rename("proj", "moved").dir("proj");
  auto r = register_workspace_if_current(state, session, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "workspace_root_changed");
  EXPECT_TRUE(state.open_workspaces->entries.empty());
  EXPECT_TRUE(state.root_locks->by_identity.empty());
}

TEST_F(WorkspaceRegistryTest, LookupOfClosedAndDeactivatedWorkspaces) {
  EXPECT_EQ(require_open_workspace(*state.open_workspaces, "nope").error(), workspace_not_open_error());
  EXPECT_EQ(workspace_not_open_error().message, "The workspace is not open in this application session.");
  auto registered = register_workspace_session(state, first).value();
  auto copy = require_open_workspace(*state.open_workspaces, registered.info.id);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->info, registered.info);
  EXPECT_EQ(copy->directory, registered.directory);

  // Closing: the flag first, then the entry goes.
  registered.active->store(false);
  // The entry is still in the registry, so this is the "no longer active" answer; only after
  // forget does it become "not open".
  EXPECT_EQ(require_open_workspace(*state.open_workspaces, registered.info.id).error(),
            workspace_not_active_error());
  // This copy was taken before the close, and is refused because it shares the cleared flag.
  EXPECT_EQ(lock_active_workspace(*copy).error(), workspace_not_active_error());
  EXPECT_TRUE(copy->root_lock->try_lock()) << "a refused lock must be released";
  // The try_lock above took the lock to prove it was free, so it has to be given back.
  copy->root_lock->unlock();
  forget(state, registered.info.id);
  EXPECT_EQ(require_open_workspace(*state.open_workspaces, registered.info.id).error(),
            workspace_not_open_error());
}

TEST_F(WorkspaceRegistryTest, RootLockIsHeldForTheOperationAndOutlivesTheSession) {
  auto registered = register_workspace_session(state, first).value();
  std::optional<WorkspaceRootGuard> guard;
  {
    auto held = lock_active_workspace(registered);
    ASSERT_TRUE(held.ok());
    // Moved out of the inner scope so that the test chooses the moment of release with reset; the
    // move must carry the held lock along.
    guard.emplace(std::move(held).value());
  }
  EXPECT_TRUE(guard->owns_lock());
  EXPECT_FALSE(registered.root_lock->try_lock());

  // A second operation on the same root waits until the first ends.
  std::atomic<bool> second_ran{false};
  std::thread second([&] {
    auto g = lock_active_workspace(registered);
    second_ran = g.ok();
  });
  // Holds whether the thread has not started yet or is already waiting, because the guard still
  // has the lock.
  EXPECT_FALSE(second_ran.load());
  guard.reset();
  second.join();
  EXPECT_TRUE(second_ran.load());

  // Every holder but the guard goes away; releasing the guard stays valid.
  auto held = lock_active_workspace(registered).value();
  forget(state, registered.info.id);
  registered = WorkspaceSession{};
  // As the first session of its folder, it gave the table its own lock, so it holds the same one
  // and must go too. The guard in held is then the last owner, and must unlock before it frees the
  // lock.
  first = WorkspaceSession{};
}

TEST_F(WorkspaceRegistryTest, WriteAccessByLocationAccessAndPermissionMode) {
  auto registered = register_workspace_session(state, first).value();
  const std::string id = registered.info.id;
  EXPECT_TRUE(require_write_access(state, id, PermissionMode::kAsk).ok());
  // Modes other than full never look the workspace up, so even an unknown id passes; callers do
  // that lookup first.
  EXPECT_TRUE(require_write_access(state, "unknown", PermissionMode::kTrusted).ok());
  EXPECT_EQ(require_write_access(state, id, PermissionMode::kFull).error(),
            new_api_error("full_access_not_granted",
                          "Full access has not been granted for this workspace generation."));
  // The lookup comes before the grant check, so the answer is "not open" and not "not granted".
  EXPECT_EQ(require_write_access(state, "unknown", PermissionMode::kFull).error(),
            workspace_not_open_error());
  state.full_access->workspace_ids.insert(id);
  EXPECT_TRUE(require_write_access(state, id, PermissionMode::kFull).ok());

  state.computer_access->entries[id] = "read";
  // The full-access grant from above is still in place, so the refusal in full mode shows that
  // "read" outweighs it.
  for (auto mode : {PermissionMode::kReview, PermissionMode::kTrusted, PermissionMode::kFull}) {
    EXPECT_EQ(require_write_access(state, id, mode).error(),
              new_api_error("computer_location_read_only",
                            "This computer-task location was granted for reading only."));
  }
  state.computer_access->entries[id] = "readWrite";
  EXPECT_TRUE(require_write_access(state, id, PermissionMode::kTrusted).ok());
}

TEST(PermissionMode, NamesRoundTrip) {
  for (auto mode : {PermissionMode::kReview, PermissionMode::kAsk, PermissionMode::kTrusted,
                    PermissionMode::kFull}) {
    EXPECT_EQ(parse_permission_mode(permission_mode_name(mode)), mode);
  }
  // Names are matched with their case, and an unknown one gives no mode instead of a default.
  EXPECT_EQ(parse_permission_mode("Full"), std::nullopt);
}

}  // namespace
}  // namespace zarim
