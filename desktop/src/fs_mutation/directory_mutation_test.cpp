/*
 * Exercises directory creation and moves against a real temporary workspace, with faults and
 * racing changes injected at a chosen call. A hook set with before() runs just ahead of the nth
 * call of its kind, which places another writer's change between two exact steps. Tests then
 * compare the error code, often its details, and what is left on disk. Requests record identities
 * when they are built, so the order of building a request and altering the tree decides what
 * counts as stale.
 */
#include "desktop/src/fs_mutation/directory_mutation.h"

#include <cerrno>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/fs_mutation/mutation_test_support.h"
#include "desktop/src/fs_mutation/pinned_rename.h"

namespace zarim::testing {
namespace {

class CreateDirectoryTest : public MutationTest {
 protected:
  Result<FileIdentity> create(std::string_view rel, FsOps& ops = system_fs_ops(),
                              std::string parent_identity = {}) {
    // An empty identity means the parent as it is now, looked up here; a test passes its own value
    // to play a stale approval or to name a parent that cannot be looked up.
    if (parent_identity.empty()) {
      const std::string parent(std::filesystem::path(rel).parent_path().string());
      parent_identity = parent.empty() ? identity_of_root() : identity(parent);
    }
    return create_workspace_directory_exact(
        session_, CreateDirectoryRequest{std::string(rel), parent_identity}, ops);
  }
  std::string identity_of_root() const {
    struct stat st {};
    EXPECT_EQ(::stat(tree_.workspace().c_str(), &st), 0);
    return file_identity_of_stat(st);
  }
};

TEST_F(CreateDirectoryTest, CreatesExactlyOneDirectoryAndFlushesItsParent) {
  tree_.dir("a");
  FaultInjectingFsOps ops;
  Result<FileIdentity> id = create("a/b", ops);
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(*id, identity("a/b"));
  // One mkdir shows that no missing parents are made along the way, and the one flush is that of
  // the parent directory.
  EXPECT_EQ(ops.count(FsCall::kMkdir), 1);
  EXPECT_EQ(ops.count(FsCall::kFsync), 1);
  // The parent x does not exist, so the path walk fails before the made-up identity is compared.
  EXPECT_EQ(create("x/y", ops, "1:1").error().code, "parent_directory_missing");
  EXPECT_FALSE(tree_.exists("x"));
}

TEST_F(CreateDirectoryTest, RefusesAReplacedParentAndAnyExistingName) {
  tree_.dir("a").file("taken").symlink("dangling", "nowhere");
  // "1:1" stands for the identity approved earlier, which no longer matches the directory found at
  // a.
  Result<FileIdentity> changed = create("a/b", system_fs_ops(), "1:1");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code, "parent_directory_changed");
  EXPECT_EQ(changed.error().message,
            "The destination parent directory was replaced after native approval.");
  EXPECT_EQ(changed.error().details->at("expectedIdentity"), "1:1");
  EXPECT_EQ(changed.error().details->at("actualIdentity"), identity("a"));
  // A symlink to nowhere still occupies its name. The message is that of the check before mkdir,
  // not the one for a lost race.
  for (const char* name : {"taken", "dangling"}) {
    Result<FileIdentity> r = create(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "destination_exists");
    EXPECT_EQ(r.error().message,
              "The destination already exists; overwrite is never allowed for this operation.");
  }
  tree_.symlink("alink", "a");
  // The identity given is that of the link's target, so the refusal is due to the link itself and
  // not to a mismatch.
  EXPECT_EQ(create("alink/b", system_fs_ops(), identity("a")).error().code,
            "reparse_point_or_directory_rejected");
  EXPECT_FALSE(tree_.exists("a/b"));
}

TEST_F(CreateDirectoryTest, NameTakenBetweenTheCheckAndMkdir) {
  FaultInjectingFsOps ops;
  // The hook runs after the destination was found free, so only mkdir's own EEXIST can notice the
  // new file. That is why the message differs from the one for a name taken from the start.
  ops.before(FsCall::kMkdir, 1, [&] { tree_.file("new", "racer"); });
  Result<FileIdentity> r = create("new", ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "destination_exists");
  EXPECT_EQ(r.error().message,
            "The destination already exists; directory creation is create-only.");
  EXPECT_EQ(tree_.read("new"), "racer");
}

TEST_F(CreateDirectoryTest, FailuresAfterMkdirSayTheDirectoryStays) {
  struct Case {
    FsCall call;
    int nth;
    std::string code;
    std::string details;
    // Whether the directory is on disk after the failure: only a failed mkdir leaves nothing.
    bool exists;
  };
  // Path resolution is not given the injected ops, so the first open counted here is the reopening
  // of the new directory.
  const std::vector<Case> cases = {
      {FsCall::kMkdir, 1, "directory_create_failed", R"({"kind":"StorageFull"})", false},
      {FsCall::kFsync, 1, "io_error", R"({"kind":"StorageFull"})", true},
      {FsCall::kOpen, 1, "post_create_verification_failed", R"({"kind":"StorageFull"})", true},
      {FsCall::kFstat, 1, "io_error", R"({"kind":"StorageFull"})", true},
  };
  for (const Case& c : cases) {
    FaultInjectingFsOps ops;
    ops.fail_at(c.call, c.nth, ENOSPC);
    Result<FileIdentity> r = create("d", ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code) << fs_call_name(c.call);
    EXPECT_EQ(details_text(r.error()), c.details);
    EXPECT_EQ(tree_.exists("d"), c.exists);
    // A directory left behind would make the next case stop at the destination check.
    if (c.exists) tree_.remove("d");
  }
  FaultInjectingFsOps closing;
  // The workspace closes after the lock was taken and just before mkdir. The creation still goes
  // through, and the check after the flush reports the closing.
  closing.before(FsCall::kMkdir, 1, [&] { session_.active->store(false); });
  EXPECT_EQ(create("d", closing).error().code, "workspace_not_open");
  EXPECT_TRUE(tree_.exists("d"));
}

class MoveTest : public MutationTest {
 protected:
  // Both identities are read when this is called, so the source and the destination's parent must
  // exist by then. A test that wants a stale request builds it first and changes the tree
  // afterwards.
  MoveRequest file_move(std::string from, std::string to, std::optional<std::string> sha) {
    const std::string parent = std::filesystem::path(to).parent_path().string();
    return MoveRequest{from,           to,
                       identity(from), parent.empty() ? root_identity() : identity(parent),
                       std::move(sha), MoveKind::kFile};
  }
  std::string root_identity() const {
    struct stat st {};
    EXPECT_EQ(::stat(tree_.workspace().c_str(), &st), 0);
    return file_identity_of_stat(st);
  }
};

TEST_F(MoveTest, MovesAFileWithItsApprovedDigest) {
  tree_.file("a.txt", "alpha").dir("dst");
  // Taken before the move; finding the same identity at the destination shows a rename and not a
  // copy.
  const std::string id = identity("a.txt");
  Result<std::optional<std::string>> r =
      move_pinned_object(session_, file_move("a.txt", "dst/b.txt", sha256_hex("alpha")));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(**r, sha256_hex("alpha"));
  EXPECT_EQ(identity("dst/b.txt"), id);
  EXPECT_FALSE(tree_.exists("a.txt"));
}

TEST_F(MoveTest, MovesADirectoryButNeverIntoItself) {
  tree_.file("a/inner.txt", "i");
  MoveRequest req{"a", "b", identity("a"), root_identity(), std::nullopt, MoveKind::kDirectory};
  Result<std::optional<std::string>> r = move_pinned_object(session_, req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(tree_.read("b/inner.txt"), "i");

  // The destination's parent is b itself, so its identity matches and the earlier checks pass. The
  // refusal comes from the rename, since a directory cannot be moved beneath itself.
  MoveRequest into{"b", "b/c", identity("b"), identity("b"), std::nullopt, MoveKind::kDirectory};
  Result<std::optional<std::string>> bad = move_pinned_object(session_, into);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "move_failed");
  EXPECT_EQ(bad.error().message, "The handle-rooted workspace move could not be committed.");
  EXPECT_EQ(details_text(bad.error()), R"({"causeCode":"atomic_commit_failed"})");
  // The refused move left b under its name and nothing beside it.
  EXPECT_EQ(names_in(), std::vector<std::string>{"b"});
}

TEST_F(MoveTest, RefusesWhatChangedAfterApproval) {
  tree_.file("a.txt", "alpha").file("exists.txt").dir("dst");
  MoveRequest onto = file_move("a.txt", "exists.txt", sha256_hex("alpha"));
  EXPECT_EQ(move_pinned_object(session_, onto).error().code, "destination_exists");

  MoveRequest swapped_parent = file_move("a.txt", "dst/b.txt", sha256_hex("alpha"));
  // The old directory is kept under another name, so its inode number stays in use and the new dst
  // must get a different identity.
  tree_.rename("dst", "dst-old").dir("dst");
  Result<std::optional<std::string>> p = move_pinned_object(session_, swapped_parent);
  EXPECT_EQ(p.error().code, "destination_parent_changed");
  EXPECT_EQ(p.error().details->at("actualIdentity"), identity("dst"));

  MoveRequest changed_source = file_move("a.txt", "dst/b.txt", sha256_hex("alpha"));
  // The new file has the same content, so the digest would match and only the identity gives the
  // replacement away.
  tree_.rename("a.txt", "a-old.txt").file("a.txt", "alpha");
  EXPECT_EQ(move_pinned_object(session_, changed_source).error().code, "source_identity_changed");

  // Built after the swap, so both identities are current and only the digest is wrong.
  MoveRequest stale = file_move("a.txt", "dst/b.txt", sha256_hex("beta"));
  Result<std::optional<std::string>> s = move_pinned_object(session_, stale);
  EXPECT_EQ(s.error().code, "file_changed");
  EXPECT_EQ(s.error().details->at("actualSha256"), sha256_hex("alpha"));
  MoveRequest no_digest = file_move("a.txt", "dst/b.txt", std::nullopt);
  EXPECT_EQ(move_pinned_object(session_, no_digest).error().code, "file_changed");

  // One byte over the limit. The size error comes back in place of a digest, so the digest in the
  // request is not compared.
  tree_.file("big", std::string(kMaxCasFileBytes + 1, 'x'));
  EXPECT_EQ(move_pinned_object(session_, file_move("big", "big2", sha256_hex("x"))).error().code,
            "file_too_large_for_cas");
  // None of the refused moves put anything into dst, and a.txt is still in place.
  EXPECT_EQ(names_in("dst"), std::vector<std::string>{});
  EXPECT_EQ(tree_.read("a.txt"), "alpha");
}

TEST_F(MoveTest, FileChangedDuringTheMoveIsMovedBack) {
  tree_.file("a.txt", "alpha").dir("dst");
  FaultInjectingFsOps ops;
  // The rename flushes the source's then the destination's directory; a
  // writer appends in between, so the post-move digest differs.
  ops.before(FsCall::kFsync, 2, [&] { scribble("dst/b.txt", "+"); });
  Result<std::optional<std::string>> r =
      move_pinned_object(session_, file_move("a.txt", "dst/b.txt", sha256_hex("alpha")), ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "file_changed");
  // The approved digest is that of "alpha", while the file read after the move holds "alpha+". The
  // error carries the digest of the latter.
  EXPECT_EQ(details_text(r.error()), R"({"rolledBack":true,"causeDetails":{"actualSha256":")" +
                                         sha256_hex("alpha+") + R"("}})");
  // Moving back restores the name, not the content: the other writer's byte is kept.
  EXPECT_EQ(tree_.read("a.txt"), "alpha+");
  EXPECT_FALSE(tree_.exists("dst/b.txt"));
}

