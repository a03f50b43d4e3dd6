// The browser tool commands: the runner's foundation status, the preview of a
// mutation, and the execution of a tool. Bare replies, not audited.

#include <cstdio>
#include <memory>
#include <string>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/browser/packaged_runner_digest.h"
#include "desktop/src/browser/runner_path.h"
#include "desktop/src/browser/runner_spawn.h"
#include "desktop/src/browser_tools/approval_preview.h"
#include "desktop/src/browser_tools/execute_browser_tool.h"
#include "desktop/src/browser_tools/foundation_status.h"
#include "platform/sandbox/sandbox_launcher.h"
#include "platform/webkit_version/webkit_version.h"

namespace zarim {

namespace {

struct InspectBrowserToolRequest {
  std::string workspace_id;
  std::string tool_name;
  Json arguments;
};

std::optional<InspectBrowserToolRequest> decode_inspect_browser_tool_request(const Json& value,
                                                                            std::string& reason) {
  RecordDecoder d(value, "InspectBrowserToolRequest", {"workspaceId", "toolName", "arguments"});
  InspectBrowserToolRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.tool_name = d.required_string("toolName");
  r.arguments = d.required_value("arguments");
  return finished(d, std::move(r), reason);
}

// The port the platform services carry (tests put a fake there), else the
// application's registry; the handle keeps it alive for the whole call.
std::shared_ptr<BrowserSessionPort> session_port(const AppHandle& app) {
  if (app.platform && app.platform->browser_sessions) return app.platform->browser_sessions;
  if (app.state.browser_sessions) return registry_browser_sessions(app.state.browser_sessions);
  return std::shared_ptr<BrowserSessionPort>(std::shared_ptr<BrowserSessionPort>(), &no_browser_sessions());
}

// Takes no argument: whatever the caller sends is ignored.
void get_browser_runner_foundation_status(Call& call) {
  const auto& launcher = call.app.platform ? call.app.platform->sandbox_launcher : nullptr;
  const auto facts = inspect_runner_foundation(read_webkit_version(), packaged_runner_path(),
                                               packaged_runner_sha256_hex(), configured_runner_signing_key(),
                                               launcher && sandbox_exec_trusted(*launcher));
  // The reply's status code is all the page gets; the exact fault of the
  // runner file (owner, mode, digests) is the log's.
  if (facts.file.fault != RunnerFileFault::kNone) {
    std::fprintf(stderr, "zarim: the isolated browser cannot be offered (%s): %s\n",
                 std::string(runner_foundation_status_code(facts)).c_str(),
                 describe_runner_file_finding(facts.file).c_str());
  }
  call.resolver.resolve(runner_foundation_status_json(facts));
}

void inspect_browser_tool(Call& call) {
  auto request = decode_request<InspectBrowserToolRequest>(call, &decode_inspect_browser_tool_request);
  if (!request) return;
  auto sessions = session_port(call.app);
  auto preview = inspect_browser_action(call.app.state, *sessions, request->workspace_id, request->tool_name,
                                        request->arguments);
  if (!preview.ok()) return call.resolver.reject(preview.error());
  call.resolver.resolve(browser_action_preview_json(*preview));
}

// The body runs on the blocking pool: the thread that delivers calls must stay
// free to show the approval dialog while this call waits for its answer.
void execute_browser_tool_command(Call& call) {
  auto request = decode_request<ExecuteBrowserToolRequest>(call, &decode_execute_browser_tool_request);
  if (!request) return;
  auto sessions = session_port(call.app);
  auto started = std::make_shared<std::optional<std::string>>();
  auto reply = call.app.runtime->run_blocking([app = call.app, sessions, started, request = std::move(*request)] {
    return execute_browser_tool(app, *sessions, request, started.get());
  });
  if (!reply.ok() || !*started) return answer_bare(call, reply);
  // A started session whose answer reaches no page is ended: its id came
  // with the answer alone. Off the thread that finds the answer undelivered
  // (the window's, in the application).
  call.resolver.resolve(reply.value(), [runtime = call.app.runtime, sessions, id = **started] {
    const auto end = [sessions, id] { sessions->end_unanswered_start(id); };
    if (!runtime || !runtime->spawn(end)) end();
  });
}

}  // namespace

void append_browser_tool_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"get_browser_runner_foundation_status", CommandKind::kSync, &get_browser_runner_foundation_status});
  rows.push_back({"inspect_browser_tool", CommandKind::kSync, &inspect_browser_tool});
  rows.push_back({"execute_browser_tool", CommandKind::kAsync, &execute_browser_tool_command});
}

}  // namespace zarim
