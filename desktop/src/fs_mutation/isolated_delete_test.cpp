/*
 * Checks that a file or empty directory is deleted in steps: it is renamed to a private name,
 * examined again there, and only then unlinked. The fixture builds each request from the path's
 * current identity. FaultInjectingFsOps fails the nth call of a kind or runs a hook just before
 * it, which places a race at an exact step. The tests then compare error codes, details and the
 * names left behind. Those call numbers follow the order of system calls inside the deletion, so a
 * change to that order shifts them.
 */
#include "desktop/src/fs_mutation/isolated_delete.h"

#include <cerrno>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/fs_mutation/mutation_test_support.h"
#include "desktop/src/fs_mutation/pinned_rename.h"

namespace zarim::testing {
namespace {

class IsolatedDeleteTest : public MutationTest {
 protected:
  // An empty expected_identity means the identity the path has right now, so a test passes one
  // only to play an approval that has gone stale.
  Status delete_file(std::string_view rel, std::string_view expected_sha,
                     FsOps& ops = system_fs_ops(), std::string expected_identity = {}) {
    if (expected_identity.empty()) expected_identity = identity(rel);
    return delete_workspace_file_isolated(
        session_, DeleteFileRequest{std::string(rel), expected_identity, std::string(expected_sha)},
        ops);
  }
  // The identity comes from lstat, so for a link it is the link's own and the request is refused
  // for what the object is, not for a mismatch.
  Status delete_dir(std::string_view rel, FsOps& ops = system_fs_ops()) {
    return delete_empty_directory_isolated(
        session_, DeleteDirectoryRequest{std::string(rel), identity(rel)}, ops);
  }
};

TEST_F(IsolatedDeleteTest, DeletesAFileAndLeavesNoPrivateName) {
  tree_.file("doc/a.txt", "alpha").file("doc/keep.txt", "k");
  FaultInjectingFsOps ops;
  ASSERT_TRUE(delete_file("doc/a.txt", sha256_hex("alpha"), ops).ok());
  // names_in lists dot names too, so a leftover private name would fail this comparison.
  EXPECT_EQ(names_in("doc"), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(ops.count(FsCall::kUnlink), 1);
  EXPECT_EQ(ops.count(FsCall::kFsync), 2);  // the isolating rename, then the unlink
}

TEST_F(IsolatedDeleteTest, RefusesAChangedFileOrIdentityBeforeAnyNameChanges) {
  tree_.file("a.txt", "alpha");
  // The digest of other content stands in for an approval given before the file changed.
  Status changed = delete_file("a.txt", sha256_hex("beta"));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code, "file_changed");
  EXPECT_EQ(changed.error().details->at("actualSha256"), sha256_hex("alpha"));

  const std::string approved = identity("a.txt");
  tree_.rename("a.txt", "aside.txt").file("a.txt", "alpha");  // aside: no inode reuse
  // Content and digest are the same as before, so only the identity can cause this refusal.
  Status replaced = delete_file("a.txt", sha256_hex("alpha"), system_fs_ops(), approved);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().code, "source_identity_changed");
  EXPECT_EQ(replaced.error().message,
            "The source object was replaced after native approval; the operation was not applied.");
  EXPECT_EQ(replaced.error().details->at("expectedIdentity"), approved);
  EXPECT_EQ(replaced.error().details->at("actualIdentity"), identity("a.txt"));
  // Both names are still in place, so the refusal came without isolating anything.
  EXPECT_EQ(names_in(), (std::vector<std::string>{"a.txt", "aside.txt"}));

  // One byte over the bound. The digest is wrong as well, yet the size code is reported, so the
  // limit is decided before any comparison.
  tree_.file("big", std::string(kMaxCasFileBytes + 1, 'x'));
  EXPECT_EQ(delete_file("big", sha256_hex("x")).error().code, "file_too_large_for_cas");
}

TEST_F(IsolatedDeleteTest, EmptyDirectoryOnly) {
  // A dot file counts as an entry, so "full" is not empty.
  tree_.dir("empty").file("full/.keep");
  ASSERT_TRUE(delete_dir("empty").ok());
  EXPECT_FALSE(tree_.exists("empty"));

  Status s = delete_dir("full");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "directory_not_empty");
  EXPECT_EQ(s.error().message,
            "The directory is no longer empty; recursive deletion is not available.");
  // Refused before isolation, so there is no restore record, unlike the refusal for an entry that
  // arrives later.
  EXPECT_FALSE(s.error().details.has_value());
  EXPECT_TRUE(tree_.exists("full/.keep"));

