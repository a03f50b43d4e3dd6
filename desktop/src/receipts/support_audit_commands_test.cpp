// list_audit_events and export_support_audit through the IPC driver, with the
// durable audit opening in this test's own keyring.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/src/api/testing/audit_recorder.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// One parsed answer of the driver. The value is the body of either ok or error, depending on the
// flag, and dialogs stays null when the line reports none. The raw line is kept for failure
// messages and for searches over the whole text.
struct Reply {
  bool ok = false;
  Json value;
  Json dialogs;
  std::string line;
};

// Gives each test its own driver, home and destination folder. Members are destroyed in reverse
// order of declaration, so the temporary home and the recorder are still there when the driver
// goes.
class SupportAuditCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto driver = IpcDriver::create();
    ASSERT_TRUE(driver.ok()) << driver.error().message;
    driver_ = std::move(driver).value();
    // Attached before any command runs, so the counts and last events the tests read start from an
    // empty audit.
    audit_.attach(*state().audit_buffer);
    char pattern[] = "/tmp/zarim-audit-folder-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The driver is shut down explicitly before the folder it may have written to is deleted.
    driver_.reset();
    fs::remove_all(folder_);
  }

  const AppState& state() { return driver_->app().state; }

  // Sends one line and sorts the answer by whether it has an ok member; anything else is read as
  // an error.
  Reply send(const Json& line) {
    Reply reply;
    reply.line = driver_->handle_line(json_dump(line)).value_or("");
    Json parsed = Json::parse(reply.line);
    reply.ok = parsed.contains("ok");
    reply.value = reply.ok ? parsed["ok"] : parsed["error"];
    if (parsed.contains("dialogs")) reply.dialogs = parsed["dialogs"];
    return reply;
  }
  // Wraps the request in the command frame, where the decoder looks for it under args.request.
  Reply call(std::string_view command, const Json& request = Json::object()) {
    return send(Json{{"cmd", std::string(command)}, {"args", Json{{"request", request}}}});
  }
  // Scripts a single picker answer for the next export. An export without a scripted answer
  // behaves as cancelled.
  void pick(const Json& answer) { driver_->handle_line(json_dump(Json{{"script", {{"picker", {answer}}}}})); }

  // The store opens on its own thread after the first audited call.
  void wait_for_durable_store() {
    // Polls up to 2000 times with 5 ms between tries, about ten seconds of waiting. Only the
    // still-initializing error is worth another try; a different error ends the test at once.
    for (int i = 0; i < 2000; ++i) {
      auto store = ensure_receipt_store(state().receipt_store);
      if (store.ok()) return;
      ASSERT_EQ(store.error().code, "operation_receipt_initializing") << store.error().message;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the durable audit did not open";
  }

  // Records an event directly, without a command, so a test can choose the workspace, resource and
  // details that the store has to reduce.
  AuditEvent record(std::string action, std::optional<std::string> workspace, std::optional<std::string> resource,
                    Json details) {
    return record_audit_event(*state().audit_buffer, state().receipt_store,
                              new_audit_event(action, std::move(workspace), std::move(resource), "success", 1,
                                              std::move(details)));
  }

  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared ahead of the driver so that the home is in place before the driver is created in
  // SetUp.
  testing::TemporaryHome home_;
  testing::AuditRecorder audit_;  // outlives the driver
  std::unique_ptr<IpcDriver> driver_;
  fs::path folder_;
};

// Follows one event from each side of the store's opening: the first is kept reduced in the
// buffer, the second goes to the durable audit, and a later listing merges the two.
TEST_F(SupportAuditCommands, EventsBufferedWhileOpeningThenDurableWithKeyedReferences) {
  // The first call starts the store's opening; its own event is buffered.
  Reply first = call("list_audit_events");
  ASSERT_TRUE(first.ok) << first.line;
  EXPECT_EQ(json_dump(first.value["data"]), R"({"events":[]})");
  EXPECT_EQ(first.value["audit"]["durable"], false);
  EXPECT_EQ(json_dump(first.value["audit"]["details"]), R"({"events":0})");

  wait_for_durable_store();
  AuditEvent read = record("read_workspace_file", "ws-1", "src/a.txt", Json{{"bytes", 5}, {"path", "src/a.txt"}});
  EXPECT_TRUE(read.durable);
  // The caller gets its own details back, path included. The reduction applies to the stored copy,
  // which is checked further down.
  EXPECT_EQ(read.details, (Json{{"bytes", 5}, {"path", "src/a.txt"}}));

  Reply listed = call("list_audit_events", Json{{"limit", nullptr}});
  ASSERT_TRUE(listed.ok) << listed.line;
  EXPECT_EQ(listed.value["audit"]["durable"], true);
  // The two are the buffered first call and the durable read. This listing's own event is recorded
  // after its snapshot and is not counted.
  EXPECT_EQ(listed.value["audit"]["details"], (Json{{"events", 2}}));
  const Json& events = listed.value["data"]["events"];
  ASSERT_EQ(events.size(), 2u) << listed.line;
  // The read was recorded after the first call, so the newest-first order puts it at index 0.
  const Json& durable = events[0];
  EXPECT_EQ(durable["id"], read.id);
  EXPECT_EQ(durable["durable"], true);
  for (const char* member : {"workspaceId", "resource"}) {
    const std::string ref = durable[member].get<std::string>();
    EXPECT_EQ(ref.rfind("hmac-sha256:", 0), 0u) << ref;
    // The prefix hmac-sha256: has 12 characters, and a 32-byte digest in hexadecimal has 64.
    EXPECT_EQ(ref.size(), 12u + 64u);
  }
  // The path given in the details is dropped from the stored event, while the byte count stays.
  EXPECT_EQ(json_dump(durable["details"]), R"({"bytes":5})");
  const Json& buffered = events[1];
  EXPECT_EQ(buffered["id"], first.value["audit"]["id"]);
  EXPECT_EQ(buffered["durable"], false);
  // The reduced copy names why the store could not take the event and carries no workspace; its
  // original details, the events count, are replaced.
  EXPECT_FALSE(buffered.contains("workspaceId"));
  EXPECT_EQ(json_dump(buffered["details"]), R"({"auditPersistenceCode":"operation_receipt_initializing"})");
}

