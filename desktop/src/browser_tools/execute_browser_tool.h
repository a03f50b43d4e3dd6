#pragma once
// execute_browser_tool: runs one of the seven browser tools for the remote
// service and returns its output with a signed attestation. A mutation runs
// only when the caller names the digest of the preview the user saw, the user
// allows it in the native dialog, and the preview recomputed after the dialog
// is still the same; a mutation declined in the page or in the dialog is
// attested as declined and nothing reaches the runner.
//
// Order: the workspace; a decline of a read-only tool is refused; the receipt
// store must be ready and "serverChallenge", "requestId" and "callId" well
// formed before anything runs or is declined (a failure reported after the
// action took effect would invite the service to run it again); then preview,
// digest, dialog, preview again, execution, screenshot binding, attestation.

#include <optional>
#include <string>

#include "desktop/src/api/call.h"
#include "desktop/src/browser_tools/browser_session_port.h"
#include "desktop/src/browser_tools/result_attestation.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"

namespace zarim {

struct ExecuteBrowserToolRequest {
  std::string workspace_id;
  std::string server_challenge;
  std::string request_id;
  std::string call_id;
  std::string tool_name;
  Json arguments;
  std::optional<std::string> expected_action_sha256;
  bool user_declined = false;
};

std::optional<ExecuteBrowserToolRequest> decode_execute_browser_tool_request(const Json& value, std::string& reason);

// What a tool's execution produced: the result's output, and for a verified
// screenshot its facts and bytes.
struct BrowserToolOutcome {
  std::optional<std::string> session_id;  // for the attestation
  std::string output;
  std::optional<ScreenshotAttestationFacts> screenshot;
  std::optional<std::vector<std::uint8_t>> screenshot_png;
};

// The screenshot checks: image bytes with a "screenshot_metadata" result and
// only then, their length and SHA-256 those of the metadata; else
// "browser_screenshot_binding_invalid". The facts of a verified screenshot.
Result<std::optional<ScreenshotAttestationFacts>> bind_screenshot(
    const browser_link::BrowserSafeResult& result, const std::optional<std::vector<std::uint8_t>>& image);

// Runs the tool through the session registry without preview or dialog (the
// caller has done those) and binds a screenshot.
Result<BrowserToolOutcome> run_browser_tool(const AppState& state, BrowserSessionPort& sessions,
                                            const WorkspaceSession& workspace, const ExecuteBrowserToolRequest& request);

// The whole command body. Blocks while the dialog is open and while the
// session answers: a blocking worker only. `started`, when given, receives
// the id of the session a browser_start opened and answers with: the one
// thing its answer alone tells the page. A start whose answer fails after
// the session opened ends the session.
Result<Json> execute_browser_tool(const AppHandle& app, BrowserSessionPort& sessions,
                                  const ExecuteBrowserToolRequest& request,
                                  std::optional<std::string>* started = nullptr);

}  // namespace zarim
