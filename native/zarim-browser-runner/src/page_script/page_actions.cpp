/*
 * Drives the page's script API from the host and turns its answers into values or error codes. A
 * capture and an action take the same path: build the call text, evaluate it in the view with a
 * bound on size and time, then parse what comes back. The first step to yield a BrowserErrorCode
 * ends the operation with that code. No state is kept here, so the caller must carry the snapshot
 * id and the targets from a capture to the action that follows it.
 */
#include "native/zarim-browser-runner/src/page_script/page_actions.h"

#include "native/zarim-browser-runner/src/page/page_answers.h"
#include "native/zarim-browser-runner/src/page_script/page_evaluation.h"
#include "native/zarim-browser-runner/src/page_script/page_script_text.h"

namespace zarim::runner {

std::variant<ProjectedSnapshot, BrowserErrorCode> snapshot_from_capture(std::string_view capture_json,
                                                                        std::string_view snapshot_id,
                                                                        const HostOrigins& origins) {
  // This repeats the bound of evaluate_page_script_bounded, because a text can also be handed in
  // directly, as the unit tests do.
  if (capture_json.empty() || capture_json.size() > kLargestScriptResult) return BrowserErrorCode::kFrameTooLarge;
  auto parsed = parse_host_snapshot(capture_json);
  if (const auto* code = std::get_if<BrowserErrorCode>(&parsed)) return *code;
  const auto& capture = std::get<HostSnapshot>(parsed);
  if (capture.nodes.size() > kMostCaptureNodes) return BrowserErrorCode::kFrameTooLarge;
  return project_snapshot(capture.title, capture.url, capture.nodes, snapshot_id, origins,
                          candidate_targets(capture.nodes));
}

std::variant<ProjectedSnapshot, BrowserErrorCode> capture_page_snapshot(WebKitWebView* view,
                                                                        std::string_view boundary_name,
                                                                        std::string_view snapshot_id,
                                                                        const HostOrigins& origins) {
  // The call is built before the view is checked, so ids that cannot be encoded answer
  // kSerializationFailed even without a view. The null check then has to come before the
  // evaluation, which would answer kHostIoFailed instead.
  auto call = build_capture_call(boundary_name, snapshot_id);
  if (const auto* code = std::get_if<BrowserErrorCode>(&call)) return *code;
  if (view == nullptr) return BrowserErrorCode::kInvalidTransition;
  auto text = evaluate_page_script_bounded(view, std::get<std::string>(call));
  if (const auto* code = std::get_if<BrowserErrorCode>(&text)) return *code;
  return snapshot_from_capture(std::get<std::string>(text), snapshot_id, origins);
}

BrowserErrorCode perform_page_action(WebKitWebView* view, std::string_view boundary_name, std::string_view snapshot_id,
                                     std::string_view node_id, const ActionTarget& target,
                                     const std::optional<std::string>& fill_value) {
  // An empty string is still a fill, since only the presence of the optional counts: "" on a
  // button is refused here, while nullopt goes on as a click.
  if (fill_value && !target.fillable) return BrowserErrorCode::kInvalidTransition;
  auto call = build_act_call(boundary_name, snapshot_id, node_id, target, fill_value);
  if (const auto* code = std::get_if<BrowserErrorCode>(&call)) return *code;
  if (view == nullptr) return BrowserErrorCode::kInvalidTransition;
  auto text = evaluate_page_script_bounded(view, std::get<std::string>(call));
  if (const auto* code = std::get_if<BrowserErrorCode>(&text)) return *code;
  auto done = parse_act_result(std::get<std::string>(text));
  if (const auto* code = std::get_if<BrowserErrorCode>(&done)) return *code;
  return std::get<bool>(done) ? BrowserErrorCode::kOk : BrowserErrorCode::kInvalidTransition;
}

}  // namespace zarim::runner
