/*
 * Runs compare_and_swap_write on a real directory and compares the reply with what is left on
 * disk: the content under the target name and any private temporary or tombstone names. Plain
 * cases use the system operations; failure cases pass a FaultInjectingFsOps that fails the nth
 * call of one kind or runs a callback just before it. Those ordinals follow the write's order of
 * calls, so an added or moved flush, rename or unlink shifts them and the tables must be
 * renumbered. One parameterized body serves both replacement orders, another the file systems
 * without rename flags, and a forking test kills the writer call by call.
 */
#include "desktop/src/fs_mutation/cas_write.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "desktop/src/fs_mutation/change_watch.h"
#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/fs_mutation/mutation_test_support.h"

namespace zarim::testing {
namespace {

// Fixture shared by the plain tests and, through inheritance, by both parameterized suites. It
// adds one helper that builds the request, so that a test states just the path, the content and
// the expectation.
class CasWriteTest : public MutationTest {
 protected:
  // The content digest is computed here from the same bytes, so these tests do not cover a caller
  // whose digest disagrees with its content. write_limit is not set and stays at
  // kMaxCasWriteBytes, which the size test depends on.
  Result<CasWriteOutcome> write(std::string_view path, std::string content,
                                std::optional<std::string> expected, FsOps& ops = system_fs_ops(),
                                bool create_parents = false,
                                std::uint64_t read_bound = kMaxCasWriteBytes) {
    // The values are positional and must follow the field order of CasWriteRequest. content is
    // copied, not moved: braces evaluate from left to right, so a move in the second place would
    // leave sha256_hex a moved-from string.
    CasWriteRequest request{std::string(path),   content,    sha256_hex(content),
                            std::move(expected), read_bound, create_parents};
    return compare_and_swap_write(session_, request, ops);
  }
};

TEST_F(CasWriteTest, CreatesANewFile) {
  tree_.dir("notes");
  Result<CasWriteOutcome> r = write("notes/new.md", "hello", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->created);
  EXPECT_FALSE(r->previous_sha256.has_value());
  EXPECT_EQ(r->new_sha256, sha256_hex("hello"));
  EXPECT_EQ(r->bytes_written, 5u);
  EXPECT_EQ(r->result_identity, identity("notes/new.md"));
  EXPECT_EQ(tree_.read("notes/new.md"), "hello");
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the mode expected below is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of("notes/new.md"), 0666 & ~mask);
  // The directory must hold exactly the new file, which also proves that the temporary name is
  // gone.
  EXPECT_EQ(names_in("notes"), std::vector<std::string>{"new.md"});
}

TEST_F(CasWriteTest, MissingParentsAreCreatedOnlyWhenAsked) {
  EXPECT_EQ(write("a/b/c.txt", "x", std::nullopt).error().code, "parent_directory_missing");
  // Looks at the topmost missing directory, so a refused write that had already made part of the
  // path would be noticed.
  EXPECT_FALSE(tree_.exists("a"));
  ASSERT_TRUE(write("a/b/c.txt", "x", std::nullopt, system_fs_ops(), true).ok());
  EXPECT_EQ(tree_.read("a/b/c.txt"), "x");
}

TEST_F(CasWriteTest, ReplacesOnlyTheApprovedContentAndKeepsTheMode) {
  // 0640 differs from what a fresh file gets under the common umask of 022 (0644), so finding it
  // again on the new file shows that the mode was carried over.
  tree_.file("a.txt", "old").chmod("a.txt", 0640);
  const std::string old_id = identity("a.txt");
  Result<CasWriteOutcome> r = write("a.txt", "new", sha256_hex("old"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->previous_sha256, sha256_hex("old"));
  // The new content arrives as a different object that takes over the name; the old file is not
  // rewritten in place. The two exist side by side during the write, so their identities must
  // differ.
  EXPECT_NE(r->result_identity, old_id);
  EXPECT_EQ(tree_.read("a.txt"), "new");
  EXPECT_EQ(mode_of("a.txt"), 0640u);
  EXPECT_EQ(names_in(), std::vector<std::string>{"a.txt"});
}

TEST_F(CasWriteTest, RefusesWithoutTheRightExpectation) {
  tree_.file("a.txt", "old");
  // One refused expectation with its exact code and message. None of the cases may alter the tree,
  // which is why they can share a single a.txt.
  struct Case {
    std::string path;
    std::optional<std::string> expected;
    std::string code;
    std::string message;
  };
  // The same digest in capitals must be refused as file_changed: the comparison is on the
  // lowercase text, not on the value it encodes.
  std::string upper = sha256_hex("old");
  // toupper takes an int that must be in the range of unsigned char, hence the inner cast before
  // the widening.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"a.txt", std::nullopt, "expected_hash_required",
       "expectedSha256 is required when replacing an existing file."},
      {"a.txt", sha256_hex("stale"), "file_changed",
       "The file changed after it was read; the write was not applied."},
      {"a.txt", upper, "file_changed",
       "The file changed after it was read; the write was not applied."},
      {"none.txt", sha256_hex("old"), "expected_file_missing",
       "expectedSha256 was supplied, but the destination file does not exist."},
  };
  for (const Case& c : cases) {
    Result<CasWriteOutcome> r = write(c.path, "new", c.expected);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // A stale expectation is answered with the digest the file has now, so the caller can tell what
  // it would be overwriting.
  EXPECT_EQ(write("a.txt", "new", sha256_hex("stale")).error().details,
            Json({{"actualSha256", sha256_hex("old")}}));
  EXPECT_EQ(names_in(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(tree_.read("a.txt"), "old");

  // The digest given is the right one for the link's target, so a write that followed the link
  // would get past the content check. The refusal therefore has to come from opening the name
  // without following it.
  tree_.outside_file("secret", "s").symlink("link.txt", (tree_.outside() / "secret").string());
  Result<CasWriteOutcome> link = write("link.txt", "new", sha256_hex("s"));
  EXPECT_EQ(link.error().code, "io_error");
  // rfind with position 0 can match nowhere but at the start, so this is a prefix test; the
  // system's own error text that follows is left open.
  EXPECT_EQ(link.error().message.rfind(
                "Unable to open workspace file without following reparse points", 0),
            0u);
}

TEST_F(CasWriteTest, ContentIsBoundedAtEightMebibytes) {
  // The limit is inclusive: 8388608 bytes are written and 8388609 are refused.
  ASSERT_TRUE(write("exact", std::string(kMaxCasWriteBytes, 'x'), std::nullopt).ok());
  Result<CasWriteOutcome> r = write("over", std::string(kMaxCasWriteBytes + 1, 'x'), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "write_too_large");
  EXPECT_EQ(r.error().message, "The requested file exceeds the write limit.");
  // The refused write leaves neither its target nor a temporary file.
  EXPECT_EQ(names_in(), std::vector<std::string>{"exact"});
}

TEST_F(CasWriteTest, ReadBoundBelowTheNewSizeDoesNotFailACompletedWrite) {
  // The old file has 3 bytes and just fits the bound of 3; the new content has 19. If the check
  // after the commit reused read_bound for the new file, it would fail a write that had already
  // been applied.
  tree_.file("a.txt", "old");
  Result<CasWriteOutcome> r =
      write("a.txt", "much longer content", sha256_hex("old"), system_fs_ops(), false, 3);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(tree_.read("a.txt"), "much longer content");
  // Here the existing file has 4 bytes against a bound of 3, so it cannot be read for its digest
  // and the write is refused.
  tree_.file("b.txt", "four");
  EXPECT_EQ(write("b.txt", "x", sha256_hex("four"), system_fs_ops(), false, 3).error().code,
            "existing_file_too_large");
}

TEST_F(CasWriteTest, EightTakenTemporaryNamesGiveACollision) {
  FaultInjectingFsOps ops;
  // Every one of the kMaxTempNameAttempts tries meets a taken name. The range has to be changed
  // together with that constant.
  ops.fail_range(FsCall::kOpen, 1, 8, EEXIST);
  Result<CasWriteOutcome> r = write("a.txt", "x", std::nullopt, ops);
  EXPECT_EQ(r.error().code, "temporary_file_collision");
  EXPECT_EQ(r.error().message, "Unable to allocate a unique temporary file name.");
  // Exactly eight opens: there is no ninth try, and on this path the fault layer counts no open
  // besides those for the temporary file.
  EXPECT_EQ(ops.count(FsCall::kOpen), 8);

  // Seven taken names still leave the eighth and last try, which succeeds.
  FaultInjectingFsOps seventh;
  seventh.fail_range(FsCall::kOpen, 1, 7, EEXIST);
  EXPECT_TRUE(write("a.txt", "x", std::nullopt, seventh).ok());

  // Only a taken name is worth another try. The injected EACCES hits the first open alone, so a
  // retry would succeed; getting an error back proves that there was none.
  FaultInjectingFsOps denied;
  denied.fail_at(FsCall::kOpen, 1, EACCES);
  EXPECT_EQ(write("b.txt", "x", std::nullopt, denied)
                .error()
                .message.rfind("Unable to create capability-contained temporary file: ", 0),
            0u);
}

// One injected failure (or race) on the replacement path, and what the
// workspace must hold afterwards.
struct ReplaceCase {
  // Becomes the test's name through the generator lambda, so it has to be unique within its suite
  // and made of letters, digits and underscores.
  std::string label;
  // Each entry is the kind of call, its ordinal among calls of that kind counted from 1, and the
  // errno it fails with. A failed call takes up an ordinal too: to fail a publish and the restore
  // after it, the table lists renames 2 and 3.
  std::vector<std::tuple<FsCall, int, int>> failures;
  // The append runs before the named call, so it lands after the step preceding that call. A race
  // on fsync 4 of a.txt, for example, changes the new file once it is published but before it is
  // verified.
  std::optional<std::tuple<FsCall, int, std::string>> race;  // before call: append to a name
  // Empty when the write must succeed; details and recovered are then not compared with a reply.
  std::string code;
  Json details;                          // expected details; "recoveryName" is checked by prefix
  std::optional<std::string> at_name;    // content under a.txt (nullopt: absent)
  // Absent also means that no private name may remain; present means that exactly one does.
  std::optional<std::string> recovered;  // content under details.recoveryName
  // False: the filesystem refuses the exchange, so the old file goes to its
  // tombstone before the new one is published.
  bool by_exchange = false;
};

// Takes the case by value, so a table entry can stay a plain brace list without its last member,
// and the shared kCleanupAndRemovalFail can be flagged for one table while the other uses it
// unflagged.
ReplaceCase by_exchange(ReplaceCase c) {
  c.by_exchange = true;
  return c;
}

// One body run over two tables: the exchange order, and the order that moves the old file to its
// tombstone first.
class CasReplaceFaultTest : public CasWriteTest,
                            public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(CasReplaceFaultTest, EndsInTheStateTheReplyDescribes) {
  const ReplaceCase& c = GetParam();
  tree_.file("a.txt", "old");
  FaultInjectingFsOps ops;
  // EINVAL is how Linux reports a rename flag that the file system does not support, so the write
  // falls back to the tombstone order. Another error, such as EIO in "exchange_fails", is a real
  // failure and must not lead to the fallback.
  if (!c.by_exchange) ops.fail_at(FsCall::kExchange, 1, EINVAL);
  for (const auto& [call, nth, error] : c.failures) ops.fail_at(call, nth, error);
  if (c.race) {
    const auto& [call, nth, target] = *c.race;
    // A private name contains a uuid and is unknown until the write has created the file, so a
    // target starting with ".zarim-" is taken as a prefix and looked up when the callback fires.
    // Appending "+" turns "new" into "new+", whose digest the tables expect as actualSha256.
    ops.before(call, nth, [this, target] {
      scribble(target.rfind(".zarim-", 0) == 0 ? private_name_with(target) : target, "+");
    });
  }
  Result<CasWriteOutcome> r = write("a.txt", "new", sha256_hex("old"), ops);
  // Prints the sequence of calls when a check fails, which is the quickest way to see which step
  // an ordinal hit.
  SCOPED_TRACE(::testing::PrintToString(ops.log()));

  if (c.code.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().code << " " << details_text(r.error());
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    Json details = r.error().details.value_or(Json());
    std::string recovery;
    if (details.is_object() && details.contains("recoveryName")) {
      // The real name is kept for reading the file below, then replaced with a fixed word, because
      // its random part could not be matched by the table.
      recovery = details["recoveryName"];
      EXPECT_EQ(recovery.rfind(".zarim-cas-", 0), 0u) << recovery;
      details["recoveryName"] = "tombstone";
    }
    // Only private names are masked. "a.txt" stays as it is, so the expected details still show
    // the direction of the failed rename: "X" to "a.txt" for an exchange or a publish, "a.txt" to
    // "X" for the move to the tombstone.
    for (const char* member : {"sourceName", "destinationName"}) {
      if (details.is_object() && details.contains(member) &&
          details[member].get<std::string>().rfind(".zarim-", 0) == 0) {
        details[member] = "X";
      }
    }
    EXPECT_EQ(details, c.details);
    if (c.recovered) {
      EXPECT_EQ(tree_.read(recovery), *c.recovered);
    }
  }
  if (c.at_name) {
    EXPECT_EQ(tree_.read("a.txt"), *c.at_name);
  } else {
    EXPECT_FALSE(tree_.exists("a.txt"));
  }
  // Nothing else is left: at most the named tombstone.
  EXPECT_EQ(private_names().size(), c.recovered ? 1u : 0u) << ::testing::PrintToString(names_in());
}

// Details expected for a plain EIO. Errors that map to a more specific kind, such as ENOSPC to
// "StorageFull", are written out in their entries.
const Json kKind = Json({{"kind", "Uncategorized"}});
// Has to stand above kCleanupAndRemovalFail, which copies it during static initialization; within
// one source file that runs in order of definition.
const std::string kNew = "new";

std::string sha(std::string_view text) { return sha256_hex(text); }

// Both orders end the same way when the tombstone and then the new file
// cannot be deleted.
const ReplaceCase kCleanupAndRemovalFail{"cleanup_and_removal_fail",
                                         {{FsCall::kUnlink, 1, EIO}, {FsCall::kUnlink, 2, EIO}},
                                         {},
                                         "cas_cleanup_recovery_required",
                                         Json({{"cleanupCode", "file_delete_failed"},
                                               {"removeNewCode", "file_delete_failed"},
                                               {"restoreOldCode", "cas_new_version_cleanup_failed"},
                                               {"recoveryName", "tombstone"}}),
                                         kNew,
                                         "old"};

// Steps of the exchange: calls 1 and 2 of fsync flush the temporary file, 3
// the exchange, 4 the old file's move to its tombstone; the tombstone's
// deletion renames (2) and unlinks (1) it.
INSTANTIATE_TEST_SUITE_P(
    Exchange, CasReplaceFaultTest,
    ::testing::Values(
        by_exchange({"succeeds", {}, {}, "", {}, kNew, {}}),
        by_exchange({"unsupported_falls_back", {{FsCall::kExchange, 1, ENOSYS}}, {}, "", {}, kNew, {}}),
        by_exchange({"exchange_fails",
                     {{FsCall::kExchange, 1, EIO}},
                     {},
                     "atomic_commit_failed",
                     kKind,
                     "old",
                     {}}),
        by_exchange({"exchange_flush_fails",
                     {{FsCall::kFsync, 3, EIO}},
                     {},
                     "namespace_sync_failed",
                     Json::parse(R"({"rolledBack":true,"restoreError":null,"rollbackSyncCode":null,
                                     "sourceName":"X","destinationName":"a.txt","causeCode":"io_error"})"),
                     "old",
                     {}}),
        by_exchange({"old_changed_before_the_exchange",
                     {},
                     {{FsCall::kFsync, 2, "a.txt"}},
                     "file_changed",
                     Json({{"actualSha256", sha("old+")}}),
                     "old+",
                     {}}),
        by_exchange({"temp_changed_before_the_exchange",
                     {},
                     {{FsCall::kFsync, 2, ".zarim-write-"}},
                     "temporary_file_changed",
                     Json({{"actualSha256", sha("new+")}}),
                     "old",
                     {}}),
        // The old file stays under the temporary name and is deleted from there.
        by_exchange({"tombstone_move_fails", {{FsCall::kRename, 1, EIO}}, {}, "", {}, kNew, {}}),
        by_exchange({"old_changed_after_the_exchange",
                     {},
                     {{FsCall::kExchange, 1, "a.txt"}},
                     "cas_cleanup_failed_rolled_back",
                     Json({{"cleanupCode", "file_changed"}}),
                     "old+",
                     {}}),
        by_exchange({"published_changed",
                     {},
                     {{FsCall::kFsync, 4, "a.txt"}},
                     "post_commit_verification_failed",
                     Json({{"rolledBack", true}, {"causeDetails", {{"actualSha256", sha("new+")}}}}),
                     "old",
                     {}}),
        by_exchange(kCleanupAndRemovalFail)),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return info.param.label; });

// In this order fsync 1 and 2 flush the temporary file, 3 the move to the tombstone, 4 the
// publish. Rename 1 sets the old file aside and rename 2 publishes, unless a check in between
// fails: then rename 2 is already the restore, as in "temp_changed_and_restore_fails". After a
// failed publish the restore is rename 3, after a failed verification rename 4 (3 removes the new
// file), and after a failed cleanup rename 6.
INSTANTIATE_TEST_SUITE_P(
    Replacement, CasReplaceFaultTest,
    ::testing::Values(
        ReplaceCase{"tombstone_rename_fails",
                    {{FsCall::kRename, 1, EIO}},
                    {},
                    "atomic_commit_failed",
                    kKind,
                    "old",
                    {}},
        ReplaceCase{"tombstone_flush_fails",
                    {{FsCall::kFsync, 3, EIO}},
                    {},
                    "namespace_sync_failed",
                    Json::parse(R"({"rolledBack":true,"restoreError":null,"rollbackSyncCode":null,
                                    "sourceName":"a.txt","destinationName":"X","causeCode":"io_error"})"),
                    "old",
                    {}},
        ReplaceCase{"old_changed_after_tombstone",
                    {},
                    {{FsCall::kFsync, 3, ".zarim-cas-"}},
                    "file_changed",
                    Json({{"actualSha256", sha("old+")}}),
                    "old+",
                    {}},
        ReplaceCase{"old_changed_and_restore_fails",
                    {{FsCall::kRename, 2, EIO}},
                    {{FsCall::kFsync, 3, ".zarim-cas-"}},
                    "cas_validation_and_restore_failed",
                    Json({{"validationCode", "file_changed"},
                          {"restoreCode", "atomic_commit_failed"},
                          {"recoveryName", "tombstone"}}),
                    {},
                    "old+"},
        ReplaceCase{"temp_changed",
                    {},
                    {{FsCall::kRename, 1, ".zarim-write-"}},
                    "temporary_file_changed",
                    Json({{"actualSha256", sha("new+")}}),
                    "old",
                    {}},
        ReplaceCase{"temp_changed_and_restore_fails",
                    {{FsCall::kRename, 2, EIO}},
                    {{FsCall::kRename, 1, ".zarim-write-"}},
                    "temp_validation_and_restore_failed",
                    Json({{"validationCode", "temporary_file_changed"},
                          {"restoreCode", "atomic_commit_failed"},
                          {"recoveryName", "tombstone"}}),
                    {},
                    "old"},
        ReplaceCase{"commit_fails",
                    {{FsCall::kRename, 2, EIO}},
                    {},
                    "atomic_commit_failed",
                    kKind,
                    "old",
                    {}},
        ReplaceCase{"commit_and_restore_fail",
                    {{FsCall::kRename, 2, EIO}, {FsCall::kRename, 3, EIO}},
                    {},
                    "cas_commit_and_restore_failed",
                    Json({{"commitCode", "atomic_commit_failed"},
                          {"restoreCode", "atomic_commit_failed"},
                          {"recoveryName", "tombstone"}}),
                    {},
                    "old"},
        ReplaceCase{"commit_flush_fails",
                    {{FsCall::kFsync, 4, EIO}},
                    {},
                    "namespace_sync_failed",
                    Json::parse(R"({"rolledBack":true,"restoreError":null,"rollbackSyncCode":null,
                                    "sourceName":"X","destinationName":"a.txt","causeCode":"io_error"})"),
                    "old",
                    {}},
        ReplaceCase{"published_changed",
                    {},
                    {{FsCall::kFsync, 4, "a.txt"}},
                    "post_commit_verification_failed",
                    Json({{"rolledBack", true}, {"causeDetails", {{"actualSha256", sha("new+")}}}}),
                    "old",
                    {}},
        ReplaceCase{"published_changed_restore_fails",
                    {{FsCall::kRename, 4, EIO}},
                    {{FsCall::kFsync, 4, "a.txt"}},
                    "post_commit_recovery_required",
                    Json({{"validationCode", "post_commit_verification_failed"},
                          {"removeNewCode", nullptr},
                          {"restoreOldCode", "atomic_commit_failed"},
                          {"recoveryName", "tombstone"}}),
                    {},
                    "old"},
        ReplaceCase{"published_changed_removal_fails",
                    {{FsCall::kRename, 3, EIO}},
                    {{FsCall::kFsync, 4, "a.txt"}},
                    "post_commit_recovery_required",
                    Json({{"validationCode", "post_commit_verification_failed"},
                          {"removeNewCode", "atomic_commit_failed"},
                          {"restoreOldCode", "cas_new_version_cleanup_failed"},
                          {"recoveryName", "tombstone"}}),
                    "new+",
                    "old"},
        ReplaceCase{"cleanup_fails",
                    {{FsCall::kUnlink, 1, EIO}},
                    {},
                    "cas_cleanup_failed_rolled_back",
                    Json({{"cleanupCode", "file_delete_failed"}}),
                    "old",
                    {}},
        ReplaceCase{"cleanup_old_changed",
                    {},
                    {{FsCall::kFsync, 4, ".zarim-cas-"}},
                    "cas_cleanup_failed_rolled_back",
                    Json({{"cleanupCode", "file_changed"}}),
                    "old+",
                    {}},
        kCleanupAndRemovalFail,
        ReplaceCase{"cleanup_and_restore_fail",
                    {{FsCall::kUnlink, 1, EIO}, {FsCall::kRename, 6, EIO}},
                    {},
                    "cas_cleanup_recovery_required",
                    Json({{"cleanupCode", "file_delete_failed"},
                          {"removeNewCode", nullptr},
                          {"restoreOldCode", "atomic_commit_failed"},
                          {"recoveryName", "tombstone"}}),
                    {},
                    "old"},
        // The tombstone is unlinked; only the flush after it is unconfirmed.
        // Undoing now would delete the only version left: the write stands.
        ReplaceCase{
            "tombstone_gone_flush_unconfirmed", {{FsCall::kFsync, 6, EIO}}, {}, "", {}, kNew, {}},
        ReplaceCase{"write_fails",
                    {{FsCall::kWrite, 1, ENOSPC}},
                    {},
                    "io_error",
                    Json({{"kind", "StorageFull"}}),
                    "old",
                    {}},
        ReplaceCase{
            "temp_flush_fails", {{FsCall::kFsync, 1, EIO}}, {}, "io_error", kKind, "old", {}},
        ReplaceCase{"fchmod_fails",
                    {{FsCall::kFchmod, 1, EPERM}},
                    {},
                    "io_error",
                    Json({{"kind", "PermissionDenied"}}),
                    "old",
                    {}},
        ReplaceCase{
            "mode_flush_fails", {{FsCall::kFsync, 2, EIO}}, {}, "io_error", kKind, "old", {}}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return info.param.label; });

