// The terminal commands through the IPC driver: reply shapes, audits, the
// refusals of bad input, and that a closed or revoked terminal leaves no
// process behind.

#include <signal.h>

#include <fstream>
#include <regex>

#include "desktop/src/lib/testing/proc_files.h"
#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim {
namespace {

using testing::eventually;
using testing::Reply;
using testing::WorkspaceCommandsTest;

// Each test starts with one workspace open, whose id the request builders put in by default.
// Requests go through call(), so decoding and auditing are tested along with the terminals.
class TerminalCommandsTest : public WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    workspace_ = pick(folder("project"))["id"].get<std::string>();
  }
  void TearDown() override {
    // Ends shells that a test left open, such as the one in the workspace mismatch test. It has to
    // precede the base teardown, because call() relies on the base fixture.
    call("revoke_local_authorities", Json::object());
    WorkspaceCommandsTest::TearDown();
  }

  Json open_request(const std::string& id, Json extra = Json::object()) {
    Json r{{"workspaceId", workspace_}, {"sessionId", id}, {"shell", "bash"}, {"cols", 80}, {"rows", 24}};
    // extra replaces as well as adds: {"cols", 19} overrides 80 and leaves the rest valid, so a
    // refusal can be put down to one field.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
  Json session(const std::string& id, Json extra = Json::object()) {
    Json r{{"workspaceId", workspace_}, {"sessionId", id}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
  // Polls without a cursor each time, so out holds the output from the start and the needle cannot
  // be split between two reads. On timeout the last output is returned without the needle, so the
  // caller has to check.
  std::string output_until(const std::string& id, const std::string& needle) {
    std::string out;
    eventually([&] {
      Reply r = call("terminal_session_status", session(id));
      out = r.ok ? r.value["output"].get<std::string>() : "";
      return out.find(needle) != std::string::npos;
    });
    return out;
  }
  // Starts a background sleep in the terminal and returns its pid.
  pid_t start_background_sleep(const std::string& id) {
    // $! is the pid of the job just put in the background. The terminal also echoes the typed
    // line, which holds $! and no digits, so the pattern below matches only what echo printed.
    Reply w = call("write_terminal_session", session(id, {{"data", "sleep 1000 & echo \"job=$!=\"\n"}}));
    EXPECT_TRUE(w.ok) << w.line;
    // The typed line has a quote after its last =, so this needle waits for the printed line,
    // whose newline the terminal turns into \r\n.
    std::string out = output_until(id, "=\r\n");
    std::smatch m;
    // -1 means no pid was found. Callers must check for it before gone(), which would find no
    // /proc/-1 and report success.
    return std::regex_search(out, m, std::regex("job=([0-9]+)=")) ? std::stoi(m[1].str()) : -1;
  }
  static bool gone(pid_t pid) {
    // No stat text means the process has left /proc. A state of Z after the command name, as in
    // "1234 (sleep) Z", means it has ended and only waits to be reaped, which counts too.
    return eventually([pid] {
      const std::string text = zarim::testing::proc_text("/proc/" + std::to_string(pid) + "/stat");
      return text.empty() || text.find(") Z") != std::string::npos;
    });
  }

  std::string workspace_;
};

TEST_F(TerminalCommandsTest, OpenWriteResizeStatusAndCloseReplyAndAudit) {
  // The padded id shows both treatments: the reply and the details carry it trimmed, the audit's
  // resource as it was sent.
  Reply opened = call("open_terminal_session", open_request(" term-0001 "));
  ASSERT_TRUE(opened.ok) << opened.line;
  const Json& data = opened.value["data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "workspaceId", "shell", "startedAt", "active", "exitCode",
                                            "output", "cursor", "outputTruncated"}));
  EXPECT_EQ(data["sessionId"], "term-0001");
  EXPECT_EQ(data["workspaceId"], workspace_);
  EXPECT_EQ(data["active"], true);
  EXPECT_TRUE(data["exitCode"].is_null());
  const Json& audit = opened.value["audit"];
  EXPECT_EQ(audit["action"], "open_terminal_session");
  EXPECT_EQ(audit["workspaceId"], workspace_);
  EXPECT_EQ(audit["resource"], " term-0001 ");
  EXPECT_EQ(json_dump(audit["details"]), R"({"sessionId":"term-0001","shell":"bash","cols":80,"rows":24})");

  // The shell computes 42, so finding typed-42 proves the command ran: the echoed input only holds
  // typed-$((6*7)). exit 3 then gives the exit code a value other than 0 to look for.
  const std::string typed = "echo typed-$((6*7)); exit 3\n";
  Reply written = call("write_terminal_session", session("term-0001", {{"data", typed}}));
  ASSERT_TRUE(written.ok) << written.line;
  EXPECT_EQ(written.value["data"], true);
  EXPECT_EQ(json_dump(written.value["audit"]["details"]),
            R"({"sessionId":"term-0001","inputBytes":)" + std::to_string(typed.size()) + "}");
  EXPECT_EQ(written.line.find("typed-"), std::string::npos);  // audited by size only
  EXPECT_NE(output_until("term-0001", "typed-42").find("typed-42"), std::string::npos);

  // After the exit: the code, a refused write, a working resize.
  ASSERT_TRUE(eventually([&] { return call("terminal_session_status", session("term-0001")).value["exitCode"] == 3; }));
  // Far past the end of this short stream, so the cursor is pulled back to the end and there is
  // nothing to return.
  Reply status = call("terminal_session_status", session("term-0001", {{"cursor", 1'000'000}}));
  ASSERT_TRUE(status.ok);
  EXPECT_FALSE(status.value.contains("data"));
  EXPECT_EQ(status.value["active"], false);
  EXPECT_EQ(status.value["output"], "");
  EXPECT_LT(status.value["cursor"].get<std::uint64_t>(), 1'000'000u);
  EXPECT_EQ(call("write_terminal_session", session("term-0001", {{"data", "ls\n"}})).value["code"],
            "terminal_session_closed");
  Reply resized = call("resize_terminal_session", session("term-0001", {{"cols", 120}, {"rows", 40}}));
  ASSERT_TRUE(resized.ok) << resized.line;
  EXPECT_EQ(json_dump(resized.value["audit"]["details"]), R"({"sessionId":"term-0001","cols":120,"rows":40})");

  Reply closed = call("close_terminal_session", session("term-0001"));
  ASSERT_TRUE(closed.ok);
  EXPECT_EQ(closed.value["data"], true);
  EXPECT_EQ(json_dump(closed.value["audit"]["details"]), R"({"sessionId":"term-0001","closed":true})");
  Reply again = call("close_terminal_session", session("term-0001"));
  EXPECT_EQ(again.value["data"], false);
  EXPECT_EQ(again.value["audit"]["details"]["closed"], false);
}

