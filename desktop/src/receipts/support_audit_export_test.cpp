/*
 * Tests the export in two parts: the document text compared byte for byte, and the file writer run
 * against a temporary folder. The writer gets its folder from scripted dialogs and its errors from
 * an FsOps that fails chosen calls by their position, so the tests depend on the order in which
 * the writer opens, writes and flushes. The file name is tested separately under a changed time
 * zone. Each fixture test starts from an empty folder, which lets it count files to show what was
 * left behind.
 */
#include "desktop/src/receipts/support_audit_export.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "platform/dialogs/scripted_dialogs.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// Milliseconds since the Unix epoch, so the expected timestamps can be worked out exactly.
SystemTime at_millis(std::int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

// An event with fixed values and no resource, so the expected text has no resource member. The
// empty object in the details shows how a nested empty value is printed.
AuditEvent sample_event() {
  AuditEvent e;
  e.id = "0b7f3c1e-5d2a-4b7c-9e1f-2a3b4c5d6e7f";
  e.timestamp = "2025-06-01T12:00:00.000Z";
  e.action = "read_workspace_file";
  e.workspace_id = "hmac-sha256:" + std::string(64, 'a');
  e.outcome = "success";
  e.duration_ms = 4;
  e.details = Json{{"bytes", 12}, {"empty", Json::object()}};
  e.durable = true;
  return e;
}

// Compares whole strings, so a change in member order, indentation or the final newline fails
// here.
TEST(SupportAuditDocument, IsPrettyPrintedInItsMemberOrder) {
  // The last three digits, 123, are the milliseconds that must appear in generatedAt.
  auto empty = support_audit_document({}, at_millis(1'748'779'200'123));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty,
            "{\n  \"schemaVersion\": 1,\n  \"product\": \"zarim Code\",\n"
            "  \"generatedAt\": \"2025-06-01T12:00:00.123Z\",\n  \"eventCount\": 0,\n  \"events\": []\n}");

  auto one = support_audit_document({sample_event()}, at_millis(1'748'779'200'000));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one,
            "{\n  \"schemaVersion\": 1,\n  \"product\": \"zarim Code\",\n"
            "  \"generatedAt\": \"2025-06-01T12:00:00.000Z\",\n  \"eventCount\": 1,\n  \"events\": [\n"
            "    {\n      \"id\": \"0b7f3c1e-5d2a-4b7c-9e1f-2a3b4c5d6e7f\",\n"
            "      \"timestamp\": \"2025-06-01T12:00:00.000Z\",\n      \"action\": \"read_workspace_file\",\n"
            "      \"workspaceId\": \"hmac-sha256:" + std::string(64, 'a') + "\",\n"
            "      \"outcome\": \"success\",\n      \"durationMs\": 4,\n      \"details\": {\n"
            "        \"bytes\": 12,\n        \"empty\": {}\n      },\n      \"durable\": true\n    }\n  ]\n}");
}

// One event per refusal, each otherwise the valid sample, so the code returned can be put down to
// the one changed field.
TEST(SupportAuditDocument, RefusesWhatCannotLeave) {
  struct Case {
    const char* name;
    AuditEvent event;
    const char* code;
  };
  AuditEvent secret = sample_event();
  secret.details = Json{{"code", "gh" "p_" + std::string(36, 'Q')}};
  AuditEvent huge = sample_event();
  // The resource alone is as long as the bound, so the quotes and members around it push the
  // document over.
  huge.resource = std::string(kMaxSupportAuditExportBytes, 'r');
  AuditEvent invalid_utf8 = sample_event();
  // The bytes 0xff and 0xfe cannot occur in UTF-8, which makes the dump throw.
  invalid_utf8.details = Json{{"code", std::string("\xff\xfe")}};
  const Case cases[] = {
      {"token-shaped code", secret, "support_audit_export_sensitive"},
      {"over 4 MiB", huge, "support_audit_export_too_large"},
      {"not UTF-8", invalid_utf8, "support_audit_export_failed"},
  };
  for (const auto& c : cases) {
    auto document = support_audit_document({c.event}, at_millis(0));
    ASSERT_FALSE(document.ok()) << c.name;
    EXPECT_EQ(document.error().code, c.code) << c.name;
    // The error carries no details, so the content that was refused does not travel with it.
    EXPECT_FALSE(document.error().details.has_value()) << c.name;
  }
}

TEST(SupportAuditFileName, IsUtcWhateverTheLocalZone) {
  const char* previous = getenv("TZ");
  std::string saved = previous ? previous : "";
  // In POSIX notation the sign is reversed: JST-9 is nine hours ahead of UTC. Local time would be
  // 08:59:58 on the next day, so using it by mistake would change both date and hour.
  setenv("TZ", "JST-9", 1);
  tzset();
  // 2025-06-01T23:59:58Z is already June 2nd in Tokyo.
  const std::string stamp = support_audit_name_timestamp(at_millis(1'748'822'398'999));
  // Restored before the checks so that later tests in this process see the original zone. A
  // variable that was unset is unset again, which is not the same as setting it to an empty
  // string.
  if (previous) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  // The 999 milliseconds are dropped, not rounded up to the next second.
  EXPECT_EQ(stamp, "20250601-235958");
  const std::string name = support_audit_file_name(stamp, "0a1b2c3d");
  EXPECT_EQ(name, "zarim-code-support-audit-20250601-235958-0a1b2c3d.json");
  // The fixed start has 25 characters, the timestamp 15, the dash 1, the suffix 8 and the
  // extension 5, which makes 54.
  EXPECT_EQ(name.size(), 54u);
}

