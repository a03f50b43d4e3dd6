#include "desktop/src/fs_mutation/pinned_rename.h"

#include <cerrno>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/fs_mutation/mutation_test_support.h"

namespace zarim::testing {
namespace {

class PinnedRenameTest : public MutationTest {
 protected:
  PinnedRenameTest() {
    tree_.file("a.txt", "alpha").dir("sub");
    root_.reset(::open(tree_.workspace().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    sub_.reset(::open(abs("sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    pinned_.reset(::open(abs("a.txt").c_str(), O_RDONLY | O_CLOEXEC));
  }

  Status rename_to_sub(const std::string& to, bool replace, FsOps& ops) {
    return rename_pinned_object(root_.get(), "a.txt", pinned_.get(), sub_.get(), to, replace, ops);
  }

  UniqueFd root_, sub_, pinned_;
};

TEST_F(PinnedRenameTest, RefusesNamesThatAreNotOneComponentBeforeAnySystemCall) {
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "The source name must be one validated workspace path component."},
      {".", "The source name must be one validated workspace path component."},
      {"..", "The source name must be one validated workspace path component."},
      {"a/b", "The source name must be one validated workspace path component."},
      {std::string("a\0b", 3), "The source name contains an invalid NUL byte."},
  };
  for (const Case& c : cases) {
    FaultInjectingFsOps ops;
    Status s =
        rename_pinned_object(root_.get(), c.name, pinned_.get(), sub_.get(), "b", false, ops);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, "platform_mutation_not_verified");
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_FALSE(s.error().details.has_value());
    EXPECT_TRUE(ops.log().empty());
  }
  Status s = rename_pinned_object(root_.get(), "a.txt", pinned_.get(), sub_.get(), "..", false);
  EXPECT_EQ(s.error().message,
            "The destination name must be one validated workspace path component.");
  EXPECT_EQ(validate_rename_component("", "deletion recovery name").error().message,
            "The deletion recovery name must be one validated workspace path component.");
}

TEST_F(PinnedRenameTest, MovesThePinnedObjectAndFlushesEachDirectoryOnce) {
  const std::string id = identity("a.txt");
  FaultInjectingFsOps ops;
  ASSERT_TRUE(rename_to_sub("b.txt", false, ops).ok());
  EXPECT_EQ(identity("sub/b.txt"), id);
  EXPECT_FALSE(tree_.exists("a.txt"));
  EXPECT_EQ(ops.count(FsCall::kFsync), 2);

  FaultInjectingFsOps same_dir;
  ASSERT_TRUE(
      rename_pinned_object(sub_.get(), "b.txt", pinned_.get(), sub_.get(), "c.txt", false, same_dir)
          .ok());
  EXPECT_EQ(same_dir.count(FsCall::kFsync), 1);
  EXPECT_EQ(tree_.read("sub/c.txt"), "alpha");
}

TEST_F(PinnedRenameTest, ExistingDestinationIsRefusedUnlessReplacing) {
  tree_.file("sub/b.txt", "other");
  Status s = rename_to_sub("b.txt", false, system_fs_ops());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "destination_exists");
  EXPECT_EQ(
      s.error().message.rfind("Unable to atomically rename the workspace object: File exists", 0),
      0u);
  EXPECT_EQ(details_text(s.error()), R"({"kind":"AlreadyExists"})");
  EXPECT_EQ(tree_.read("sub/b.txt"), "other");
  EXPECT_EQ(tree_.read("a.txt"), "alpha");

  ASSERT_TRUE(rename_to_sub("b.txt", true, system_fs_ops()).ok());
  EXPECT_EQ(tree_.read("sub/b.txt"), "alpha");
}

TEST_F(PinnedRenameTest, ARefusingFilesystemIsNeverRetriedWithoutTheExclusiveFlag) {
  FaultInjectingFsOps ops;
  ops.fail_at(FsCall::kRename, 1, EINVAL);
  Status s = rename_to_sub("b.txt", false, ops);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "atomic_commit_failed");
  EXPECT_EQ(details_text(s.error()), R"({"kind":"InvalidInput"})");
  EXPECT_EQ(ops.count(FsCall::kRename), 1);
  EXPECT_TRUE(tree_.exists("a.txt"));

  FaultInjectingFsOps replacing;
  replacing.fail_at(FsCall::kRename, 1, EEXIST);
  EXPECT_EQ(rename_to_sub("b.txt", true, replacing).error().code, "atomic_commit_failed");
}

TEST_F(PinnedRenameTest, SourceReplacedAfterPinningChangesNothing) {
  for (bool as_link : {false, true}) {
    tree_.rename("a.txt", "pinned.txt");
    if (as_link) {
      tree_.symlink("a.txt", "pinned.txt");
    } else {
      tree_.file("a.txt", "impostor");
    }
    Status s = rename_to_sub("b.txt", false, system_fs_ops());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, "source_identity_changed");
    EXPECT_EQ(s.error().message,
              "The workspace mutation source no longer names the pinned object.");
    EXPECT_FALSE(tree_.exists("sub/b.txt"));
    tree_.remove("a.txt").rename("pinned.txt", "a.txt");
  }
}

TEST_F(PinnedRenameTest, FlushFailureRollsTheRenameBack) {
  for (int failing_fsync : {1, 2}) {
    FaultInjectingFsOps ops;
    ops.fail_at(FsCall::kFsync, failing_fsync, EIO);
    Status s = rename_to_sub("b.txt", false, ops);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, "namespace_sync_failed");
    EXPECT_EQ(s.error().message,
              "The rename could not be durably flushed and was rolled back when possible.");
    EXPECT_EQ(details_text(s.error()),
              R"({"rolledBack":true,"restoreError":null,"rollbackSyncCode":null,)"
              R"("sourceName":"a.txt","destinationName":"b.txt","causeCode":"io_error"})");
    EXPECT_EQ(tree_.read("a.txt"), "alpha");
    EXPECT_FALSE(tree_.exists("sub/b.txt"));
  }
}

