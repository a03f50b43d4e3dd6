#pragma once
// The runner's page work on its WebKitGTK webview: start and teardown of the
// webview session, and the page's own operations (its script, snapshots,
// screenshots, actions) behind PageOperations, each run on the session's
// view. Main thread only.

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "native/zarim-browser-runner/host/page_work.h"
#include "native/zarim-browser-runner/src/webview/webview_session.h"

namespace zarim::browser_runner {

// What the page work asks of the page itself. The view is the session's; the
// host's page-ready and navigation flags tell whether its page is ready.
class PageOperations {
 public:
  virtual ~PageOperations() = default;
  // The page script for the session, registered at document start in every
  // frame; a code fails the start.
  virtual std::variant<std::string, BrowserErrorCode> page_script(const HostOrigins& origins,
                                                                  std::string_view boundary_name) = 0;
  virtual std::variant<PageCapture, BrowserErrorCode> capture(WebKitWebView* view, RunnerHostState& host,
                                                              const std::string& snapshot_id) = 0;
  virtual std::variant<ScreenshotTransfer, BrowserErrorCode> screenshot(WebKitWebView* view, RunnerHostState& host,
                                                                        const std::string& transfer_id) = 0;
  virtual BrowserErrorCode act(WebKitWebView* view, RunnerHostState& host, const std::string& snapshot_id,
                               const std::string& node_id, const ActionTarget& target,
                               std::uint64_t navigation_generation, std::uint64_t action_sequence,
                               const std::optional<std::string>& fill_value) = 0;
};

class WebviewPage : public PageWork {
 public:
  WebviewPage(GtkWindow* window, std::unique_ptr<PageOperations> operations,
              std::chrono::milliseconds first_page_wait = kFirstPageWait);
  ~WebviewPage() override;

  bool has_webview() const override { return session_ != nullptr; }
  bool has_proxy() const override { return session_ != nullptr; }
  BrowserErrorCode start(RunnerHostState& host, const HostOrigins& origins, std::uint16_t viewport_width,
                         std::uint16_t viewport_height) override;
  void teardown(RunnerHostState& host) override;
  std::variant<PageCapture, BrowserErrorCode> capture(RunnerHostState& host, const std::string& snapshot_id) override;
  std::variant<ScreenshotTransfer, BrowserErrorCode> screenshot(RunnerHostState& host,
                                                                const std::string& transfer_id) override;
  BrowserErrorCode act(RunnerHostState& host, const std::string& snapshot_id, const std::string& node_id,
                       const ActionTarget& target, std::uint64_t navigation_generation, std::uint64_t action_sequence,
                       const std::optional<std::string>& fill_value) override;

  // The session's view, nullptr while there is none.
  WebKitWebView* view() const { return session_ ? session_->view() : nullptr; }
  // The session's proxy port, 0 while there is none.
  std::uint16_t proxy_port() const { return session_ ? session_->proxy_port() : 0; }

 private:
  GtkWindow* window_;
  std::unique_ptr<PageOperations> operations_;
  std::chrono::milliseconds first_page_wait_;
  std::unique_ptr<WebviewSession> session_;
};

}  // namespace zarim::browser_runner