TEST_F(MoveTest, FailedUndoOfAChangedFileLeavesItAtTheDestination) {
  tree_.file("a.txt", "alpha").dir("dst");
  FaultInjectingFsOps ops;
  // The same append as in the test before makes the verification fail, which sets off the undo.
  ops.before(FsCall::kFsync, 2, [&] { scribble("dst/b.txt", "+"); });
  // The first rename is the move and the second is the undo, so only the undo fails.
  ops.fail_at(FsCall::kRename, 2, EIO);
  Result<std::optional<std::string>> r =
      move_pinned_object(session_, file_move("a.txt", "dst/b.txt", sha256_hex("alpha")), ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "post_move_recovery_required");
  EXPECT_EQ(r.error().message,
            "The moved file failed verification and could not be restored automatically.");
  // The two codes stay apart: why the file was rejected, and why it could not go back.
  EXPECT_EQ(details_text(r.error()),
            R"({"validationCode":"file_changed","rollbackCode":"atomic_commit_failed"})");
  EXPECT_EQ(tree_.read("dst/b.txt"), "alpha+");
  EXPECT_FALSE(tree_.exists("a.txt"));
}

TEST_F(MoveTest, FailedPostRenameChecksBecomeMoveFailed) {
  tree_.file("a.txt", "alpha").dir("dst");
  struct Case {
    FsCall call;
    int nth;
    std::string cause;
  };
  // The first case fails the rename itself. The other two fail a check or a flush after it, and
  // the file is back under its old name when the error arrives. Each case thus leaves the tree as
  // it found it, and the loop needs no reset.
  for (const Case& c : std::vector<Case>{{FsCall::kRename, 1, "atomic_commit_failed"},
                                         {FsCall::kStatAt, 3, "io_error"},
                                         {FsCall::kFsync, 2, "namespace_sync_failed"}}) {
    FaultInjectingFsOps ops;
    ops.fail_at(c.call, c.nth, EIO);
    Result<std::optional<std::string>> r =
        move_pinned_object(session_, file_move("a.txt", "dst/b.txt", sha256_hex("alpha")), ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "move_failed");
    EXPECT_EQ(details_text(r.error()), R"({"causeCode":")" + c.cause + R"("})");
    EXPECT_EQ(tree_.read("a.txt"), "alpha") << c.cause;
    EXPECT_FALSE(tree_.exists("dst/b.txt"));
  }
}

TEST_F(MoveTest, DestinationTakenJustBeforeTheRenameIsNeverOverwritten) {
  tree_.file("a.txt", "alpha");
  FaultInjectingFsOps ops;
  // The file appears after the destination check has passed, so it is the non-replacing rename
  // that must refuse.
  ops.before(FsCall::kRename, 1, [&] { tree_.file("b.txt", "racer"); });
  Result<std::optional<std::string>> r =
      move_pinned_object(session_, file_move("a.txt", "b.txt", sha256_hex("alpha")), ops);
  // This code reaches the caller as it is, unlike the causes above, which are wrapped in
  // move_failed.
  EXPECT_EQ(r.error().code, "destination_exists");
  EXPECT_EQ(tree_.read("b.txt"), "racer");
  EXPECT_EQ(tree_.read("a.txt"), "alpha");
}

}  // namespace
}  // namespace zarim::testing