// The two rename records name the private temporary or tombstone name; the
// table writes "X" for it.
TEST_F(CasWriteTest, RenameRecordsNameThePrivateNames) {
  tree_.file("a.txt", "old");
  FaultInjectingFsOps ops;
  ops.fail_at(FsCall::kExchange, 1, EINVAL);
  // The third flush follows the old file's move to its tombstone, so the record's destination is
  // the tombstone name. The table test masks that name and could not tell it from the temporary
  // one.
  ops.fail_at(FsCall::kFsync, 3, EIO);
  Result<CasWriteOutcome> r = write("a.txt", "new", sha256_hex("old"), ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().details->at("destinationName").get<std::string>().rfind(".zarim-cas-", 0),
            0u);
}

TEST_F(CasWriteTest, ErrorContextsOfTheCommonStart) {
  // A call to fail and the words its message must begin with.
  struct Case {
    FsCall call;
    int nth;
    std::string context;
  };
  // These steps come before either order touches a.txt, so no exchange has to be refused here. The
  // two flushes differ by ordinal alone: the first follows the content, the second the copied
  // mode.
  for (const Case& c :
       std::vector<Case>{{FsCall::kWrite, 1, "Unable to write temporary file: "},
                         {FsCall::kFsync, 1, "Unable to flush temporary file: "},
                         {FsCall::kFchmod, 1, "Unable to preserve file permissions: "},
                         {FsCall::kFsync, 2, "Unable to flush preserved file permissions: "},
                         {FsCall::kFstat, 1, "Unable to inspect current file permissions: "}}) {
    tree_.file("a.txt", "old");
    FaultInjectingFsOps ops;
    ops.fail_at(c.call, c.nth, EIO);
    Result<CasWriteOutcome> r = write("a.txt", "new", sha256_hex("old"), ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(c.context, 0), 0u) << r.error().message;
    // After each failure the old file is the sole name left: the temporary file was removed even
    // though its own write or flush had failed.
    EXPECT_EQ(names_in(), std::vector<std::string>{"a.txt"});
  }
}

