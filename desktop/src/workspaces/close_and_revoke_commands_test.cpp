// Closing workspaces, describing paths and revoking every local authority,
// through the IPC driver: what each reply says and what is left in the
// registries afterwards.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "desktop/src/process/execution_authority.h"
#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Delivered;
using testing::eventually;

// Seeds the registries that later subsystems fill.
class CloseAndRevokeTest : public testing::WorkspaceCommandsTest {
 protected:
  std::shared_ptr<ProcessRegistrationEntry> add_process(const std::string& key, const std::string& workspace,
                                                   std::optional<std::string> grant = std::nullopt) {
    auto p = std::make_shared<ProcessRegistrationEntry>();
    p->workspace_id = workspace;
    p->mission_grant_id = std::move(grant);
    std::lock_guard lock(state().processes->mutex);
    state().processes->entries[key] = p;
    return p;
  }
  std::shared_ptr<MissionGrant> add_grant(const std::string& id, const std::string& workspace) {
    auto g = std::make_shared<MissionGrant>();
    g->grant_id = id;
    g->workspace_id = workspace;
    std::lock_guard lock(state().mission_grants->mutex);
    state().mission_grants->entries[id] = g;
    return g;
  }
  std::shared_ptr<TerminalSession> add_terminal(const std::string& id, const std::string& workspace) {
    auto t = std::make_shared<TerminalSession>();
    t->session_id = id;
    t->workspace_id = workspace;
    std::lock_guard lock(state().terminals->mutex);
    state().terminals->entries[id] = t;
    return t;
  }
  // `ended`: its worker has already ended (and released its runner).
  void add_browser(const std::string& id, const std::string& workspace, bool ended = false) {
    std::lock_guard lock(state().browser_sessions->mutex);
    state().browser_sessions->sessions[id] = std::make_shared<BrowserSessionEntry>();
    state().browser_sessions->sessions[id]->workspace_id = workspace;
    state().browser_sessions->sessions[id]->worker_finished = std::make_shared<std::atomic<bool>>(ended);
  }
  void add_runs(const std::string& id, const std::string& workspace) {
    {
      std::lock_guard lock(state().managed_commands->mutex);
      auto run = std::make_shared<ManagedRunEntry>();
      run->run_id = id;
      run->workspace_id = workspace;
      state().managed_commands->entries[id] = run;
    }
    std::lock_guard lock(state().shell_commands->mutex);
    auto run = std::make_shared<ShellRun>();
    run->run_id = id;
    run->workspace_id = workspace;
    state().shell_commands->entries[id] = run;
  }
  void grant_full_access(const std::string& workspace) {
    std::lock_guard lock(state().full_access->mutex);
    state().full_access->workspace_ids.insert(workspace);
  }

  template <class Registry>
  std::size_t size_of(const Registry& registry) {
    std::lock_guard lock(registry.mutex);
    return registry.entries.size();
  }
  std::size_t root_lock_entries() {
    std::lock_guard lock(state().root_locks->mutex);
    return state().root_locks->by_identity.size() + state().root_locks->identity_by_workspace.size();
  }

  Json close(const std::string& id) {
    testing::Reply r = call("close_workspace", Json{{"workspaceId", id}});
    EXPECT_TRUE(r.ok) << r.line;
    return r.value;
  }
};

// -------------------------------------------------------------- closing

