/*
 * Holds at most one webview session and runs the host's page work on it. start gets the page
 * script from the PageOperations, fills the session settings from the host's state and keeps the
 * session only if it came up. capture, screenshot and act pass that session's view to the same
 * operations, and answer kInvalidTransition while there is none. teardown gives the session away,
 * after which start may run again.
 */
#include "native/zarim-browser-runner/src/webview/webview_page.h"

namespace zarim::browser_runner {

WebviewPage::WebviewPage(GtkWindow* window, std::unique_ptr<PageOperations> operations,
                         std::chrono::milliseconds first_page_wait)
    : window_(window), operations_(std::move(operations)), first_page_wait_(first_page_wait) {}

// The view and the proxy go before the window they belong to.
WebviewPage::~WebviewPage() { session_.reset(); }

BrowserErrorCode WebviewPage::start(RunnerHostState& host, const HostOrigins& origins, std::uint16_t viewport_width,
                                    std::uint16_t viewport_height) {
  // A second start is refused before anything is touched, so the running view stays as it is. A
  // failed start leaves session_ empty and may be repeated.
  if (session_ || !operations_) return BrowserErrorCode::kInvalidTransition;
  auto script = operations_->page_script(origins, host.boundary_name);
  if (const auto* code = std::get_if<BrowserErrorCode>(&script)) return *code;

  WebviewSessionSettings settings;
  settings.window = window_;
  settings.origins = origins;
  settings.viewport_width = viewport_width;
  settings.viewport_height = viewport_height;
  settings.page_script = std::move(std::get<std::string>(script));
  settings.origin_process_group = static_cast<pid_t>(host.origin_pgid);
  settings.origin_owned = host.origin_owned;
  // The flags are shared pointers: the view's handlers write the same atomics that the host reads.
  settings.flags = PageFlags{host.navigation_flag, host.page_ready};
  settings.first_page_wait = first_page_wait_;
  auto started = start_webview_session(settings);
  if (const auto* code = std::get_if<BrowserErrorCode>(&started)) return *code;
  session_ = std::move(std::get<std::unique_ptr<WebviewSession>>(started));
  return BrowserErrorCode::kOk;
}

void WebviewPage::teardown(RunnerHostState& host) {
  // The move leaves session_ null, so has_webview turns false at once. Without a session the call
  // still clears page-ready and hides the window.
  teardown_webview_session(window_, PageFlags{host.navigation_flag, host.page_ready}, std::move(session_));
}

std::variant<PageCapture, BrowserErrorCode> WebviewPage::capture(RunnerHostState& host,
                                                                 const std::string& snapshot_id) {
  if (!session_) return BrowserErrorCode::kInvalidTransition;
  // operations_ needs no check here: a session exists only after start has found it non-null.
  return operations_->capture(session_->view(), host, snapshot_id);
}

std::variant<ScreenshotTransfer, BrowserErrorCode> WebviewPage::screenshot(RunnerHostState& host,
                                                                           const std::string& transfer_id) {
  if (!session_) return BrowserErrorCode::kInvalidTransition;
  return operations_->screenshot(session_->view(), host, transfer_id);
}

BrowserErrorCode WebviewPage::act(RunnerHostState& host, const std::string& snapshot_id, const std::string& node_id,
                                  const ActionTarget& target, std::uint64_t navigation_generation,
                                  std::uint64_t action_sequence, const std::optional<std::string>& fill_value) {
  if (!session_) return BrowserErrorCode::kInvalidTransition;
  return operations_->act(session_->view(), host, snapshot_id, node_id, target, navigation_generation,
                          action_sequence, fill_value);
}

}  // namespace zarim::browser_runner