TEST_F(CasWriteTest, InterruptedWritesAndFlushesAreRetried) {
  tree_.file("a.txt", "old");
  FaultInjectingFsOps ops;
  // Each kind of call has its own counter, so both faults fire in one run. Just the first call of
  // each is interrupted; its repetition is the second and goes through.
  ops.fail_at(FsCall::kWrite, 1, EINTR);
  ops.fail_at(FsCall::kFsync, 1, EINTR);
  ASSERT_TRUE(write("a.txt", "new", sha256_hex("old"), ops).ok());
  EXPECT_EQ(tree_.read("a.txt"), "new");
}

// The name's object is swapped for another one just before the step that
// moves it: the step is undone and both stay where the swap put them.
TEST_F(CasWriteTest, ObjectSwappedBeforeItIsMovedIsPutBack) {
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "tombstone order");
    // Removes what the previous round left, namely the impostor and aside.txt, so the second round
    // starts from an empty directory.
    for (const std::string& name : names_in()) tree_.remove(name);
    tree_.file("a.txt", "old");
    FaultInjectingFsOps ops;
    if (!exchange) ops.fail_at(FsCall::kExchange, 1, EINVAL);
    // The callback hits the first call that moves a.txt: the exchange itself, or rename 1 once the
    // exchange has been refused. By then nothing stands between the swap and the move.
    ops.before(exchange ? FsCall::kExchange : FsCall::kRename, 1,
               [&] { tree_.rename("a.txt", "aside.txt").file("a.txt", "impostor"); });
    Result<CasWriteOutcome> r = write("a.txt", "new", sha256_hex("old"), ops);
    ASSERT_FALSE(r.ok());
    // The step has already moved the impostor when its identity is compared, hence a post-commit
    // code together with rolledBack. The old file was never moved by the write, so it stays under
    // aside.txt.
    EXPECT_EQ(r.error().code, "post_commit_identity_changed");
    EXPECT_EQ(r.error().details->at("rolledBack"), true);
    EXPECT_EQ(tree_.read("a.txt"), "impostor");
    EXPECT_EQ(tree_.read("aside.txt"), "old");
    EXPECT_TRUE(private_names().empty());
  }
}