TEST_F(CloseAndRevokeTest, CloseClearsTheFlagFirstThenWaitsForTheRunningOperation) {
  const std::string id = pick(folder("plain"))["id"];
  auto running = require_open_workspace(*state().open_workspaces, id);
  auto later = require_open_workspace(*state().open_workspaces, id);
  ASSERT_TRUE(running.ok() && later.ok());
  // A filesystem operation is running: it holds the root lock.
  auto held = lock_active_workspace(*running);
  ASSERT_TRUE(held.ok());

  std::atomic<bool> released{false};
  std::atomic<bool> close_done{false};
  bool released_before_close_returned = false;
  testing::Reply closed;
  std::thread closer([&] {
    closed = call("close_workspace", Json{{"workspaceId", id}});
    released_before_close_returned = released.load();
    close_done = true;
  });
  ASSERT_TRUE(eventually([&] { return !running->active->load(); })) << "the flag was never cleared";

  // An operation that starts now fails: the id is gone from the registry...
  testing::Reply describe = call("describe_workspace_path", Json{{"workspaceId", id}, {"path", "a"}});
  EXPECT_EQ(json_dump(describe.value),
            R"({"code":"workspace_not_open","message":"The workspace is not open in this application session."})");
  // ...and a copy taken earlier fails its check once it gets the lock.
  std::optional<ApiError> later_error;
  std::thread late([&] {
    auto lock = lock_active_workspace(*later);
    if (!lock.ok()) later_error = lock.error();
  });

  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(close_done.load()) << "the close did not wait for the running operation";
  released = true;
  held->unlock();
  closer.join();
  late.join();

  EXPECT_TRUE(released_before_close_returned);
  ASSERT_TRUE(closed.ok) << closed.line;
  EXPECT_EQ(json_dump(closed.value["data"]), R"({"workspaceId":")" + id + R"(","closed":true,"stoppedProcesses":0})");
  ASSERT_TRUE(later_error.has_value());
  EXPECT_EQ(later_error->message, "The workspace is no longer active in this application session.");
  EXPECT_EQ(root_lock_entries(), 0u);
}

// While an operation holds one folder, the thread that delivers the calls
// (the window's) waits on nothing: a close of that folder and a revocation
// are dispatched at once and take effect at once, in the order of the calls;
// every later call is answered meanwhile; only their own answers wait until
// the folder is let go. A session opened on the folder meanwhile shares the
// lock the operation still holds.
TEST_F(CloseAndRevokeTest, TheDeliveringThreadNeverWaitsOnAHeldFolder) {
  const fs::path plain = folder("held");
  const std::string held = pick(plain)["id"];
  const std::string other = pick(folder("other"))["id"];
  auto running = require_open_workspace(*state().open_workspaces, held);
  ASSERT_TRUE(running.ok());
  auto guard = lock_active_workspace(*running);
  ASSERT_TRUE(guard.ok());
  Delivered closing(driver_->app(), "close_workspace", Json{{"workspaceId", held}});
  if (!closing.dispatched()) {
    guard->unlock();  // what waits goes on, and nothing after it waits behind it
    FAIL() << "the close waited on the held folder";
  }
  EXPECT_FALSE(closing.answered_within(50ms)) << "answered before the running operation let the folder go";
  EXPECT_FALSE(running->active->load());
  // Its effects are there for every call that follows.
  testing::Reply gone = call("describe_workspace_path", Json{{"workspaceId", held}, {"path", "a"}});
  EXPECT_EQ(gone.value["code"], "workspace_not_open") << gone.line;
  EXPECT_TRUE(call("describe_workspace_path", Json{{"workspaceId", other}, {"path", "a"}}).ok);
  EXPECT_EQ(close(other)["data"]["closed"], true);
  const std::string again = pick(plain)["id"];
  auto reopened = require_open_workspace(*state().open_workspaces, again);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->root_lock, running->root_lock);
  EXPECT_TRUE(call("describe_workspace_path", Json{{"workspaceId", again}, {"path", "a"}}).ok);

  Delivered revoking(driver_->app(), "revoke_local_authorities", std::nullopt);
  if (!revoking.dispatched()) {
    guard->unlock();
    FAIL() << "the revocation waited on the held folder";
  }
  EXPECT_FALSE(revoking.answered_within(50ms));
  EXPECT_EQ(open_count(), 0u);
  EXPECT_EQ(call("inspect_workspace", Json{{"workspaceId", again}}).value["code"], "workspace_not_open");

  guard->unlock();
  ASSERT_TRUE(closing.answered_within(10s));
  ASSERT_TRUE(revoking.answered_within(10s));
  const Json closed = closing.value();
  EXPECT_EQ(json_dump(closed["data"]), R"({"workspaceId":")" + held + R"(","closed":true,"stoppedProcesses":0})");
  EXPECT_EQ(closed["audit"]["action"], "close_workspace");
  EXPECT_EQ(revoking.value()["data"]["revokedWorkspaces"], 1);
  EXPECT_EQ(root_lock_entries(), 0u);
}

