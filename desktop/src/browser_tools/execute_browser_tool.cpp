/*
 * Takes one browser tool call from decoded JSON to an attested reply. execute_browser_tool gates
 * the call and, for a mutation, has a preview approved; run_browser_tool then turns the tool name
 * and arguments into a session start or a session command, and bind_screenshot ties an image to
 * its metadata. A decline bypasses run_browser_tool: declined_session checks the arguments, and
 * the same attestation function signs a fixed output. Failures travel as Result errors through the
 * macros, so a step runs only if those before it succeeded. The shared state is in the session
 * port, the open workspaces and the receipt store.
 */
#include "desktop/src/browser_tools/execute_browser_tool.h"

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/browser_tools/approval_preview.h"
#include "desktop/src/browser_tools/browser_approval_dialog.h"
#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/browser_tools/browser_tool_errors.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/browser_tools/tool_arguments.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/state/workspace_registry.h"
#include "native/browser_link/contract_validation.h"
#include "native/browser_link/text_checks.h"

namespace zarim {

namespace {

using browser_link::BrowserCommand;
using browser_link::BrowserErrorCode;

// Both the early id check and the final attestation build their input here, so they see the same
// values. These are matched by position and five of the six are strings, so an order mistake need
// not fail to compile.
BrowserAttestationRequest attestation_request(const ExecuteBrowserToolRequest& request) {
  return {request.server_challenge, request.request_id, request.call_id,
          request.workspace_id,     request.tool_name,  request.arguments};
}

// Whatever the parser objects to, the caller gets the one kRequestInvalid error.
Result<browser_link::LoopbackOrigin> tool_origin(std::string_view text) {
  auto origin = browser_link::parse_loopback_origin(text);
  if (!origin) return browser_error_to_app_error(BrowserErrorCode::kRequestInvalid);
  return std::move(*origin);
}

Result<BrowserSessionReply> send_to_session(BrowserSessionPort& sessions, std::string_view workspace_id,
                                            std::string_view session_id, BrowserCommand command) {
  // The port answers with either an error code or a reply. The std::get below relies on the code
  // having been ruled out first, since it throws on the wrong alternative.
  auto reply = sessions.send_request(workspace_id, session_id, std::move(command));
  if (const auto* code = std::get_if<BrowserErrorCode>(&reply)) return browser_error_to_app_error(*code);
  return std::move(std::get<BrowserSessionReply>(reply));
}

// The session id a declined mutation is attested with, checked as far as it
// can be without running anything.
Result<std::optional<std::string>> declined_session(const ExecuteBrowserToolRequest& request) {
  const auto& tool = request.tool_name;
  if (tool == kBrowserStartTool) {
    ZARIM_ASSIGN_OR_RETURN(auto args, parse_start_arguments(request.arguments));
    ZARIM_TRY(tool_origin(args.origin));
    // Only the form of the run id is checked. Unlike run_browser_tool, this path does not look the
    // run up, so a start can be declined after its process has gone.
    if (!is_tool_run_id(args.managed_run_id) || !is_tool_viewport(args.viewport_width, args.viewport_height)) {
      return browser_approval_unavailable_error();
    }
    // A declined start opened no session. The empty optional is a success value that says so, not
    // an error.
    return std::optional<std::string>();
  }
  std::string session_id;
  if (tool == kBrowserClickTool || tool == kBrowserFillTool) {
    // This command is never sent. It is built so that a declined click or fill passes through
    // validate_browser_command before it is attested.
    BrowserCommand command;
    if (tool == kBrowserClickTool) {
      ZARIM_ASSIGN_OR_RETURN(auto args, parse_interaction_arguments(request.arguments));
      command = browser_link::ClickCommand{args.snapshot_id, args.node_id};
      session_id = std::move(args.session_id);
    } else {
      ZARIM_ASSIGN_OR_RETURN(auto args, parse_fill_arguments(request.arguments));
      command = browser_link::FillCommand{args.snapshot_id, args.node_id, std::move(args.value)};
      session_id = std::move(args.session_id);
    }
    if (browser_link::validate_browser_command(command) != BrowserErrorCode::kOk) {
      return browser_operation_failed_error();
    }
  } else if (tool == kBrowserStopTool) {
    ZARIM_ASSIGN_OR_RETURN(auto args, parse_session_arguments(request.arguments));
    session_id = std::move(args.session_id);
  } else {
    // Read-only tools are turned away earlier, in execute_browser_tool. A new mutation needs a
    // branch here as well as in run_browser_tool, or declining it ends in this error.
    return browser_decline_invalid_error();
  }
  if (!is_tool_session_id(session_id)) return browser_approval_unavailable_error();
  return std::optional<std::string>(std::move(session_id));
}

// Serves both the decline made in the page and the one made in the dialog. Arguments are checked
// first, so a malformed request gets an error and no attestation.
Result<Json> decline(const AppHandle& app, const ExecuteBrowserToolRequest& request) {
  ZARIM_ASSIGN_OR_RETURN(auto session_id, declined_session(request));
  ZARIM_ASSIGN_OR_RETURN(auto attestation, attest_browser_result(app.state.receipt_store, attestation_request(request),
                                                                 session_id, std::string(kDeclinedBrowserOutput),
                                                                 std::nullopt));
  return execute_browser_tool_reply(attestation, std::nullopt);
}

}  // namespace

// No read is checked on its own: the decoder goes to finished() at the end, which yields the
// request or nullopt.
std::optional<ExecuteBrowserToolRequest> decode_execute_browser_tool_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "ExecuteBrowserToolRequest",
                  {"workspaceId", "serverChallenge", "requestId", "callId", "toolName", "arguments",
                   "expectedActionSha256", "userDeclined"});
  ExecuteBrowserToolRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.server_challenge = d.required_string("serverChallenge");
  r.request_id = d.required_string("requestId");
  r.call_id = d.required_string("callId");
  r.tool_name = d.required_string("toolName");
  r.arguments = d.required_value("arguments");
  // Optional because read-only tools run without it; for a mutation execute_browser_tool checks it
  // against a fresh preview.
  r.expected_action_sha256 = d.optional_string("expectedActionSha256");
  // An absent flag counts as not declined, so a mutation still goes through preview and dialog.
  r.user_declined = d.optional_bool("userDeclined").value_or(false);
  return finished(d, std::move(r), reason);
}