TEST_F(SupportAuditCommands, LimitIsClampedAndTheRequestDecodedStrictly) {
  // With 600 events, more than the maximum of 500, a result of 100 or 500 can only come from the
  // limit and not from running out of events.
  for (int i = 0; i < 600; ++i) {
    state().audit_buffer->push(new_audit_event("scan_workspace", std::nullopt, std::nullopt, "success", 0,
                                               Json::object()));
  }
  struct Case {
    Json request;
    std::size_t events;
  };
  // An array is read by position, so [3] means a limit of 3 and an empty array means the default.
  // Zero is raised to 1, 10000 is lowered to 500, and the unknown member beside a limit of 2 is
  // ignored.
  const Case cases[] = {
      {Json::object(), 100},         {Json{{"limit", nullptr}}, 100}, {Json{{"limit", 0}}, 1},
      {Json{{"limit", 10000}}, 500}, {Json{{"limit", 7}}, 7},         {Json::array({3}), 3},
      {Json::array(), 100},          {Json{{"other", "x"}, {"limit", 2}}, 2},
  };
  for (const auto& c : cases) {
    Reply r = call("list_audit_events", c.request);
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_EQ(r.value["data"]["events"].size(), c.events) << json_dump(c.request);
    // The audit reports what was returned, not the limit that was asked for.
    EXPECT_EQ(r.value["audit"]["details"]["events"], c.events);
  }

  // Taken after the accepted calls, each of which added an event, to show that the refused ones
  // add none.
  const std::size_t audited = audit_.size();
  // These lines are sent as raw text because a Json object cannot hold the same key twice, which
  // the first case needs.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"cmd":"list_audit_events","args":{"request":{"limit":1,"limit":2}}})", "duplicate field `limit`"},
      {R"({"cmd":"list_audit_events","args":{"request":[1,2]}})", "invalid length 2"},
      {R"({"cmd":"list_audit_events","args":{"request":{"limit":-1}}})", "invalid value"},
      {R"({"cmd":"list_audit_events","args":{"request":"x"}})", "invalid type"},
      {R"({"cmd":"list_audit_events","args":{}})", "missing required key request"},
  };
  for (const auto& [line, reason] : refused) {
    std::string out = *driver_->handle_line(line);
    EXPECT_NE(out.find(reason), std::string::npos) << out;
    // A request that fails to decode is answered with a plain string, not with the code and
    // message object that a failing command gives.
    EXPECT_EQ(out.rfind("{\"error\":\"invalid args", 0), 0u) << out;
  }
  EXPECT_EQ(audit_.size(), audited);
}

// Exports one buffered and one durable event and checks the reply, the dialog and the file. The
// raw workspace id and path go in through record and must not come out in the text.
TEST_F(SupportAuditCommands, ExportWritesTheMergedViewIntoThePickedFolder) {
  call("list_audit_events");
  wait_for_durable_store();
  record("read_workspace_file", "ws-1", "/home/someone/secret-project/a.txt", Json{{"bytes", 5}});

  pick(folder_.string());
  // The export ignores unknown members, so this request is accepted.
  Reply r = call("export_support_audit", Json{{"ignored", true}});
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_EQ(json_dump(r.dialogs),
            R"([{"title":"Choose a folder for the redacted zarim Code support audit","kind":"folder"}])");
  const Json& data = r.value["data"];
  EXPECT_EQ(data["exported"], true);
  // One is the buffered listing that started the store, the other the durable read.
  EXPECT_EQ(data["eventCount"], 2);
  const std::string name = data["fileName"].get<std::string>();
  EXPECT_EQ(name.find('/'), std::string::npos);
  // The reply gives the bare file name; the chosen folder must not appear anywhere in the line.
  EXPECT_EQ(r.line.find(folder_.string()), std::string::npos);
  EXPECT_EQ(r.value["audit"]["action"], "export_support_audit");
  EXPECT_EQ(json_dump(r.value["audit"]["details"]), R"({"exported":true,"events":2})");

  const std::string text = read(folder_ / name);
  // Parsed from the bytes on disk, so the checks below cover what was written and not only what
  // the reply claims.
  auto document = json_parse_keeping_duplicates(text);
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["schemaVersion"], 1);
  EXPECT_EQ((*document)["product"], "zarim Code");
  EXPECT_EQ((*document)["eventCount"], 2);
  ASSERT_EQ((*document)["events"].size(), 2u);
  EXPECT_EQ((*document)["events"][0]["action"], "read_workspace_file");
  EXPECT_EQ((*document)["events"][1]["action"], "list_audit_events");
  // No raw workspace id or path, and not the export's own event.
  EXPECT_EQ(text.find("ws-1"), std::string::npos);
  EXPECT_EQ(text.find("secret-project"), std::string::npos);
  EXPECT_EQ(text.find(r.value["audit"]["id"].get<std::string>()), std::string::npos);
  // The document ends at its closing brace, without a trailing newline.
  EXPECT_EQ(text.back(), '}');
}