TEST_F(PinnedRenameTest, RollbackFlushFailureIsReported) {
  FaultInjectingFsOps ops;
  ops.fail_at(FsCall::kFsync, 1, EIO);  // the forward flush
  ops.fail_at(FsCall::kFsync, 2, EIO);  // the rollback's flush of the destination
  Status s = rename_to_sub("b.txt", false, ops);
  EXPECT_EQ(s.error().details->at("rolledBack"), true);
  EXPECT_EQ(s.error().details->at("rollbackSyncCode"), "io_error");
  EXPECT_EQ(tree_.read("a.txt"), "alpha");
}

TEST_F(PinnedRenameTest, ObjectSwappedBetweenCheckAndRenameIsMovedBack) {
  // The source name is checked, then another file takes it just before the
  // kernel rename: the rename moves the impostor, the post-check notices.
  FaultInjectingFsOps ops;
  ops.before(FsCall::kRename, 1,
             [&] { tree_.rename("a.txt", "aside.txt").file("a.txt", "impostor"); });
  Status s = rename_to_sub("b.txt", false, ops);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "post_commit_identity_changed");
  EXPECT_EQ(s.error().message,
            "The renamed workspace object did not preserve the approved identity.");
  EXPECT_EQ(details_text(s.error()),
            R"({"rolledBack":true,"restoreError":null,"rollbackSyncCode":null,)"
            R"("sourceName":"a.txt","destinationName":"b.txt"})");
  EXPECT_EQ(tree_.read("a.txt"), "impostor");
  EXPECT_EQ(tree_.read("aside.txt"), "alpha");
  EXPECT_FALSE(tree_.exists("sub/b.txt"));
}

TEST_F(PinnedRenameTest, RollbackNeverOverwritesWhatTookTheSourceName) {
  FaultInjectingFsOps ops;
  ops.fail_at(FsCall::kFsync, 1, EIO);
  ops.before(FsCall::kFsync, 1, [&] { tree_.file("a.txt", "newcomer"); });
  Status s = rename_to_sub("b.txt", false, ops);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "namespace_sync_failed");
  EXPECT_EQ(s.error().details->at("rolledBack"), false);
  EXPECT_EQ(s.error().details->at("restoreError").get<std::string>().rfind("File exists", 0), 0u);
  EXPECT_EQ(tree_.read("a.txt"), "newcomer");
  EXPECT_EQ(tree_.read("sub/b.txt"), "alpha");
}

TEST_F(PinnedRenameTest, FailedCheckAfterAReplacingRenameLeavesTheNewObjectInPlace) {
  tree_.file("sub/index.json", "old index");
  FaultInjectingFsOps ops;
  ops.fail_at(FsCall::kFsync, 2, EIO);
  Status s = rename_to_sub("index.json", true, ops);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "namespace_sync_failed");
  EXPECT_EQ(s.error().details->at("rolledBack"), false);
  EXPECT_NE(s.error().details->at("restoreError").get<std::string>().find("not undone"),
            std::string::npos);
  EXPECT_EQ(ops.count(FsCall::kRename), 1);
  EXPECT_EQ(tree_.read("sub/index.json"), "alpha");
  EXPECT_FALSE(tree_.exists("a.txt"));
}

TEST_F(PinnedRenameTest, InterruptedFlushIsRetried) {
  FaultInjectingFsOps ops;
  ops.fail_at(FsCall::kFsync, 1, EINTR);
  ASSERT_TRUE(rename_to_sub("b.txt", false, ops).ok());
  EXPECT_EQ(ops.count(FsCall::kFsync), 3);
}

TEST_F(PinnedRenameTest, DigestOfAPinnedFileIsBoundedAtEightMebibytes) {
  tree_.file("big", std::string(kMaxCasFileBytes, 'x'));
  UniqueFd exact(::open(abs("big").c_str(), O_RDONLY | O_CLOEXEC));
  Result<std::string> digest = check_expected_sha256(exact.get());
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, sha256_hex(std::string(kMaxCasFileBytes, 'x')));

  scribble("big", "y");
  Result<std::string> too_big = check_expected_sha256(exact.get());
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().code, "file_too_large_for_cas");
  EXPECT_EQ(details_text(too_big.error()), R"({"maxBytes":8388608})");

  ApiError changed = file_changed_error("abc");
  EXPECT_EQ(
      changed.message,
      "The file no longer matches expectedSha256; the destructive operation was not applied.");
  EXPECT_EQ(details_text(changed), R"({"actualSha256":"abc"})");
}

}  // namespace
}  // namespace zarim::testing