Result<std::optional<ScreenshotAttestationFacts>> bind_screenshot(
    const browser_link::BrowserSafeResult& result, const std::optional<std::vector<std::uint8_t>>& image) {
  const auto* shot = std::get_if<browser_link::ScreenshotMetadataResult>(&result);
  // Fails when just one of the two is there. With neither, the usual case for the other tools, the
  // next line returns an empty optional as success.
  if ((shot != nullptr) != image.has_value()) return browser_screenshot_binding_invalid_error();
  if (shot == nullptr) return std::optional<ScreenshotAttestationFacts>();
  const auto& metadata = shot->metadata;
  // Comparing lengths first saves hashing: with a byte_length of 2048 and an image of 2047 bytes,
  // the call ends here.
  if (image->size() != metadata.byte_length) return browser_screenshot_binding_invalid_error();
  const Sha256Digest digest = sha256(std::span<const std::uint8_t>(*image));
  // This form of std::equal takes its length from the first range, so content_sha256 must hold at
  // least as many bytes as Sha256Digest.
  if (!std::equal(digest.begin(), digest.end(), metadata.content_sha256.begin())) {
    return browser_screenshot_binding_invalid_error();
  }
  ScreenshotAttestationFacts facts;
  facts.content_sha256 = hex_encode(metadata.content_sha256);
  facts.width = metadata.width;
  facts.height = metadata.height;
  facts.byte_length = metadata.byte_length;
  return std::optional<ScreenshotAttestationFacts>(std::move(facts));
}

Result<BrowserToolOutcome> run_browser_tool(const AppState& state, BrowserSessionPort& sessions,
                                            const WorkspaceSession& workspace,
                                            const ExecuteBrowserToolRequest& request) {
  const auto& tool = request.tool_name;
  BrowserToolOutcome outcome;
  // Starting value only. The command branches replace the whole reply; the start branch sets just
  // the result, so its screenshot stays empty, as bind_screenshot requires for a result without
  // metadata.
  BrowserSessionReply reply{browser_link::OperationFailedResult{}, std::nullopt};
  if (tool == kBrowserStartTool) {
    ZARIM_ASSIGN_OR_RETURN(auto args, parse_start_arguments(request.arguments));
    ZARIM_ASSIGN_OR_RETURN(auto origin, tool_origin(args.origin));
    // The id must belong to a known managed run, because the session is started against that run's
    // process. Without one the call ends before a session exists.
    const auto run = find_managed_run_any_workspace(*state.managed_commands, args.managed_run_id);
    if (!run) return browser_origin_process_unavailable_error();
    auto started = sessions.start_session(workspace, run->process, origin, args.managed_run_id, args.viewport_width,
                                          args.viewport_height);
    // The full failure goes to the log, while the caller receives only the error mapped from its
    // code.
    if (const auto* failure = std::get_if<BrowserStartFailure>(&started)) {
      log_start_failure(*failure);
      return browser_error_to_app_error(failure->code);
    }
    auto& session = std::get<StartedBrowserSession>(started);
    // Here the id comes from the port's answer, not from the arguments. execute_browser_tool needs
    // it to end the session if attestation fails.
    outcome.session_id = std::move(session.session_id);
    reply.result = browser_link::StartedResult{std::move(session.status)};
  } else if (tool == kBrowserClickTool) {
    ZARIM_ASSIGN_OR_RETURN(auto args, parse_interaction_arguments(request.arguments));
    ZARIM_ASSIGN_OR_RETURN(reply, send_to_session(sessions, request.workspace_id, args.session_id,
                                                  browser_link::ClickCommand{args.snapshot_id, args.node_id}));
    // send_to_session works on a view of this id, so it may be moved out only after that call has
    // returned.
    outcome.session_id = std::move(args.session_id);
  } else if (tool == kBrowserFillTool) {
    ZARIM_ASSIGN_OR_RETURN(auto args, parse_fill_arguments(request.arguments));
    ZARIM_ASSIGN_OR_RETURN(reply, send_to_session(sessions, request.workspace_id, args.session_id,
                                                  browser_link::FillCommand{args.snapshot_id, args.node_id,
                                                                            std::move(args.value)}));
    outcome.session_id = std::move(args.session_id);
  } else if (tool == kBrowserStatusTool || tool == kBrowserSnapshotTool || tool == kBrowserScreenshotTool ||
             tool == kBrowserStopTool) {
    ZARIM_ASSIGN_OR_RETURN(auto args, parse_session_arguments(request.arguments));
    // Status is the default and stands when none of the three tests below matches.
    BrowserCommand command = browser_link::StatusCommand{};
    if (tool == kBrowserSnapshotTool) command = browser_link::SnapshotCommand{};
    if (tool == kBrowserScreenshotTool) command = browser_link::ScreenshotCommand{};
    if (tool == kBrowserStopTool) command = browser_link::StopCommand{};
    ZARIM_ASSIGN_OR_RETURN(reply, send_to_session(sessions, request.workspace_id, args.session_id, std::move(command)));
    outcome.session_id = std::move(args.session_id);
  } else {
    return browser_tool_invalid_error();
  }
  ZARIM_ASSIGN_OR_RETURN(outcome.output, write_tool_output(reply.result));
  ZARIM_ASSIGN_OR_RETURN(outcome.screenshot, bind_screenshot(reply.result, reply.screenshot));
  // The bytes are passed on only once bind_screenshot has returned facts, so an outcome does not
  // carry an image without them.
  if (outcome.screenshot) outcome.screenshot_png = std::move(reply.screenshot);
  return outcome;
}

