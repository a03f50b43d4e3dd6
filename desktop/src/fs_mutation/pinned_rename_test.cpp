/*
 * Runs the pinned rename and the file digest against a real directory tree, with chosen system
 * calls made to fail or to be preceded by an outside change. A typical test moves a.txt from the
 * root handle into sub, then compares the error code and details with what the two names denote on
 * disk. Failures and hooks are addressed by call kind and ordinal, counted from 1 within one
 * FaultInjectingFsOps, so a forward move and its rollback share one count. Adding or reordering
 * calls in the implementation therefore shifts which step a number hits.
 */
#include "desktop/src/fs_mutation/pinned_rename.h"

#include <cerrno>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/fs_mutation/mutation_test_support.h"

namespace zarim::testing {
namespace {

// The descriptors are opened before a test changes the tree. pinned_ therefore keeps denoting the
// original file when a test renames it or puts another file under a.txt.
class PinnedRenameTest : public MutationTest {
 protected:
  PinnedRenameTest() {
    tree_.file("a.txt", "alpha").dir("sub");
    root_.reset(::open(tree_.workspace().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    sub_.reset(::open(abs("sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    pinned_.reset(::open(abs("a.txt").c_str(), O_RDONLY | O_CLOEXEC));
  }

  // Source and destination directories differ, so a success flushes two of them. The source name
  // is fixed, so a test that calls this again relies on the file being back under a.txt.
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
  // The explicit length 3 keeps the NUL and the b. Built from the literal alone, the string would
  // stop at "a", which is a valid name.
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
    // With nothing logged, the refusal came before the identity check as well as before the
    // rename.
    EXPECT_TRUE(ops.log().empty());
  }
  // The source name is valid here, so the message can only come from the check of the destination
  // name.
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

  // Starts from sub/b.txt, where the first move left the file. Both directory arguments are the
  // same descriptor, so the pair is flushed once.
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

  // The refusal above left both files as they were, so the same call with `replace` can now
  // overwrite "other".
  ASSERT_TRUE(rename_to_sub("b.txt", true, system_fs_ops()).ok());
  EXPECT_EQ(tree_.read("sub/b.txt"), "alpha");
}

// Every rename handed to the system, without `replace`, carries the
// exclusive flag; none is ever retried without it.
void expect_only_exclusive_renames(const FaultInjectingFsOps& ops) {
  for (const std::string& line : ops.log()) {
    if (line.rfind("rename ", 0) == 0) {
      EXPECT_NE(line.find(" noreplace"), std::string::npos) << line;
    }
  }
}

TEST_F(PinnedRenameTest, ARefusingFilesystemIsNeverRetriedWithoutTheExclusiveFlag) {
  FaultInjectingFsOps replacing;
  // A replacing rename does not expect a taken name, so EEXIST is reported as a general failure
  // and not as "destination_exists".
  replacing.fail_at(FsCall::kRename, 1, EEXIST);
  EXPECT_EQ(rename_to_sub("b.txt", true, replacing).error().code, "atomic_commit_failed");

  // A folder has no second exclusive step: refused, nothing tried after.
  FaultInjectingFsOps ops;
  // EINVAL counts as refused flags. For a regular file it would lead on to the hard link; the
  // pinned object here is a folder, so one rename and no link is the whole attempt.
  ops.fail_at(FsCall::kRename, 1, EINVAL);
  UniqueFd folder(::open(abs("sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Status s = rename_pinned_object(root_.get(), "sub", folder.get(), root_.get(), "moved", false, ops);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "atomic_commit_failed");
  EXPECT_EQ(s.error().message.rfind("Unable to atomically rename the workspace object: Invalid argument", 0), 0u)
      << s.error().message;
  EXPECT_EQ(details_text(s.error()), R"({"kind":"InvalidInput"})");
  EXPECT_EQ(ops.count(FsCall::kRename), 1);
  EXPECT_EQ(ops.count(FsCall::kLink), 0);
  EXPECT_TRUE(tree_.exists("sub"));
  EXPECT_FALSE(tree_.exists("moved"));
  expect_only_exclusive_renames(ops);
}

// Where the file system takes no rename flags, a file moves by a hard link to
// the new name and the unlink of the old one; each failure of that path, and
// where the object is afterwards.
struct LinkPathCase {
  std::string label;
  // Each tuple is the call kind, which occurrence of it fails, and the errno it fails with.
  std::vector<std::tuple<FsCall, int, int>> failures;  // besides every rename refusing its flag
  std::string code;                                    // "" for success
  std::string details;
  bool at_source;       // a.txt denotes the pinned object afterwards
  bool at_destination;  // sub/b.txt does
};
// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const LinkPathCase& c, std::ostream* os) { *os << c.label; }

class PinnedLinkPathTest : public PinnedRenameTest, public ::testing::WithParamInterface<LinkPathCase> {};

TEST_P(PinnedLinkPathTest, NeverOverwritesAndSaysWhereTheObjectIs) {
  const LinkPathCase& c = GetParam();
  const std::string id = identity("a.txt");
  FaultInjectingFsOps ops;
  // The range covers the rollback's rename too, so an undo also has to go through link and unlink.
  ops.fail_range(FsCall::kRename, 1, 8, EINVAL);
  for (const auto& [call, nth, error] : c.failures) ops.fail_at(call, nth, error);
  Status s = rename_to_sub("b.txt", false, ops);
  SCOPED_TRACE(::testing::PrintToString(ops.log()));
  if (c.code.empty()) {
    ASSERT_TRUE(s.ok()) << s.error().code << " " << details_text(s.error());
  } else {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, c.code);
    EXPECT_EQ(details_text(s.error()), c.details);
  }
  // Existence is tested first, so identity() is asked only about a name that is there.
  EXPECT_EQ(tree_.exists("a.txt") && identity("a.txt") == id, c.at_source);
  EXPECT_EQ(tree_.exists("sub/b.txt") && identity("sub/b.txt") == id, c.at_destination);
  // Catches a name held by some other file. With at_source false and a foreign a.txt present, the
  // comparison above passes, because the identities differ, but a.txt exists and the mismatch
  // shows here.
  if (c.at_source != tree_.exists("a.txt") || c.at_destination != tree_.exists("sub/b.txt")) {
    ADD_FAILURE() << "a name denotes another object";
  }
  expect_only_exclusive_renames(ops);
}

// The rollback record of a hard link that stayed. It has no causeCode, and RESTORE marks where the
// restore error goes.
const std::string kNotUndone =
    R"({"rolledBack":false,"restoreError":"RESTORE","rollbackSyncCode":null,"sourceName":"a.txt","destinationName":"b.txt"})";

std::string not_undone(const std::string& restore_error) {
  std::string out = kNotUndone;
  // 7 is the length of "RESTORE". The text goes in without JSON escaping, so it must hold no
  // quotes or backslashes.
  out.replace(out.find("RESTORE"), 7, restore_error);
  return out;
}

// Where the link fails with EPERM, EOPNOTSUPP or EMLINK, the details keep the kind of the rename's
// EINVAL, "InvalidInput"; a link failing with EIO reports its own kind. The second kUnlink takes
// the new name away after the old one could not be unlinked. The second kLink belongs to the
// rollback, linking b.txt back to a.txt. Labels become test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    NoRenameFlags, PinnedLinkPathTest,
    ::testing::Values(
        LinkPathCase{"moves_by_link_and_unlink", {}, "", "", false, true},
        LinkPathCase{"no_hard_links", {{FsCall::kLink, 1, EPERM}}, "atomic_commit_failed",
                     R"({"kind":"InvalidInput"})", true, false},
        LinkPathCase{"links_unsupported", {{FsCall::kLink, 1, EOPNOTSUPP}}, "atomic_commit_failed",
                     R"({"kind":"InvalidInput"})", true, false},
        LinkPathCase{"at_the_link_limit", {{FsCall::kLink, 1, EMLINK}}, "atomic_commit_failed",
                     R"({"kind":"InvalidInput"})", true, false},
        LinkPathCase{"link_fails", {{FsCall::kLink, 1, EIO}}, "atomic_commit_failed",
                     R"({"kind":"Uncategorized"})", true, false},
        // The old name stays: the new one is taken away again.
        LinkPathCase{"old_name_unlink_fails", {{FsCall::kUnlink, 1, EIO}}, "atomic_commit_failed",
                     R"({"kind":"Uncategorized"})", true, false},
        LinkPathCase{"old_name_unlink_and_its_undo_fail",
                     {{FsCall::kUnlink, 1, EIO}, {FsCall::kUnlink, 2, EACCES}},
                     "post_commit_identity_changed",
                     not_undone("the old name could not be unlinked after the hard link: Input/output error (os "
                                "error 5); the new name could not be taken away again and stays"),
                     true, true},
        // The first check of the new name (step 4 after the link path): the
        // move is undone by the same path the other way.
        LinkPathCase{"flush_fails_and_the_move_is_undone",
                     {{FsCall::kFsync, 1, EIO}},
                     "namespace_sync_failed",
                     R"({"rolledBack":true,"restoreError":null,"rollbackSyncCode":null,"sourceName":"a.txt","destinationName":"b.txt","causeCode":"io_error"})",
                     true, false},
        LinkPathCase{"flush_and_the_undo_fail",
                     {{FsCall::kFsync, 1, EIO}, {FsCall::kLink, 2, EIO}},
                     "namespace_sync_failed",
                     R"j({"rolledBack":false,"restoreError":"Input/output error (os error 5)","rollbackSyncCode":null,"sourceName":"a.txt","destinationName":"b.txt","causeCode":"io_error"})j",
                     false, true}),
    [](const ::testing::TestParamInfo<LinkPathCase>& info) { return info.param.label; });

TEST_F(PinnedRenameTest, TheLinkPathNeverTakesAnotherObjectsName) {
  const std::string id = identity("a.txt");
  // The name is taken before the link: the link fails, the other file stays.
  {
    tree_.file("sub/b.txt", "theirs");
    FaultInjectingFsOps ops;
    // Only the rename is made to fail. The link reaches the real file system, whose own refusal of
    // the taken name gives "destination_exists".
    ops.fail_at(FsCall::kRename, 1, EINVAL);
    Status s = rename_to_sub("b.txt", false, ops);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, "destination_exists");
    EXPECT_EQ(details_text(s.error()), R"({"kind":"AlreadyExists"})");
    EXPECT_EQ(tree_.read("sub/b.txt"), "theirs");
    EXPECT_EQ(identity("a.txt"), id);
    tree_.remove("sub/b.txt");
  }
  // The source name is swapped for another file just before the link: the
  // link names that file, is taken away again, and the other file keeps its
  // name.
  {
    FaultInjectingFsOps ops;
    ops.fail_at(FsCall::kRename, 1, EINVAL);
    // The hook runs after the source name has passed its check, so only the check following the
    // link can notice the swap. Both names then denote the impostor, and dropping the new one
    // loses nothing.
    ops.before(FsCall::kLink, 1, [this] { tree_.rename("a.txt", "pinned.txt").file("a.txt", "impostor"); });
    Status s = rename_to_sub("b.txt", false, ops);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, "source_identity_changed");
    EXPECT_FALSE(s.error().details.has_value());
    EXPECT_EQ(tree_.read("a.txt"), "impostor");
    EXPECT_EQ(identity("pinned.txt"), id);
    EXPECT_FALSE(tree_.exists("sub/b.txt"));
    // Puts the pinned file back under a.txt, which the next block needs in order to pass the first
    // name check.
    tree_.remove("a.txt").rename("pinned.txt", "a.txt");
  }
  // The source name is replaced after the link and before the old name's
  // unlink: the other file is never unlinked; the pinned one stays under
  // its new name, and the error says so.
  {
    FaultInjectingFsOps ops;
    ops.fail_at(FsCall::kRename, 1, EINVAL);
    // The first lookup is the check before the rename; the second follows the link. Removing a.txt
    // is harmless to the pinned file by then, since sub/b.txt is its other name. That name is now
    // its last one, so the link must stay.
    ops.before(FsCall::kStatAt, 2, [this] { tree_.remove("a.txt").file("a.txt", "theirs"); });
    Status s = rename_to_sub("b.txt", false, ops);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, "post_commit_identity_changed");
    EXPECT_EQ(tree_.read("a.txt"), "theirs");
    EXPECT_EQ(identity("sub/b.txt"), id);
    EXPECT_EQ(s.error().details->at("rolledBack"), false);
  }
}

TEST_F(PinnedRenameTest, SourceReplacedAfterPinningChangesNothing) {
  // The symbolic link leads to the pinned file itself, yet it must be refused like the impostor:
  // the name is checked without following links.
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
  // Ordinals 1 and 2 are the two directory flushes of the forward move. The second round also
  // depends on the first rollback having returned the pinned file to a.txt.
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
  // The two fields are independent: the name is back in place, but that the way back reached the
  // disk is not confirmed.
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
  // No causeCode here: the check itself ran and found another object, where a failed flush would
  // add its own code.
  EXPECT_EQ(details_text(s.error()),
            R"({"rolledBack":true,"restoreError":null,"rollbackSyncCode":null,)"
            R"("sourceName":"a.txt","destinationName":"b.txt"})");
  // The rollback returns whatever was moved, here the impostor, to the name it came from. The
  // pinned file stays under aside.txt, where the hook put it.
  EXPECT_EQ(tree_.read("a.txt"), "impostor");
  EXPECT_EQ(tree_.read("aside.txt"), "alpha");
  EXPECT_FALSE(tree_.exists("sub/b.txt"));
}

TEST_F(PinnedRenameTest, RollbackNeverOverwritesWhatTookTheSourceName) {
  FaultInjectingFsOps ops;
  ops.fail_at(FsCall::kFsync, 1, EIO);
  // By the first flush the rename has vacated a.txt, so the newcomer can take it. The rollback's
  // exclusive rename then fails with EEXIST and leaves the pinned file in sub.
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
  // A second rename would be an attempt to undo. The old index is already gone, so moving the new
  // one away would leave index.json empty.
  EXPECT_EQ(ops.count(FsCall::kRename), 1);
  EXPECT_EQ(tree_.read("sub/index.json"), "alpha");
  EXPECT_FALSE(tree_.exists("a.txt"));
}

TEST_F(PinnedRenameTest, InterruptedFlushIsRetried) {
  FaultInjectingFsOps ops;
  ops.fail_at(FsCall::kFsync, 1, EINTR);
  ASSERT_TRUE(rename_to_sub("b.txt", false, ops).ok());
  // Three calls: the interrupted one, its repeat, and the flush of the other directory.
  EXPECT_EQ(ops.count(FsCall::kFsync), 3);
}

TEST_F(PinnedRenameTest, DigestOfAPinnedFileIsBoundedAtEightMebibytes) {
  // A file of exactly 8388608 bytes is still digested; the limit refuses only what is larger.
  tree_.file("big", std::string(kMaxCasFileBytes, 'x'));
  UniqueFd exact(::open(abs("big").c_str(), O_RDONLY | O_CLOEXEC));
  Result<std::string> digest = check_expected_sha256(exact.get());
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, sha256_hex(std::string(kMaxCasFileBytes, 'x')));

  // The descriptor is not reopened, so the refusal shows that the size is judged at the time of
  // the digest, not of the open.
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