TEST_F(TerminalCommandsTest, BadInputIsRefusedWithItsCodeAndStartsNothing) {
  struct Case {
    const char* command;
    Json request;
    const char* code;
  };
  // Each request has one wrong field. powershell is a known shell name, so it passes decoding and
  // is refused, with an audit, when the session is opened; fish further down is unknown and fails
  // in decoding.
  const Case cases[] = {
      {"open_terminal_session", open_request("abcdefg"), "terminal_session_id_invalid"},
      {"open_terminal_session", open_request(std::string(129, 'a')), "terminal_session_id_invalid"},
      {"open_terminal_session", open_request("term/0001"), "terminal_session_id_invalid"},
      {"open_terminal_session", open_request("term-0001", {{"cols", 19}}), "terminal_size_invalid"},
      {"open_terminal_session", open_request("term-0001", {{"rows", 201}}), "terminal_size_invalid"},
      {"open_terminal_session", open_request("term-0001", {{"shell", "powershell"}}), "system_shell_unsupported"},
      {"open_terminal_session", open_request("term-0001", {{"workspaceId", "nope"}}), "workspace_not_open"},
  };
  for (const auto& c : cases) {
    const std::size_t before = audit_count();
    Reply r = call(c.command, c.request);
    ASSERT_FALSE(r.ok) << r.line;
    EXPECT_EQ(r.value["code"], c.code) << json_dump(c.request);
    ASSERT_EQ(audit_count(), before + 1);
    EXPECT_EQ(last_audit().details, (Json{{"code", c.code}}));
  }
  EXPECT_EQ(state().terminals->entries.size(), 0u);

  ASSERT_TRUE(call("open_terminal_session", open_request("term-0001")).ok);
  // 16,385 bytes is one more than the size accepted below. The explicit length 5 keeps the NUL, at
  // which the string constructor would otherwise stop.
  const std::pair<std::string, const char*> inputs[] = {
      {"", "terminal_input_invalid"},
      {std::string(16'385, 'x'), "terminal_input_invalid"},
      {std::string("echo\0", 5), "terminal_input_invalid"},
  };
  for (const auto& [data, code] : inputs) {
    Reply r = call("write_terminal_session", session("term-0001", {{"data", data}}));
    EXPECT_EQ(r.value["code"], code) << data.size();
  }
  // 1 + 16,383 = 16,384 bytes are accepted. The # makes the filler a comment to the shell.
  Reply full = call("write_terminal_session", session("term-0001", {{"data", "#" + std::string(16'383, 'x')}}));
  ASSERT_TRUE(full.ok) << full.line.substr(0, 300);
  EXPECT_EQ(full.value["audit"]["details"]["inputBytes"], 16384);

  // Refused while decoding: never audited.
  const std::size_t before = audit_count();
  EXPECT_FALSE(call("open_terminal_session", open_request("term-0002", {{"cols", 70000}})).ok);
  EXPECT_FALSE(call("terminal_session_status", session("term-0001", {{"cursor", nullptr}})).ok);
  EXPECT_FALSE(call("open_terminal_session", open_request("term-0002", {{"shell", "fish"}})).ok);
  EXPECT_EQ(audit_count(), before);
}

TEST_F(TerminalCommandsTest, AnotherWorkspacesSessionIsRefusedAndKeepsRunning) {
  ASSERT_TRUE(call("open_terminal_session", open_request("term-0001")).ok);
  const std::string other = pick(folder("other"))["id"].get<std::string>();
  Json foreign{{"workspaceId", other}, {"sessionId", "term-0001"}};
  // Both workspaces are open, so the refusal comes from the session belonging to the first one and
  // not from the workspace check.
  EXPECT_EQ(call("terminal_session_status", foreign).value["code"], "terminal_workspace_mismatch");
  EXPECT_EQ(call("close_terminal_session", foreign).value["code"], "terminal_workspace_mismatch");
  EXPECT_EQ(call("terminal_session_status", session("term-0001")).value["active"], true);
}

TEST_F(TerminalCommandsTest, ABackgroundJobEndsWithItsTerminalOnCloseAndOnRevocation) {
  ASSERT_TRUE(call("open_terminal_session", open_request("term-0001")).ok);
  // The sleep is a background child of the shell, so its end shows that the whole job tree is
  // stopped and not just the shell.
  const pid_t first = start_background_sleep("term-0001");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(call("close_terminal_session", session("term-0001")).ok);
  EXPECT_TRUE(gone(first));

  ASSERT_TRUE(call("open_terminal_session", open_request("term-0002")).ok);
  const pid_t second = start_background_sleep("term-0002");
  ASSERT_GT(second, 0);
  Reply revoked = call("revoke_local_authorities", Json::object());
  ASSERT_TRUE(revoked.ok) << revoked.line;
  // term-0001 was closed above and is no longer counted.
  EXPECT_EQ(revoked.value["data"]["stoppedTerminalSessions"], 1);
  EXPECT_TRUE(gone(second));
}

}  // namespace
}  // namespace zarim