// The process is killed just before each file-system call of an overwrite in
// turn, until one run completes. Where the filesystem exchanges names, the
// name holds the old or the new content after every kill; with the exchange
// refused, a kill between moving the old file aside and publishing the new
// one leaves the name empty, and the old content waits under its tombstone.
TEST_F(CasWriteTest, KilledAtEveryStepOfAnOverwrite) {
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "tombstone order");
    int empty_name_kills = 0;
    // Has no upper bound because the number of calls need not be known: the first step beyond the
    // last call kills nothing, and that completed run ends the loop.
    for (int step = 1;; ++step) {
      SCOPED_TRACE(step);
      // A killed run cannot remove its private files. Left in place, an earlier tombstone could be
      // found below and mistaken for the one of this run.
      for (const std::string& name : private_names()) tree_.remove(name);
      tree_.file("a.txt", "old");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child works on its own copy of the fixture, the counter and the fault layer; just the
      // directory is shared with the parent. It leaves through _exit, so neither the test
      // framework's teardown nor exit handlers run a second time.
      if (child == 0) {
        FaultInjectingFsOps ops;
        if (!exchange) ops.fail_at(FsCall::kExchange, 1, EINVAL);
        int calls = 0;
        ops.before_every([&](FsCall) {
          // The signal comes before the call is made: with step 3, two calls have been made and
          // the third has not. SIGKILL cannot be caught, so no destructor or rollback gets to run.
          if (++calls == step) ::raise(SIGKILL);
        });
        ::_exit(write("a.txt", "new", sha256_hex("old"), ops).ok() ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (!killed) {
        // A run that was not killed must have succeeded. A failed write exits with 1 and stops the
        // test here, so it cannot pass for the end of the loop.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(tree_.read("a.txt"), "new");
        EXPECT_TRUE(private_names().empty());
        break;
      }
      if (tree_.exists("a.txt")) {
        const std::string content = tree_.read("a.txt");
        // Either version is acceptable after a kill, but whole: a partly written file would show
        // up as some third content.
        EXPECT_TRUE(content == "old" || content == "new") << content;
        continue;
      }
      // The exchange round needs a test directory whose file system can exchange names. Elsewhere
      // the write falls back by itself and a kill can leave the name empty, which this line
      // reports.
      EXPECT_FALSE(exchange) << "the name was left empty";
      ++empty_name_kills;
      const std::string tombstone = private_name_with(".zarim-cas-");
      ASSERT_FALSE(tombstone.empty()) << ::testing::PrintToString(names_in());
      EXPECT_EQ(tree_.read(tombstone), "old");
    }
    if (!exchange) {
      // Proves that the loop really hit the gap between the two renames; otherwise the tombstone
      // checks above would have passed without ever running.
      EXPECT_GT(empty_name_kills, 0);
    }
  }
}

