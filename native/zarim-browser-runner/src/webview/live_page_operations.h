#pragma once
// The page operations of the real program: the page script with the
// session's origins and boundary name, and the snapshot, action and
// screenshot worked through it on the session's view.

#include "native/zarim-browser-runner/src/webview/webview_page.h"

namespace zarim::browser_runner {

class LivePageOperations : public PageOperations {
 public:
  std::variant<std::string, BrowserErrorCode> page_script(const HostOrigins& origins,
                                                          std::string_view boundary_name) override;
  std::variant<PageCapture, BrowserErrorCode> capture(WebKitWebView* view, RunnerHostState& host,
                                                      const std::string& snapshot_id) override;
  std::variant<ScreenshotTransfer, BrowserErrorCode> screenshot(WebKitWebView* view, RunnerHostState& host,
                                                                const std::string& transfer_id) override;
  BrowserErrorCode act(WebKitWebView* view, RunnerHostState& host, const std::string& snapshot_id,
                       const std::string& node_id, const ActionTarget& target, std::uint64_t navigation_generation,
                       std::uint64_t action_sequence, const std::optional<std::string>& fill_value) override;
};

}  // namespace zarim::browser_runner