// Covers a cancelled picker, folders that cannot be used and malformed requests. The three folder
// errors are audited with their code only.
TEST_F(SupportAuditCommands, ExportFailurePaths) {
  // Cancelled: a success without a file.
  Reply cancelled = call("export_support_audit", Json::array());
  ASSERT_TRUE(cancelled.ok) << cancelled.line;
  EXPECT_EQ(json_dump(cancelled.value["data"]), R"({"exported":false,"eventCount":0})");
  EXPECT_EQ(json_dump(cancelled.value["audit"]["details"]), R"({"exported":false,"events":0})");
  EXPECT_EQ(cancelled.value["audit"]["outcome"], "success");

  fs::create_directory(folder_ / "real");
  // The link leads to a real directory, so it is refused for being a link and not for what it
  // points to.
  fs::create_directory_symlink(folder_ / "real", folder_ / "link");
  struct Case {
    Json pick;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {(folder_ / "link").string(), "support_audit_folder_invalid",
       "The selected support export destination is not a local directory."},
      {"smb://host/share", "support_audit_folder_invalid",
       "The native folder picker did not return a local filesystem path."},
      {(folder_ / "gone").string(), "support_audit_folder_unavailable",
       "The selected support export folder is unavailable."},
  };
  for (const auto& c : cases) {
    pick(c.pick);
    Reply r = call("export_support_audit");
    ASSERT_FALSE(r.ok) << r.line;
    EXPECT_EQ(json_dump(r.value), json_dump(Json{{"code", c.code}, {"message", c.message}}));
    // The picker was shown once in each case, since the folder is judged only after the choice.
    EXPECT_EQ(r.dialogs.size(), 1u);
    EXPECT_EQ(audit_.last().action, "export_support_audit");
    EXPECT_EQ(audit_.last().outcome, "error");
    // The details hold the code and nothing else, so neither the message nor the chosen path
    // enters the audit.
    EXPECT_EQ(audit_.last().details, (Json{{"code", c.code}}));
  }
  // Nothing was written through the link into its target.
  EXPECT_TRUE(fs::is_empty(folder_ / "real"));

  // The export takes no fields, so one array element is already too many, and a number is no
  // request at all.
  for (const char* line : {R"({"cmd":"export_support_audit","args":{"request":[1]}})",
                           R"({"cmd":"export_support_audit","args":{"request":5}})"}) {
    std::string out = *driver_->handle_line(line);
    EXPECT_EQ(out.rfind("{\"error\":\"invalid args `request` for command `export_support_audit`", 0), 0u) << out;
  }
}

// The details member code is kept when the event is stored, so a token placed there reaches the
// document and only the final scan stops it.
TEST_F(SupportAuditCommands, ASecretShapedCodeStopsTheExportBeforeTheDialog) {
  call("list_audit_events");
  wait_for_durable_store();
  // The adjacent literals join into a four-character prefix, which with 36 letters makes a token
  // of 40 characters.
  AuditEvent leaked = record("git_status", std::nullopt, std::nullopt, Json{{"code", "gh" "p_" + std::string(36, 'Z')}});
  ASSERT_TRUE(leaked.durable);
  const std::size_t audited = audit_.size();
  pick(folder_.string());
  Reply r = call("export_support_audit");
  ASSERT_FALSE(r.ok) << r.line;
  EXPECT_EQ(json_dump(r.value),
            R"({"code":"support_audit_export_sensitive","message":"The support audit failed its final secret scan and was not exported."})");
  // A folder was scripted, yet no dialog appears, because the document is checked before the
  // worker starts.
  EXPECT_TRUE(r.dialogs.is_null());
  // The rejected document leaves the audit as it was, unlike a failure after the dialog.
  EXPECT_EQ(audit_.size(), audited);
  EXPECT_TRUE(fs::is_empty(folder_));
}

}  // namespace
}  // namespace zarim