// A read that holds the folder (waiting in the kernel, say) is not waited
// for: the close and the revocation answer at once; an operation waiting for
// the folder behind it gives up as they come; a write that takes the folder
// after the read is waited for again.
TEST_F(CloseAndRevokeTest, AReadHoldingTheFolderIsNotWaitedForAndWhatWaitsBehindItGivesUp) {
  const struct {
    const char* command;
    bool takes_id;
  } enders[] = {{"close_workspace", true}, {"revoke_local_authorities", false}};
  for (const auto& ender : enders) {
    SCOPED_TRACE(ender.command);
    const std::string id = pick(folder(std::string("read-") + ender.command))["id"];
    auto session = require_open_workspace(*state().open_workspaces, id);
    ASSERT_TRUE(session.ok());
    auto reading = lock_active_workspace_to_read(*session);
    ASSERT_TRUE(reading.ok());
    std::optional<ApiError> behind_error;
    std::atomic<bool> behind_done{false};
    std::thread behind([&] {
      auto lock = lock_active_workspace(*session);
      if (!lock.ok()) behind_error = lock.error();
      behind_done = true;
    });
    const std::optional<Json> request =
        ender.takes_id ? std::optional<Json>(Json{{"workspaceId", id}}) : std::nullopt;
    Delivered ending(driver_->app(), ender.command, request);
    ASSERT_TRUE(ending.dispatched());
    const bool answered = ending.answered_within(10s);
    const bool gave_up = eventually([&] { return behind_done.load(); });
    reading->unlock();  // what still waits goes on
    behind.join();
    ASSERT_TRUE(answered) << "waited for a read";
    EXPECT_TRUE(gave_up) << "an operation waiting behind the read went on waiting after the close";
    EXPECT_EQ(ending.value()["audit"]["action"], ender.command);
    ASSERT_TRUE(behind_error.has_value());
    EXPECT_EQ(behind_error->code, "workspace_not_open");
    EXPECT_EQ(root_lock_entries(), 0u);
  }

  // The mark goes with the read: a write that holds the folder next is
  // waited for.
  const std::string id = pick(folder("read-then-write"))["id"];
  auto session = require_open_workspace(*state().open_workspaces, id);
  ASSERT_TRUE(session.ok());
  lock_active_workspace_to_read(*session)->unlock();
  auto writing = lock_active_workspace(*session);
  ASSERT_TRUE(writing.ok());
  Delivered closing(driver_->app(), "close_workspace", Json{{"workspaceId", id}});
  ASSERT_TRUE(closing.dispatched());
  EXPECT_FALSE(closing.answered_within(50ms)) << "answered before the write let the folder go";
  writing->unlock();
  ASSERT_TRUE(closing.answered_within(10s));
  EXPECT_EQ(closing.value()["data"]["closed"], true);
}