// Each test has its own folder and its own dialog script, and the folder is removed with whatever
// the test left in it.
class SupportAuditFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-audit-export-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Queues one answer and runs the writer once. The count of 3 deliberately differs from the 0 in
  // the text, so the result shows that the count is passed through and not read from the document.
  Result<SupportAuditExportResult> run(std::optional<std::string> pick, FsOps& ops = system_fs_ops()) {
    dialogs_.queue_picker_answer(std::move(pick));
    return write_support_audit_export(dialogs_, "{\n  \"eventCount\": 0\n}", 3, ops);
  }
  // Lists the names in the folder, in no fixed order; the tests rely on it only for one file or
  // none.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  ScriptedDialogProvider dialogs_;
};

TEST_F(SupportAuditFileTest, WritesOneNewFileNamedByTimeAndSuffix) {
  auto result = run(dir_.string());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(result->exported);
  EXPECT_EQ(result->event_count, 3u);
  ASSERT_TRUE(result->file_name);
  EXPECT_TRUE(std::regex_match(*result->file_name,
                               std::regex("zarim-code-support-audit-[0-9]{8}-[0-9]{6}-[0-9a-f]{8}\\.json")))
      << *result->file_name;
  EXPECT_EQ(files(), std::vector<std::string>{*result->file_name});
  std::ifstream in(dir_ / *result->file_name, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"eventCount\": 0\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / *result->file_name).c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 for a moment and put back on the
  // next line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022, for example, 0666 becomes 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  auto shown = dialogs_.take_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(json_dump(shown[0]), R"({"title":"Choose a folder for the redacted zarim Code support audit","kind":"folder"})");
}

// A cancelled picker is a success with nothing exported, while a choice that cannot be used is an
// error whose code and message depend on what is wrong with it.
TEST_F(SupportAuditFileTest, CancelledOrUnusableChoices) {
  auto cancelled = run(std::nullopt);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->exported);
  EXPECT_FALSE(cancelled->file_name);
  // The count is 0 although run passed 3, because nothing was exported.
  EXPECT_EQ(cancelled->event_count, 0u);

  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  std::ofstream(dir_ / "plain.txt") << "x";
  struct Case {
    std::string pick;
    const char* code;
    const char* message;
  };
  // A missing folder is unavailable, whereas a link or a plain file exists but is not accepted as
  // a directory. The link is refused even though its target is a directory.
  const Case cases[] = {
      {"smb://host/share", "support_audit_folder_invalid",
       "The native folder picker did not return a local filesystem path."},
      {(dir_ / "missing").string(), "support_audit_folder_unavailable",
       "The selected support export folder is unavailable."},
      {(dir_ / "link").string(), "support_audit_folder_invalid",
       "The selected support export destination is not a local directory."},
      {(dir_ / "plain.txt").string(), "support_audit_folder_invalid",
       "The selected support export destination is not a local directory."},
  };
  for (const auto& c : cases) {
    auto r = run(c.pick);
    ASSERT_FALSE(r.ok()) << c.pick;
    EXPECT_EQ(r.error().code, c.code) << c.pick;
    EXPECT_EQ(r.error().message, c.message) << c.pick;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "real"));
}

TEST_F(SupportAuditFileTest, ExistingNamesAreRetriedEightTimes) {
  // The first open is the folder's; the names' creations follow.
  FaultInjectingFsOps seven;
  // The arguments are the first failing call and how many fail. Opens 2 to 8 are the first seven
  // names, so the eighth name, the ninth open, succeeds.
  seven.fail_range(FsCall::kOpen, 2, 7, EEXIST);
  auto eighth = run(dir_.string(), seven);
  ASSERT_TRUE(eighth.ok()) << eighth.error().message;
  EXPECT_EQ(seven.count(FsCall::kOpen), 9);
  EXPECT_EQ(files().size(), 1u);
  // Removed so that the empty-folder check after the next run is not disturbed by this file.
  fs::remove(dir_ / *eighth->file_name);

  FaultInjectingFsOps eight;
  // All eight names now fail, and the count of 9 below, one folder and eight names, shows that
  // there is no ninth attempt.
  eight.fail_range(FsCall::kOpen, 2, 8, EEXIST);
  auto conflict = run(dir_.string(), eight);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().code, "support_audit_export_conflict");
  EXPECT_EQ(conflict.error().message, "A unique support audit export file could not be created.");
  EXPECT_EQ(eight.count(FsCall::kOpen), 9);
  EXPECT_TRUE(files().empty());

  // Any other refusal is not retried.
  FaultInjectingFsOps denied;
  // The second open is the first name's creation. The total stays at 2 because only EEXIST leads
  // to another name.
  denied.fail_at(FsCall::kOpen, 2, EACCES);
  auto refused = run(dir_.string(), denied);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "support_audit_export_failed");
  EXPECT_EQ(refused.error().message, "The redacted support audit file could not be created.");
  EXPECT_EQ(denied.count(FsCall::kOpen), 2);
}

// Fails the first write in one round and the first flush in the other. In the second round the
// whole text had been written, yet the file still has to go because it was not flushed.
TEST_F(SupportAuditFileTest, APartlyWrittenFileIsRemoved) {
  for (FsCall call : {FsCall::kWrite, FsCall::kFsync}) {
    FaultInjectingFsOps ops;
    ops.fail_at(call, 1, EIO);
    auto r = run(dir_.string(), ops);
    ASSERT_FALSE(r.ok()) << fs_call_name(call);
    EXPECT_EQ(r.error().code, "support_audit_export_failed");
    EXPECT_EQ(r.error().message, "The redacted support audit file could not be written completely.");
    EXPECT_TRUE(files().empty()) << fs_call_name(call);
  }
}

}  // namespace
}  // namespace zarim
