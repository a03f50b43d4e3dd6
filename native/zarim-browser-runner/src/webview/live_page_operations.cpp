/*
 * Joins the host's page operations to the runner functions that do the work. Each method picks
 * what the call needs from its arguments and the session's host state, passes an error code back
 * unchanged, and moves or copies results between the two namespaces' types. The class holds no
 * state of its own. An action refers to a snapshot by id and node, so it depends on an earlier
 * capture.
 */
#include "native/zarim-browser-runner/src/webview/live_page_operations.h"

#include "native/zarim-browser-runner/src/page_script/page_actions.h"
#include "native/zarim-browser-runner/src/page_script/page_script_text.h"
#include "native/zarim-browser-runner/src/screenshot/page_screenshot.h"

namespace zarim::browser_runner {

std::variant<std::string, BrowserErrorCode> LivePageOperations::page_script(const HostOrigins& origins,
                                                                            std::string_view boundary_name) {
  return runner::build_page_script(origins.http, origins.websocket, boundary_name);
}

std::variant<PageCapture, BrowserErrorCode> LivePageOperations::capture(WebKitWebView* view, RunnerHostState& host,
                                                                        const std::string& snapshot_id) {
  // A session without origins is refused before the view is touched; the next statement also reads
  // through host.origins.
  if (!host.origins) return BrowserErrorCode::kInvalidTransition;
  const runner::HostOrigins origins{host.origins->canonical, host.origins->port, host.origins->http,
                                    host.origins->websocket};
  auto captured = runner::capture_page_snapshot(view, host.boundary_name, snapshot_id, origins);
  if (const auto* code = std::get_if<BrowserErrorCode>(&captured)) return *code;
  // A reference into `captured`, so the moves below take its strings instead of copying them;
  // `captured` is not read again.
  auto& snapshot = std::get<runner::ProjectedSnapshot>(captured);
  PageCapture capture;
  capture.projection = std::move(snapshot.projection);
  // Keeps tag, role, name and fillable for each node, the same four fields that act() later hands
  // back to the page call.
  for (auto& [node_id, target] : snapshot.targets) {
    capture.targets.emplace(node_id, ActionTarget{std::move(target.tag), std::move(target.role),
                                                  std::move(target.name), target.fillable});
  }
  return capture;
}

std::variant<ScreenshotTransfer, BrowserErrorCode> LivePageOperations::screenshot(WebKitWebView* view,
                                                                                  RunnerHostState& host,
                                                                                  const std::string& transfer_id) {
  // Needs neither origins nor a boundary name from the host, just the viewport size.
  auto taken = runner::capture_page_screenshot(view, transfer_id, host.viewport_width, host.viewport_height);
  if (const auto* code = std::get_if<BrowserErrorCode>(&taken)) return *code;
  auto& screenshot = std::get<runner::PageScreenshot>(taken);
  // The metadata and the PNG travel together; changing the bytes after this point would leave the
  // metadata describing something else.
  return ScreenshotTransfer{std::move(screenshot.metadata), std::move(screenshot.png)};
}

// The page's act call names the snapshot and node; the host has already
// checked the generation and sequence against the snapshot it holds.
BrowserErrorCode LivePageOperations::act(WebKitWebView* view, RunnerHostState& host, const std::string& snapshot_id,
                                         const std::string& node_id, const ActionTarget& target, std::uint64_t,
                                         std::uint64_t, const std::optional<std::string>& fill_value) {
  // Copied, not moved, because the caller's target is const. An unset fill_value is passed on as
  // it is.
  const runner::ActionTarget page_target{target.tag, target.role, target.name, target.fillable};
  return runner::perform_page_action(view, host.boundary_name, snapshot_id, node_id, page_target, fill_value);
}

}  // namespace zarim::browser_runner