// A write that holds the folder is waited for within the bound only, from
// the moment it took the folder: one a healthy disk completes is outwaited,
// one that waits in the kernel past the bound no longer holds the close or
// the revocation. While it still holds the folder, a session opened on that
// folder shares its lock; once it has let go, the next close drops the entry.
TEST_F(CloseAndRevokeTest, AWriteHoldingTheFolderIsWaitedForWithinTheBoundOnly) {
  const struct {
    const char* name;
    const char* command;
    std::chrono::milliseconds bound;
    bool answers_while_held;
  } cases[] = {{"a write past the bound, close", "close_workspace", 100ms, true},
               {"a write past the bound, revocation", "revoke_local_authorities", 100ms, true},
               {"a write within the bound, close", "close_workspace", 1h, false},
               {"a write within the bound, revocation", "revoke_local_authorities", 1h, false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().root_locks->stuck_write_bound = c.bound;
    const std::filesystem::path where = folder("write-" + std::to_string(++round));
    const std::string id = pick(where)["id"];
    auto session = require_open_workspace(*state().open_workspaces, id);
    ASSERT_TRUE(session.ok());
    auto writing = lock_active_workspace_to_write(*session);
    ASSERT_TRUE(writing.ok());
    const std::optional<Json> request =
        std::string(c.command) == "close_workspace" ? std::optional<Json>(Json{{"workspaceId", id}}) : std::nullopt;
    Delivered ending(driver_->app(), c.command, request);
    ASSERT_TRUE(ending.dispatched()) << "the window's thread waited for the write";
    if (!c.answers_while_held) {
      EXPECT_FALSE(ending.answered_within(200ms)) << "answered before the write let the folder go";
      writing->unlock();
      ASSERT_TRUE(ending.answered_within(10s));
      EXPECT_EQ(ending.value()["audit"]["action"], c.command);
      EXPECT_EQ(root_lock_entries(), 0u);
      continue;
    }
    ASSERT_TRUE(ending.answered_within(10s)) << "waited for the write past its bound";
    EXPECT_EQ(ending.value()["audit"]["action"], c.command);
    // Still held: the folder opened again waits behind the write.
    const std::string again = pick(where)["id"];
    auto reopened = require_open_workspace(*state().open_workspaces, again);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->root_lock, session->root_lock);
    EXPECT_EQ(close(again)["data"]["closed"], true);
    writing->unlock();
    // The entry kept for the write goes with the next close.
    EXPECT_EQ(close(pick(folder("after-" + std::to_string(round)))["id"])["data"]["closed"], true);
    EXPECT_EQ(root_lock_entries(), 0u);
  }

  // A write a mission grant authorises holds the grant's execution lock too:
  // waited for within the same bound, and not on the window's thread.
  state().root_locks->stuck_write_bound = 100ms;
  const std::string id = pick(folder("granted-write"))["id"];
  auto grant = add_grant("g-write", id);
  std::unique_lock execution(*grant->execution_lock);
  Delivered closing(driver_->app(), "close_workspace", Json{{"workspaceId", id}});
  ASSERT_TRUE(closing.dispatched()) << "the window's thread waited for the grant's execution lock";
  ASSERT_TRUE(closing.answered_within(10s)) << "waited for the grant's operation past its bound";
  EXPECT_EQ(closing.value()["data"]["closed"], true);
  EXPECT_FALSE(grant->active->load());
  execution.unlock();
}

TEST_F(CloseAndRevokeTest, ClosingAnUnknownIdOrTwiceAnswersClosedFalse) {
  Json unknown = close("not-an-open-id");
  EXPECT_EQ(json_dump(unknown["data"]), R"({"workspaceId":"not-an-open-id","closed":false,"stoppedProcesses":0})");
  EXPECT_EQ(unknown["audit"]["action"], "close_workspace");
  EXPECT_EQ(unknown["audit"]["workspaceId"], "not-an-open-id");
  EXPECT_EQ(unknown["audit"]["details"]["closed"], false);
  EXPECT_EQ(unknown["audit"]["details"]["stoppedProcesses"], 0);

  const std::string id = pick(folder("plain"))["id"];
  EXPECT_EQ(close(id)["data"]["closed"], true);
  EXPECT_EQ(close(id)["data"]["closed"], false);
  testing::Reply after = call("inspect_workspace", Json{{"workspaceId", id}});
  EXPECT_EQ(after.value["code"], "workspace_not_open");
}

TEST_F(CloseAndRevokeTest, ClosingOneOfTwoSessionsOnAFolderLeavesTheOtherUsable) {
  fs::path plain = folder("plain");
  const std::string first = pick(plain)["id"];
  const std::string second = pick(plain)["id"];
  auto kept = require_open_workspace(*state().open_workspaces, second);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(close(first)["data"]["closed"], true);
  {
    std::lock_guard lock(state().root_locks->mutex);
    ASSERT_EQ(state().root_locks->by_identity.size(), 1u);
    EXPECT_EQ(state().root_locks->by_identity.begin()->second.open_count, 1u);
    EXPECT_EQ(state().root_locks->by_identity.begin()->second.lock, kept->root_lock);
  }
  testing::Reply describe = call("describe_workspace_path", Json{{"workspaceId", second}, {"path", "x"}});
  EXPECT_TRUE(describe.ok) << describe.line;
  EXPECT_EQ(close(second)["data"]["closed"], true);
  EXPECT_EQ(root_lock_entries(), 0u);
}

