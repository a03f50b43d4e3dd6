// Saves, deletions, folder creation and moves through the IPC driver in a
// workspace whose file system takes no rename flags (a FUSE mount of the
// test's own that answers EINVAL, as NFS, 9p and many FUSE file systems):
// files change through a hard link and an unlink, with the replies and
// receipts they have anywhere else; what has no exclusive step there (a
// folder's move or deletion, anything on a file system without hard links)
// is refused before anything changes and recorded failed, never in doubt;
// a writer that takes the name between two steps is never overwritten.

#include <unistd.h>

#include <fstream>
#include <memory>

#include "desktop/src/file_mutations/testing/mutation_fixture.h"
#include "platform/fs/testing/flagless_mount.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::FileMutationTest;
using testing::FlaglessMount;
using testing::Reply;

class NoRenameFlagsTest : public FileMutationTest {
 protected:
  void TearDown() override {
    if (mount_) call("close_workspace", Json{{"workspaceId", workspace_id_}});
    mount_.reset();
    FileMutationTest::TearDown();
  }

  // The workspace becomes a fresh flagless mount; false (and skipped) where
  // nothing can be mounted.
  bool open_on_mount(FlaglessMount::Options options) {
    if (::geteuid() != 0) {
      skipped_ = "mounting FUSE needs root";
      return false;
    }
    mount_ = std::make_unique<FlaglessMount>(repo_.parent() / "flagless", repo_.parent() / "flagless-backing",
                                             options);
    if (!mount_->unavailable().empty()) {
      skipped_ = "no FUSE mount here: " + mount_->unavailable();
      mount_.reset();
      return false;
    }
    root_ = mount_->path();
    workspace_ = pick(root_);
    workspace_id_ = workspace_["id"].get<std::string>();
    return true;
  }

  Json req(Json members) {
    members["workspaceId"] = workspace_id_;
    if (!members.contains("operationId")) members["operationId"] = next_operation_id();
    if (!members.contains("permissionMode")) members["permissionMode"] = "ask";
    return members;
  }
  Reply accepted(std::string_view command, const Json& request) {
    script(Json{{"dialogs", Json::array({"accept"})}});
    return call(command, request);
  }
  std::string identity_of(const std::string& path) {
    Reply inspected = call("inspect_delete_workspace_file", req({{"path", path}, {"expectedSha256", sha(get(path))}}));
    EXPECT_TRUE(inspected.ok) << inspected.line;
    return inspected.value["data"]["sourceIdentity"];
  }
  static std::string sha(const std::string& text) { return sha256_hex(text); }

  // Names the mutations made for themselves, left in the backing folder.
  std::vector<std::string> private_names_left() {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(mount_->backing())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".zarim-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  std::unique_ptr<FlaglessMount> mount_;
  std::string skipped_;
};

TEST_F(NoRenameFlagsTest, SavesDeletesCreatesAndMovesAsAnywhereElse) {
  if (!open_on_mount({})) GTEST_SKIP() << skipped_;

  Json created = req({{"path", "new.txt"}, {"content", "first"}, {"permissionMode", "trusted"}});
  Reply made = call("write_workspace_file", created);
  ASSERT_TRUE(made.ok) << made.line;
  EXPECT_EQ(made.value["data"]["created"], true);
  EXPECT_EQ(get("new.txt"), "first");
  EXPECT_EQ(receipt_state(created["operationId"]), "committed");
  EXPECT_GT(mount_->refused_renames(), 0) << "the file system took a rename flag";

  put("a.txt", "old");
  Json replaced = req({{"path", "a.txt"}, {"content", "new"}, {"expectedSha256", sha("old")},
                       {"permissionMode", "trusted"}});
  Reply saved = call("write_workspace_file", replaced);
  ASSERT_TRUE(saved.ok) << saved.line;
  EXPECT_EQ(saved.value["data"]["created"], false);
  EXPECT_EQ(saved.value["data"]["previousSha256"], sha("old"));
  EXPECT_EQ(get("a.txt"), "new");
  EXPECT_EQ(receipt_state(replaced["operationId"]), "committed");

  Json deleted = req({{"path", "a.txt"}, {"expectedSha256", sha("new")}});
  Reply gone = accepted("delete_workspace_file", deleted);
  ASSERT_TRUE(gone.ok) << gone.line;
  EXPECT_FALSE(exists("a.txt"));
  EXPECT_EQ(receipt_state(deleted["operationId"]), "committed");

  Json folder = req({{"path", "dir"}, {"permissionMode", "trusted"}});
  Reply folder_made = call("create_workspace_directory", folder);
  ASSERT_TRUE(folder_made.ok) << folder_made.line;
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));
  EXPECT_EQ(receipt_state(folder["operationId"]), "committed");

  const std::string identity = identity_of("new.txt");
  Json moved = req({{"sourcePath", "new.txt"}, {"destinationPath", "dir/moved.txt"}, {"kind", "file"},
                    {"expectedSha256", sha("first")}});
  Reply move = accepted("move_workspace_path", moved);
  ASSERT_TRUE(move.ok) << move.line;
  EXPECT_EQ(move.value["data"]["movedIdentity"], identity);
  EXPECT_EQ(move.value["data"]["movedSha256"], sha("first"));
  EXPECT_FALSE(exists("new.txt"));
  EXPECT_EQ(get("dir/moved.txt"), "first");
  EXPECT_EQ(receipt_state(moved["operationId"]), "committed");

  // A folder has no exclusive step here: refused before anything changes,
  // recorded failed.
  Json folder_move = req({{"sourcePath", "dir"}, {"destinationPath", "elsewhere"}, {"kind", "directory"}});
  Reply refused = accepted("move_workspace_path", folder_move);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "move_failed") << refused.line;
  EXPECT_EQ(refused.value["details"], (Json{{"causeCode", "atomic_commit_failed"}}));
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));
  EXPECT_FALSE(exists("elsewhere"));
  EXPECT_EQ(receipt_state(folder_move["operationId"]), "failed");
  EXPECT_EQ(receipt_error(folder_move["operationId"]), "pre_execution_failed");

  fs::create_directory(root_ / "empty");
  Json folder_delete = req({{"path", "empty"}});
  Reply kept = accepted("delete_empty_workspace_directory", folder_delete);
  ASSERT_FALSE(kept.ok);
  EXPECT_EQ(kept.value["code"], "atomic_commit_failed") << kept.line;
  EXPECT_EQ(kept.value["details"], (Json{{"kind", "InvalidInput"}}));
  EXPECT_TRUE(fs::is_directory(root_ / "empty"));
  EXPECT_EQ(receipt_state(folder_delete["operationId"]), "failed");

  EXPECT_TRUE(private_names_left().empty()) << ::testing::PrintToString(private_names_left());
}