  // A plain file opens without error and is turned away by the type check on its handle, hence
  // this message and not the failed-open one.
  tree_.file("plain");
  EXPECT_EQ(delete_dir("plain").error().message,
            "The source must be a real directory, not a file, symlink, or reparse point.");
  // The target exists by the time of the call, so the refusal is due to the link itself:
  // O_NOFOLLOW makes the open fail with ELOOP.
  tree_.symlink("link", "empty2").dir("empty2");
  Status link = delete_dir("link");
  EXPECT_EQ(link.error().code, "reparse_point_or_directory_rejected");
  EXPECT_EQ(details_text(link.error()), R"({"kind":"FilesystemLoop"})");
  // Nobody writes to this FIFO, so a blocking open would hang the test here.
  tree_.fifo("pipe");
  EXPECT_EQ(delete_dir("pipe").error().code, "reparse_point_or_directory_rejected");
}

TEST_F(IsolatedDeleteTest, DirectoryThatGainsAnEntryWhileIsolatedIsRestored) {
  tree_.dir("d");
  FaultInjectingFsOps ops;
  // The hook runs after the first emptiness check and before the isolating rename. The new entry
  // therefore travels with the directory to its private name, and only the second check can see
  // it.
  ops.before(FsCall::kRename, 1, [&] { tree_.file("d/late.txt", "late"); });
  Status s = delete_dir("d", ops);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "directory_not_empty");
  EXPECT_EQ(s.error().message,
            "The isolated directory is no longer empty; deletion was not applied.");
  const Json& d = *s.error().details;
  EXPECT_EQ(d.at("restored"), true);
  // Null here means that the restore succeeded; the null causeDetails below means that the cause
  // carried no details of its own.
  EXPECT_EQ(d.at("restoreCode"), nullptr);
  EXPECT_EQ(d.at("recoveryName").get<std::string>().rfind(".zarim-delete-", 0), 0u);
  EXPECT_EQ(d.at("causeDetails"), nullptr);
  // Reading through the old path shows that the directory is back together with its late entry.
  EXPECT_EQ(tree_.read("d/late.txt"), "late");
  EXPECT_TRUE(private_names().empty());
}

TEST_F(IsolatedDeleteTest, FailureOfTheIsolatingRenameChangesNothing) {
  tree_.file("a.txt", "alpha");
  FaultInjectingFsOps ops;
  // EIO is not one of the errors after which move_name_exclusively tries a hard link, so the move
  // ends with this refusal.
  ops.fail_at(FsCall::kRename, 1, EIO);
  Status s = delete_file("a.txt", sha256_hex("alpha"), ops);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "atomic_commit_failed");
  // There is no "restored" key, because nothing had been isolated yet.
  EXPECT_EQ(details_text(s.error()), R"({"kind":"Uncategorized"})");
  EXPECT_EQ(names_in(), std::vector<std::string>{"a.txt"});
}