TEST_F(CloseAndRevokeTest, CloseEndsEverythingBoundToTheWorkspaceAndNothingElse) {
  const std::string id = pick(folder("closing"))["id"];
  const std::string other = pick(folder("staying"))["id"];
  auto plain = add_process("p-plain", id);
  auto granted = add_process("p-granted", id, "g1");
  auto elsewhere = add_process("p-other", other);
  auto grant = add_grant("g1", id);
  auto other_grant = add_grant("g2", other);
  auto terminal = add_terminal("terminal-1", id);
  auto other_terminal = add_terminal("terminal-2", other);
  add_browser("b1", id);
  add_browser("b2", other);
  add_runs("r1", id);
  add_runs("r2", other);
  grant_full_access(id);
  grant_full_access(other);
  {
    std::lock_guard lock(state().computer_access->mutex);
    state().computer_access->entries[id] = "readWrite";
  }

  // An operation the grant authorises is running: the close waits for it.
  std::unique_lock execution(*grant->execution_lock);
  std::atomic<bool> close_done{false};
  Json reply;
  std::thread closer([&] {
    reply = close(id);
    close_done = true;
  });
  ASSERT_TRUE(eventually([&] { return !grant->active->load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(close_done.load()) << "the close did not wait for the grant's execution lock";
  execution.unlock();
  closer.join();

  // The process flagged by the grant's revocation is not counted; the other
  // process, the browser session's runner and the terminal are.
  EXPECT_EQ(reply["data"]["stoppedProcesses"], 3);
  EXPECT_EQ(reply["audit"]["details"]["stoppedProcesses"], 3);
  EXPECT_TRUE(plain->stop_requested->load());
  EXPECT_TRUE(granted->stop_requested->load());
  EXPECT_FALSE(elsewhere->stop_requested->load());
  EXPECT_FALSE(grant->active->load());
  EXPECT_TRUE(other_grant->active->load());
  EXPECT_FALSE(terminal->alive->load());
  EXPECT_TRUE(other_terminal->alive->load());
  EXPECT_EQ(size_of(*state().mission_grants), 1u);
  EXPECT_EQ(size_of(*state().terminals), 1u);
  EXPECT_EQ(size_of(*state().managed_commands), 1u);
  EXPECT_EQ(size_of(*state().shell_commands), 1u);
  EXPECT_EQ(size_of(*state().computer_access), 0u);
  EXPECT_EQ(size_of(*state().processes), 3u);  // flagged, not removed: their workers end them
  {
    std::lock_guard lock(state().browser_sessions->mutex);
    EXPECT_EQ(state().browser_sessions->sessions.size(), 1u);
    EXPECT_TRUE(state().browser_sessions->sessions.contains("b2"));
  }
  EXPECT_TRUE(require_write_access(state(), other, PermissionMode::kFull).ok());
  std::lock_guard lock(state().full_access->mutex);
  EXPECT_EQ(state().full_access->workspace_ids.size(), 1u);
  EXPECT_TRUE(state().full_access->workspace_ids.contains(other));
}

TEST_F(CloseAndRevokeTest, ACloseWithoutAnOpenEntryStillDropsAComputerLocationGrant) {
  {
    std::lock_guard lock(state().computer_access->mutex);
    state().computer_access->entries["gone"] = "read";
  }
  EXPECT_EQ(close("gone")["data"]["closed"], false);
  EXPECT_EQ(size_of(*state().computer_access), 0u);
}

// --------------------------------------------------------- describing paths

TEST_F(CloseAndRevokeTest, DescribingAPathJoinsTheRootAndTheNormalizedPath) {
  fs::path plain = folder("plain");
  const std::string id = pick(plain)["id"];
  struct Case {
    std::string path;
    std::string display;
  } cases[] = {
      {"src/./main.rs", plain.string() + "/src/main.rs"},
      {"", plain.string() + "/"},
      {"  docs/missing.md ", plain.string() + "/docs/missing.md"},
      {".env", plain.string() + "/.env"},
  };
  for (const auto& c : cases) {
    testing::Reply r =
        call("describe_workspace_path", Json{{"workspaceId", id}, {"path", c.path}, {"maxBytes", 10}});
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_EQ(json_dump(r.value["data"]), json_dump(Json{{"displayPath", c.display}}));
    EXPECT_EQ(r.value["audit"]["action"], "describe_workspace_path");
    EXPECT_EQ(r.value["audit"]["workspaceId"], id);
    EXPECT_FALSE(r.value["audit"].contains("resource"));
    EXPECT_EQ(r.value["audit"]["details"]["metadataOnly"], true);
  }
}

TEST_F(CloseAndRevokeTest, BadPathsAreRejectedWithoutAudit) {
  const std::string id = pick(folder("plain"))["id"];
  const std::size_t before = audit_count();
  struct Case {
    std::string path;
    std::string code;
  } cases[] = {
      {"..", "path_traversal_rejected"},
      {"a/../../b", "path_traversal_rejected"},
      {"/etc/passwd", "absolute_path_rejected"},
  };
  for (const auto& c : cases) {
    testing::Reply r = call("describe_workspace_path", Json{{"workspaceId", id}, {"path", c.path}});
    ASSERT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.value["code"], c.code);
  }
  testing::Reply unknown = call("describe_workspace_path", Json{{"workspaceId", "nope"}, {"path", "a"}});
  EXPECT_EQ(unknown.value["code"], "workspace_not_open");
  testing::Reply bad_bound =
      call("describe_workspace_path", Json{{"workspaceId", id}, {"path", "a"}, {"maxBytes", -1}});
  EXPECT_TRUE(bad_bound.value.is_string()) << bad_bound.line;
  EXPECT_EQ(audit_count(), before);
}

// --------------------------------------------------------------- revocation

TEST_F(CloseAndRevokeTest, RevocationEmptiesEveryRegistryAndReportsItsCounts) {
  fs::path plain = folder("plain");
  const std::string a = pick(plain)["id"];
  const std::string b = pick(plain)["id"];  // the same folder twice: two entries
  auto p1 = add_process("p1", a);
  auto p2 = add_process("p2", b, "g1");
  auto p3 = add_process("p3", "not-open");
  auto cancelled = add_process("p4", a);
  cancelled->stop_requested->store(true);  // already asked to stop: not counted
  auto grant = add_grant("g1", b);
  auto stray_grant = add_grant("g-stray", "not-open");
  auto terminal = add_terminal("terminal-1", a);
  auto stray_terminal = add_terminal("terminal-stray", "not-open");
  add_browser("b1", b);
  add_browser("b-ended", b, /*ended=*/true);
  add_browser("b-stray", "not-open");
  add_runs("r1", a);
  grant_full_access(a);
  {
    std::lock_guard lock(state().computer_tasks->mutex);
    state().computer_tasks->entries["task"] = nullptr;
  }
  {
    std::lock_guard lock(state().computer_access->mutex);
    state().computer_access->entries[a] = "read";
  }
  const std::uint64_t generation = state().authority_generation->value.load();
  std::optional<std::string> challenge;
  {
    std::lock_guard lock(state().execution_authority->mutex);
    challenge = state().execution_authority->process_challenge;
  }

  testing::Reply r = call("revoke_local_authorities", std::nullopt);
  ASSERT_TRUE(r.ok) << r.line;
  // Processes: p1, p2, p3, the terminal, and b1's runner (b-ended had none
  // left to stop).
  const std::string counts =
      R"({"revokedWorkspaces":2,"stoppedProcesses":5,"stoppedBrowserSessions":2,"stoppedTerminalSessions":1})";
  EXPECT_EQ(json_dump(r.value["data"]), counts);
  const Json& audit = r.value["audit"];
  EXPECT_EQ(audit["action"], "revoke_local_authorities");
  EXPECT_FALSE(audit.contains("workspaceId"));
  EXPECT_FALSE(audit.contains("resource"));
  EXPECT_EQ(audit["outcome"], "success");
  EXPECT_EQ(json_dump(audit["details"]), counts);

  EXPECT_EQ(state().authority_generation->value.load(), generation + 1);
  {
    std::lock_guard lock(state().execution_authority->mutex);
    EXPECT_NE(state().execution_authority->process_challenge, challenge);
  }
  EXPECT_EQ(open_count(), 0u);
  EXPECT_EQ(root_lock_entries(), 0u);
  EXPECT_EQ(size_of(*state().processes), 0u);
  EXPECT_EQ(size_of(*state().mission_grants), 0u);
  EXPECT_EQ(size_of(*state().computer_tasks), 0u);
  EXPECT_EQ(size_of(*state().computer_access), 0u);
  EXPECT_EQ(size_of(*state().managed_commands), 0u);
  EXPECT_EQ(size_of(*state().shell_commands), 0u);
  {
    std::lock_guard lock(state().full_access->mutex);
    EXPECT_TRUE(state().full_access->workspace_ids.empty());
  }
  for (const auto& p : {p1, p2, p3}) EXPECT_TRUE(p->stop_requested->load());
  // Every grant dropped stops authorising, also one of no open workspace.
  EXPECT_FALSE(grant->active->load());
  EXPECT_FALSE(stray_grant->active->load());
  // Sessions of no open workspace are left to their own subsystems.
  EXPECT_FALSE(terminal->alive->load());
  EXPECT_TRUE(stray_terminal->alive->load());
  std::lock_guard lock(state().browser_sessions->mutex);
  EXPECT_EQ(state().browser_sessions->sessions.size(), 1u);
  EXPECT_TRUE(state().browser_sessions->sessions.contains("b-stray"));
}

TEST_F(CloseAndRevokeTest, RevocationWaitsForRunningOperationsAndLaterRequestsFail) {
  const std::string id = pick(folder("plain"))["id"];
  auto running = require_open_workspace(*state().open_workspaces, id);
  ASSERT_TRUE(running.ok());
  auto held = lock_active_workspace(*running);
  ASSERT_TRUE(held.ok());
  std::atomic<bool> done{false};
  std::thread revoker([&] {
    revoke_all_local_authorities(state());
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return !running->active->load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  held->unlock();
  revoker.join();
  EXPECT_EQ(call("inspect_workspace", Json{{"workspaceId", id}}).value["code"], "workspace_not_open");
  // The user can open folders again at once, under the new generation.
  EXPECT_TRUE(pick(folder("plain")).is_object());
}

TEST_F(CloseAndRevokeTest, RevokingWithNothingOpenRepliesZerosAndIsStillAudited) {
  for (int i = 0; i < 2; ++i) {
    const std::size_t before = audit_count();
    testing::Reply r = call("revoke_local_authorities", Json{{"ignored", true}});
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_EQ(json_dump(r.value["data"]),
              R"({"revokedWorkspaces":0,"stoppedProcesses":0,"stoppedBrowserSessions":0,"stoppedTerminalSessions":0})");
    EXPECT_EQ(audit_count(), before + 1);
  }
}

TEST_F(CloseAndRevokeTest, TheWindowHookRevocationRecordsNoAuditEvent) {
  const std::string id = pick(folder("plain"))["id"];
  grant_full_access(id);
  const std::size_t before = audit_count();
  const RevocationSummary summary = revoke_all_local_authorities(state());
  EXPECT_EQ(summary.revoked_workspaces, 1u);
  EXPECT_EQ(audit_count(), before);
  EXPECT_EQ(open_count(), 0u);
}

}  // namespace
}  // namespace zarim