TEST_F(NoRenameFlagsTest, WithoutHardLinksEveryNameChangeIsRefusedBeforeAnythingChanges) {
  if (!open_on_mount({.hard_links = false})) GTEST_SKIP() << skipped_;
  put("a.txt", "old");
  const struct {
    const char* command;
    Json request;
    const char* code;
    bool dialog;
  } refusals[] = {
      {"write_workspace_file", req({{"path", "new.txt"}, {"content", "x"}, {"permissionMode", "trusted"}}),
       "atomic_commit_failed", false},
      {"write_workspace_file",
       req({{"path", "a.txt"}, {"content", "new"}, {"expectedSha256", sha("old")}, {"permissionMode", "trusted"}}),
       "atomic_commit_failed", false},
      {"delete_workspace_file", req({{"path", "a.txt"}, {"expectedSha256", sha("old")}}), "atomic_commit_failed", true},
      {"move_workspace_path", req({{"sourcePath", "a.txt"}, {"destinationPath", "b.txt"}, {"kind", "file"}, {"expectedSha256", sha("old")}}),
       "move_failed", true},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.request.dump());
    Reply r = refusal.dialog ? accepted(refusal.command, refusal.request) : call(refusal.command, refusal.request);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], refusal.code) << r.line;
    EXPECT_EQ(receipt_state(refusal.request["operationId"]), "failed");
    EXPECT_EQ(receipt_error(refusal.request["operationId"]), "pre_execution_failed");
    EXPECT_EQ(get("a.txt"), "old");
    EXPECT_FALSE(exists("new.txt"));
    EXPECT_FALSE(exists("b.txt"));
    EXPECT_TRUE(private_names_left().empty()) << ::testing::PrintToString(private_names_left());
  }

  // Creating a folder renames nothing.
  Json folder = req({{"path", "dir"}, {"permissionMode", "trusted"}});
  Reply made = call("create_workspace_directory", folder);
  ASSERT_TRUE(made.ok) << made.line;
  EXPECT_EQ(receipt_state(folder["operationId"]), "committed");
}

TEST_F(NoRenameFlagsTest, AWriterThatTakesTheNameBetweenTheStepsIsNeverOverwritten) {
  if (!open_on_mount({})) GTEST_SKIP() << skipped_;
  // The other writer takes the name just before the link that publishes the
  // new content: through the backing folder, as another client of the
  // file system would.
  const fs::path backing = mount_->backing();
  auto takes = [&](const std::string& name) {
    mount_->before_change([backing, name](const std::string& operation, const std::string&, const std::string& to) {
      if (operation == "link" && to == "/" + name && !fs::exists(backing / name)) {
        std::ofstream(backing / name) << "theirs";
      }
    });
  };

  takes("new.txt");
  Json created = req({{"path", "new.txt"}, {"content", "mine"}, {"permissionMode", "trusted"}});
  Reply made = call("write_workspace_file", created);
  ASSERT_FALSE(made.ok);
  EXPECT_EQ(made.value["code"], "destination_exists") << made.line;
  EXPECT_EQ(get("new.txt"), "theirs");
  EXPECT_EQ(receipt_state(created["operationId"]), "failed");
  EXPECT_TRUE(private_names_left().empty()) << ::testing::PrintToString(private_names_left());

  // A replacement: the old file went to its tombstone first; the name, taken
  // before the publish, is overwritten neither by it nor by the restore, and
  // the old content waits under the name the reply gives. Something changed:
  // in doubt.
  put("a.txt", "old");
  takes("a.txt");
  Json replaced = req({{"path", "a.txt"}, {"content", "mine"}, {"expectedSha256", sha("old")},
                       {"permissionMode", "trusted"}});
  Reply saved = call("write_workspace_file", replaced);
  ASSERT_FALSE(saved.ok);
  EXPECT_EQ(saved.value["code"], "cas_commit_and_restore_failed") << saved.line;
  EXPECT_EQ(get("a.txt"), "theirs");
  const std::string recovery = saved.value["details"]["recoveryName"];
  EXPECT_EQ(get(recovery), "old");
  EXPECT_EQ(receipt_state(replaced["operationId"]), "ambiguous");
  EXPECT_EQ(receipt_error(replaced["operationId"]), "execution_outcome_unknown");
}

}  // namespace
}  // namespace zarim