TEST_F(CasWriteTest, WorkspaceClosedDuringTheCommitIsRefused) {
  tree_.file("a.txt", "old");
  FaultInjectingFsOps ops;
  // The second flush comes after the temporary file has been written and before anything moves.
  // The write must therefore look at the flag again at that late point; a check at the start alone
  // would let it commit.
  ops.before(FsCall::kFsync, 2, [&] { session_.active->store(false); });
  Result<CasWriteOutcome> r = write("a.txt", "new", sha256_hex("old"), ops);
  EXPECT_EQ(r.error().code, "workspace_not_open");
  // The refusal takes the finished temporary file away as well.
  EXPECT_EQ(names_in(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(tree_.read("a.txt"), "old");
}

TEST_F(CasWriteTest, CreationPathFaults) {
  {  // Another process creates the name before the publish: never overwritten.
    FaultInjectingFsOps ops;
    // A creation copies no mode, so it has fewer calls than a replacement: fsync 1 flushes the
    // temporary file, rename 1 publishes it, and fsync 2 follows the publish.
    ops.before(FsCall::kRename, 1, [&] { tree_.file("n.txt", "racer"); });
    Result<CasWriteOutcome> r = write("n.txt", "new", std::nullopt, ops);
    EXPECT_EQ(r.error().code, "destination_exists");
    EXPECT_EQ(tree_.read("n.txt"), "racer");
    EXPECT_TRUE(private_names().empty());
    // The next block creates the same name and needs it to be free.
    tree_.remove("n.txt");
  }
  {  // The published file changes before it is verified: removed again.
    FaultInjectingFsOps ops;
    // By the second flush the file already has its public name, so the change hits the published
    // file and the verification that follows finds "new+".
    ops.before(FsCall::kFsync, 2, [&] { scribble("n.txt", "+"); });
    Result<CasWriteOutcome> r = write("n.txt", "new", std::nullopt, ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "post_commit_verification_failed");
    EXPECT_EQ(r.error().message, "The published file changed immediately after creation.");
    EXPECT_EQ(r.error().details,
              Json({{"rolledBack", true}, {"causeDetails", {{"actualSha256", sha("new+")}}}}));
    EXPECT_TRUE(names_in().empty());
  }
  {  // ... and cannot be removed: it stays, unverified, and the reply says so.
    FaultInjectingFsOps ops;
    ops.before(FsCall::kFsync, 2, [&] { scribble("n.txt", "+"); });
    // Rename 1 was the publish; rename 2 is the first step of removing the new file. Its failure
    // leaves the file where it is.
    ops.fail_at(FsCall::kRename, 2, EIO);
    Result<CasWriteOutcome> r = write("n.txt", "new", std::nullopt, ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "post_commit_recovery_required");
    EXPECT_EQ(r.error().message,
              "The created file failed verification and could not be removed automatically.");
    // There is no recoveryName, because a creation has no old version to keep.
    EXPECT_EQ(r.error().details, Json({{"validationCode", "post_commit_verification_failed"},
                                       {"removeNewCode", "atomic_commit_failed"}}));
    EXPECT_EQ(names_in(), std::vector<std::string>{"n.txt"});
    EXPECT_EQ(tree_.read("n.txt"), "new+");
    tree_.remove("n.txt");
  }
  {  // The temporary file changes before the publish.
    FaultInjectingFsOps ops;
    // Before the first flush the content is written but not yet checked, so the digest check ahead
    // of the publish catches the addition and n.txt never appears.
    ops.before(FsCall::kFsync, 1, [&] { scribble(private_name_with(".zarim-write-"), "+"); });
    Result<CasWriteOutcome> r = write("n.txt", "new", std::nullopt, ops);
    EXPECT_EQ(r.error().code, "temporary_file_changed");
    EXPECT_EQ(r.error().message, "The temporary file changed before it could be published.");
    EXPECT_TRUE(names_in().empty());
  }
}

TEST_F(CasWriteTest, ForeignObjectUnderTheTemporaryNameIsNotRemoved) {
  // A failed publish rolled back onto the temporary name finds another object
  // there; only our own temporary file would be unlinked by name.
  tree_.file("a.txt", "old");
  FaultInjectingFsOps ops;
  ops.fail_at(FsCall::kRename, 1, EIO);
  // The callback runs first, then the same call fails. Our file is moved to ours.tmp, which lies
  // outside the private names, so the lookup below can find nothing but the foreign file.
  ops.before(FsCall::kRename, 1, [&] {
    const std::string temp = private_name_with(".zarim-write-");
    tree_.rename(temp, "ours.tmp").file(temp, "foreign");
  });
  Result<CasWriteOutcome> r = write("n.txt", "new", std::nullopt, ops);
  EXPECT_EQ(r.error().code, "atomic_commit_failed");
  const std::vector<std::string> left = private_names();
  // Removing the temporary file by its bare name would delete the foreign one, and this count
  // would be 0.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(tree_.read(left[0]), "foreign");
}

TEST(PermissionModeText, NamesEachMode) {
  EXPECT_EQ(permission_mode_text(PermissionMode::kReview), "review");
  EXPECT_EQ(permission_mode_text(PermissionMode::kAsk), "ask");
  EXPECT_EQ(permission_mode_text(PermissionMode::kTrusted), "trusted");
  EXPECT_EQ(permission_mode_text(PermissionMode::kFull), "full");
}

// A file system that takes no rename flags: every move is a hard link and an
// unlink. Calls of a replacement: the old file's move to its tombstone (link
// 1, unlink 1), the publish (link 2, unlink 2), the tombstone's isolation
// and deletion (link 3, unlinks 3 and 4). A creation publishes by link 1.
// `changed`: whether the calls show the workspace may have changed.
struct NoFlagsCase {
  std::string label;
  // False stands for a creation: a.txt does not exist beforehand and no expected digest is sent.
  bool replacing;
  std::vector<std::tuple<FsCall, int, int>> failures;
  std::string code;  // "" for success
  std::optional<std::string> at_name;
  std::optional<std::string> recovered;  // under details.recoveryName
  // Judged by the calls, not by the result: "old_name_stays" ends with the old content in place
  // but still counts as changed, because a link was made and taken away.
  bool changed;
};
// Shows the label in test output instead of a dump of the struct's bytes. GoogleTest finds it by
// argument-dependent lookup, so it must stay in the namespace of NoFlagsCase.
void PrintTo(const NoFlagsCase& c, std::ostream* os) { *os << c.label; }

class CasNoRenameFlagsTest : public CasWriteTest, public ::testing::WithParamInterface<NoFlagsCase> {};

TEST_P(CasNoRenameFlagsTest, PublishesAndSetsAsideWithoutOverwriting) {
  const NoFlagsCase& c = GetParam();
  if (c.replacing) tree_.file("a.txt", "old").chmod("a.txt", 0640);
  FaultInjectingFsOps faults;
  // Refuses every flagged move a case makes, those of the rollback included. The range must stay
  // longer than that number, or a later move would reach the real rename.
  faults.fail_range(FsCall::kRename, 1, 16, EINVAL);
  faults.fail_range(FsCall::kExchange, 1, 16, EINVAL);
  for (const auto& [call, nth, error] : c.failures) faults.fail_at(call, nth, error);
  // Wraps the fault layer, so the watcher also sees how the injected failures end. A refused first
  // link is thus no change, and may_have_changed stays false.
  ChangeWatchingFsOps ops(faults);
  Result<CasWriteOutcome> r =
      write("a.txt", "new", c.replacing ? std::optional<std::string>(sha256_hex("old")) : std::nullopt, ops);
  SCOPED_TRACE(::testing::PrintToString(faults.log()));
  if (c.code.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().code << " " << details_text(r.error());
    EXPECT_EQ(r->result_identity, identity("a.txt"));
    if (c.replacing) {
      // Publishing through a hard link keeps the inode of the temporary file, and with it the
      // copied mode.
      EXPECT_EQ(mode_of("a.txt"), 0640u);
    }
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code) << details_text(r.error());
    if (c.recovered) {
      EXPECT_EQ(tree_.read(r.error().details->at("recoveryName").get<std::string>()), *c.recovered);
    }
  }
  if (c.at_name) {
    EXPECT_EQ(tree_.read("a.txt"), *c.at_name);
  } else {
    EXPECT_FALSE(tree_.exists("a.txt"));
  }
  EXPECT_EQ(private_names().size(), c.recovered ? 1u : 0u) << ::testing::PrintToString(names_in());
  EXPECT_EQ(ops.may_have_changed(), c.changed);
  for (const std::string& line : faults.log()) {
    // Each rename must have been tried in its non-replacing form. A fallback to a plain rename
    // would overwrite a file that had just taken the name, and that call would be logged without
    // the word.
    if (line.rfind("rename ", 0) == 0) {
      EXPECT_NE(line.find(" noreplace"), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    NoRenameFlags, CasNoRenameFlagsTest,
    ::testing::Values(
        NoFlagsCase{"creates", false, {}, "", "new", {}, true},
        NoFlagsCase{"replaces", true, {}, "", "new", {}, true},
        // No second name either: refused before anything changed.
        NoFlagsCase{"creation_without_links", false, {{FsCall::kLink, 1, EPERM}}, "atomic_commit_failed", {}, {},
                    false},
        NoFlagsCase{"replacement_without_links", true, {{FsCall::kLink, 1, EPERM}}, "atomic_commit_failed", "old",
                    {}, false},
        // The old name cannot be unlinked: the tombstone's link is taken away.
        NoFlagsCase{"old_name_stays", true, {{FsCall::kUnlink, 1, EIO}}, "atomic_commit_failed", "old", {}, true},
        // The publish fails; the old file goes back by the same steps.
        NoFlagsCase{"publish_fails_and_is_restored", true, {{FsCall::kLink, 2, EIO}}, "atomic_commit_failed", "old",
                    {}, true},
        NoFlagsCase{"publish_and_restore_fail", true, {{FsCall::kLink, 2, EIO}, {FsCall::kLink, 3, EIO}},
                    "cas_commit_and_restore_failed", {}, "old", true},
        // The temporary name cannot be unlinked after the publish's link:
        // that link is taken away and the old file restored.
        NoFlagsCase{"temporary_name_stays", true, {{FsCall::kUnlink, 2, EIO}}, "atomic_commit_failed", "old", {},
                    true}),
    [](const ::testing::TestParamInfo<NoFlagsCase>& info) { return info.param.label; });

TEST_F(CasWriteTest, AWriterThatTakesTheNameBetweenTheStepsIsNeverOverwritten) {
  tree_.file("a.txt", "old");
  FaultInjectingFsOps ops;
  ops.fail_range(FsCall::kRename, 1, 16, EINVAL);
  ops.fail_range(FsCall::kExchange, 1, 16, EINVAL);
  // Between the old file's move to its tombstone and the publish.
  ops.before(FsCall::kLink, 2, [this] { tree_.file("a.txt", "theirs"); });
  Result<CasWriteOutcome> r = write("a.txt", "new", sha256_hex("old"), ops);
  ASSERT_FALSE(r.ok());
  // A hard link fails when its new name exists, so the publish is refused, and the restore is
  // refused for the same reason. The other writer's file keeps the name, and the old content is
  // reported under its tombstone.
  EXPECT_EQ(r.error().code, "cas_commit_and_restore_failed");
  EXPECT_EQ(r.error().details->at("commitCode"), "destination_exists");
  EXPECT_EQ(r.error().details->at("restoreCode"), "destination_exists");
  EXPECT_EQ(tree_.read("a.txt"), "theirs");
  EXPECT_EQ(tree_.read(r.error().details->at("recoveryName").get<std::string>()), "old");
  // The one private name is that tombstone; the unpublished temporary file has been removed.
  EXPECT_EQ(private_names().size(), 1u) << ::testing::PrintToString(names_in());
}

}  // namespace
}  // namespace zarim::testing