TEST_F(IsolatedDeleteTest, ChangeAfterIsolationIsRestoredAndAFailedRestoreNamesTheObject) {
  tree_.file("a.txt", "alpha");
  const std::string id = identity("a.txt");
  // A writer appends between the digest check and the isolating rename.
  FaultInjectingFsOps ops;
  // Appending keeps the inode, so the identity still matches and only the digest gives the change
  // away: "alpha" has become "alpha+".
  ops.before(FsCall::kRename, 1, [&] { scribble("a.txt", "+"); });
  Status s = delete_file("a.txt", sha256_hex("alpha"), ops);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "file_changed");
  EXPECT_EQ(s.error().message,
            "The isolated file no longer matches expectedSha256; deletion was not applied.");
  EXPECT_EQ(s.error().details->at("restored"), true);
  EXPECT_EQ(s.error().details->at("causeDetails"), Json({{"actualSha256", sha256_hex("alpha+")}}));
  EXPECT_EQ(tree_.read("a.txt"), "alpha+");
  EXPECT_TRUE(private_names().empty());

  // The same, but the restoring rename fails: the file waits under its
  // isolation name, which the reply names.
  FaultInjectingFsOps failing;
  // The file now holds "alpha+", whose digest is the one passed below, and this append makes it
  // "alpha++".
  failing.before(FsCall::kRename, 1, [&] { scribble("a.txt", "+"); });
  // Rename 1 isolates the file and rename 2 would bring it back.
  failing.fail_at(FsCall::kRename, 2, EIO);
  Status r = delete_file("a.txt", sha256_hex("alpha+"), failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "file_changed");
  const Json& d = *r.error().details;
  EXPECT_EQ(d.at("restored"), false);
  EXPECT_EQ(d.at("restoreCode"), "atomic_commit_failed");
  const std::string recovery = d.at("recoveryName");
  EXPECT_EQ(names_in(), std::vector<std::string>{recovery});
  EXPECT_EQ(tree_.read(recovery), "alpha++");
  // The same identity as at the start shows that the parked file is the original object, not a
  // copy.
  EXPECT_EQ(identity(recovery), id);
}

TEST_F(IsolatedDeleteTest, NameTakenWhileIsolatedKeepsBothObjects) {
  tree_.file("a.txt", "alpha");
  FaultInjectingFsOps ops;
  ops.fail_at(FsCall::kUnlink, 1, EIO);
  // The hook takes the old name just before the unlink fails. The restore then finds a newcomer
  // there and must leave it alone, so the original stays under its recovery name.
  ops.before(FsCall::kUnlink, 1, [&] { tree_.file("a.txt", "newcomer"); });
  Status s = delete_file("a.txt", sha256_hex("alpha"), ops);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "file_delete_failed");
  const Json& d = *s.error().details;
  EXPECT_EQ(d.at("restored"), false);
  EXPECT_EQ(d.at("restoreCode"), "destination_exists");
  const std::string recovery = d.at("recoveryName");
  EXPECT_EQ(d.at("causeDetails"), Json({{"kind", "Uncategorized"}, {"recoveryName", recovery}}));
  EXPECT_EQ(tree_.read("a.txt"), "newcomer");
  EXPECT_EQ(tree_.read(recovery), "alpha");
}

TEST_F(IsolatedDeleteTest, UnlinkFailureCodesAndRestore) {
  struct Case {
    bool directory;
    int error;
    std::string code;
  };
  // ENOTEMPTY can still come from the unlink itself, when an entry arrives after the last
  // emptiness check, so it keeps the code of that refusal.
  for (const Case& c : std::vector<Case>{{false, EIO, "file_delete_failed"},
                                         {true, EIO, "directory_delete_failed"},
                                         {true, ENOTEMPTY, "directory_not_empty"}}) {
    if (c.directory)
      tree_.dir("x");
    else
      tree_.file("x", "data");
    FaultInjectingFsOps ops;
    ops.fail_at(FsCall::kUnlink, 1, c.error);
    Status s = c.directory ? delete_dir("x", ops) : delete_file("x", sha256_hex("data"), ops);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, c.code);
    // The message ends in the system's error text, so only its prefix is compared.
    EXPECT_EQ(s.error().message.rfind("Unable to delete the isolated workspace object: ", 0), 0u);
    EXPECT_EQ(s.error().details->at("restored"), true);
    EXPECT_EQ(names_in(), std::vector<std::string>{"x"});
    // The next round creates "x" again, possibly as the other kind of object.
    tree_.remove("x");
  }
}