Result<Json> execute_browser_tool(const AppHandle& app, BrowserSessionPort& sessions,
                                  const ExecuteBrowserToolRequest& request, std::optional<std::string>* started) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceSession workspace, require_open_workspace(*app.state.open_workspaces,
                                                                            request.workspace_id));
  // Selects the approval steps below. A tool that is not a mutation goes straight to
  // run_browser_tool, which refuses names it does not know.
  const bool mutation = is_browser_mutation(request.tool_name);
  if (request.user_declined && !mutation) return browser_decline_invalid_error();
  ZARIM_TRY(ensure_receipt_store(app.state.receipt_store));
  ZARIM_TRY(check_attestation_request_ids(attestation_request(request)));

  if (mutation) {
    // A decline from the page returns before the preview, so it needs no expectedActionSha256.
    if (request.user_declined) return decline(app, request);
    ZARIM_ASSIGN_OR_RETURN(auto shown, inspect_browser_action(app.state, sessions, request.workspace_id,
                                                              request.tool_name, request.arguments));
    // Compares what the page showed with what the action is now. If the page showed digest A and
    // the preview now gives B, the call ends before a dialog opens.
    ZARIM_TRY(check_approval_digest(request.expected_action_sha256, shown.action_sha256));
    // No lock is held while the dialog is open.
    ZARIM_ASSIGN_OR_RETURN(const bool allowed, confirm_browser_action(app, shown));
    if (!allowed) return decline(app, request);
    // The session can change while the user decides. If the user allowed digest A and this second
    // preview gives B, the check below stops the call and nothing is run.
    ZARIM_ASSIGN_OR_RETURN(auto again, inspect_browser_action(app.state, sessions, request.workspace_id,
                                                              request.tool_name, request.arguments));
    ZARIM_TRY(check_approval_digest(shown.action_sha256, again.action_sha256));
  }

  ZARIM_ASSIGN_OR_RETURN(auto outcome, run_browser_tool(app.state, sessions, workspace, request));
  // Holds an id only for a start. The other tools use a session that existed before the call,
  // which must survive a failed attestation.
  const std::optional<std::string> opened =
      request.tool_name == kBrowserStartTool ? std::optional<std::string>(outcome.session_id) : std::nullopt;
  // Kept as a Result instead of using the macro, because a failure has to end a newly started
  // session before the error is returned.
  auto attestation = attest_browser_result(app.state.receipt_store, attestation_request(request), outcome.session_id,
                                           std::move(outcome.output), outcome.screenshot);
  if (!attestation.ok()) {
    // The refusal names no session: one left open would be nobody's.
    if (opened) sessions.end_unanswered_start(*opened);
    return attestation.error();
  }
  // Written only on success, and set to nullopt for tools other than start. After an error the
  // caller's variable keeps its old value.
  if (started) *started = opened;
  return execute_browser_tool_reply(*attestation, outcome.screenshot_png);
}

}  // namespace zarim