TEST_F(IsolatedDeleteTest, FlushFailureAfterTheUnlinkIsReportedWithoutRestore) {
  tree_.file("a.txt", "alpha").dir("d");
  FaultInjectingFsOps ops;
  // Flush 1 follows the isolating rename and flush 2 the unlink. By then the object is gone, so
  // there is nothing to restore and the details hold only the cause.
  ops.fail_at(FsCall::kFsync, 2, EIO);
  Status s = delete_file("a.txt", sha256_hex("alpha"), ops);
  EXPECT_EQ(s.error().code, "file_delete_durability_unconfirmed");
  EXPECT_EQ(s.error().message,
            "The workspace object was deleted, but directory metadata could not be flushed.");
  EXPECT_EQ(details_text(s.error()), R"({"causeCode":"io_error"})");
  FaultInjectingFsOps dir_ops;
  dir_ops.fail_at(FsCall::kFsync, 2, EIO);
  EXPECT_EQ(delete_dir("d", dir_ops).error().code, "directory_delete_durability_unconfirmed");
  EXPECT_TRUE(names_in().empty());
}

TEST_F(IsolatedDeleteTest, IsolatedFileOverTheBoundIsRestored) {
  tree_.file("big", std::string(kMaxCasFileBytes + 1, 'x'));
  UniqueFd dir(::open(tree_.workspace().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd pinned(::open(abs("big").c_str(), O_RDONLY | O_CLOEXEC));
  // Called directly, because the request path refuses this size earlier with
  // "file_too_large_for_cas" and would never reach the check made after isolation.
  Status s = isolated_delete(dir.get(), "big", pinned.get(), sha256_hex("x"), false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "existing_file_too_large");
  EXPECT_EQ(s.error().details->at("restored"), true);
  EXPECT_EQ(s.error().details->at("causeDetails"), Json({{"maxBytes", 8388608}}));
  EXPECT_EQ(names_in(), std::vector<std::string>{"big"});
}

TEST_F(IsolatedDeleteTest, ObjectSwappedBetweenCheckAndIsolationIsNotDeleted) {
  tree_.file("a.txt", "alpha");
  FaultInjectingFsOps ops;
  // The isolating rename goes by name and so picks up the impostor. The check against the pinned
  // handle notices, and the move is rolled back.
  ops.before(FsCall::kRename, 1,
             [&] { tree_.rename("a.txt", "aside.txt").file("a.txt", "impostor"); });
  Status s = delete_file("a.txt", sha256_hex("alpha"), ops);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "post_commit_identity_changed");
  // "rolledBack" belongs to the rename's own record; "restored" would mean that isolation had
  // succeeded first.
  EXPECT_EQ(s.error().details->at("rolledBack"), true);
  EXPECT_EQ(tree_.read("a.txt"), "impostor");
  EXPECT_EQ(tree_.read("aside.txt"), "alpha");
  EXPECT_TRUE(private_names().empty());
}

TEST_F(IsolatedDeleteTest, CloneAndEnumerationFailuresAreRestored) {
  tree_.dir("d");
  FaultInjectingFsOps ops;
  ops.fail_at(FsCall::kDup, 2, EMFILE);  // the first clone is the pre-check's
  Status s = delete_dir("d", ops);
  EXPECT_EQ(s.error().code, "io_error");
  EXPECT_EQ(s.error().message.rfind("Unable to clone workspace directory handle: ", 0), 0u);
  // The failing clone comes after isolation, so the directory had to be moved back.
  EXPECT_EQ(s.error().details->at("restored"), true);
  EXPECT_EQ(s.error().details->at("causeDetails"), Json({{"kind", "TooManyOpenFiles"}}));
  EXPECT_TRUE(tree_.exists("d"));

  FaultInjectingFsOps enumerate;
  enumerate.fail_at(FsCall::kOpen, 3, EACCES);  // mutation open, pre-check, after isolation
  Status e = delete_dir("d", enumerate);
  EXPECT_EQ(e.error().message.rfind("Unable to enumerate workspace directory: ", 0), 0u);
  EXPECT_EQ(e.error().details->at("restored"), true);
  EXPECT_TRUE(tree_.exists("d"));
}

TEST_F(IsolatedDeleteTest, DeactivatedWorkspaceIsRefused) {
  tree_.file("a.txt", "alpha");
  // File, identity and digest all match, so the inactive session is the only ground for refusal.
  session_.active->store(false);
  EXPECT_EQ(delete_file("a.txt", sha256_hex("alpha")).error().code, "workspace_not_open");
  EXPECT_TRUE(tree_.exists("a.txt"));
}

}  // namespace
}  // namespace zarim::testing
