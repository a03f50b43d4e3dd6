#pragma once
// A page for tests of the host and the serving stage: no webview, answers
// scripted by the test, calls recorded.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "native/zarim-browser-runner/host/page_work.h"

namespace zarim::browser_runner::testing {

struct ScriptedPageScript {
  BrowserErrorCode start_code = BrowserErrorCode::kOk;
  BrowserErrorCode capture_code = BrowserErrorCode::kOk;
  BrowserErrorCode screenshot_code = BrowserErrorCode::kOk;
  BrowserErrorCode act_code = BrowserErrorCode::kOk;
  // The nodes a capture offers: node id -> fillable.
  std::vector<std::pair<std::string, bool>> nodes = {{"node-aaaaaaaaaaaaaaaa", false},
                                                     {"node-bbbbbbbbbbbbbbbb", true}};
  // Runs inside start, as a page load that pumps the main loop would.
  std::function<void()> during_start;
};

struct ScriptedPageLog {
  int starts = 0;
  int teardowns = 0;
  int captures = 0;
  int screenshots = 0;
  std::vector<std::string> actions;  // "click <node>" or "fill <node>=<value>"
};

class ScriptedPage : public PageWork {
 public:
  ScriptedPage(ScriptedPageScript* script, ScriptedPageLog* log) : script_(script), log_(log) {}

  bool has_webview() const override { return webview_; }
  bool has_proxy() const override { return webview_; }
  BrowserErrorCode start(RunnerHostState& host, const HostOrigins& origins, std::uint16_t width,
                         std::uint16_t height) override;
  void teardown(RunnerHostState& host) override;
  std::variant<PageCapture, BrowserErrorCode> capture(RunnerHostState& host, const std::string& snapshot_id) override;
  std::variant<ScreenshotTransfer, BrowserErrorCode> screenshot(RunnerHostState& host,
                                                                const std::string& transfer_id) override;
  BrowserErrorCode act(RunnerHostState& host, const std::string& snapshot_id, const std::string& node_id,
                       const ActionTarget& target, std::uint64_t navigation_generation, std::uint64_t action_sequence,
                       const std::optional<std::string>& fill_value) override;

 private:
  ScriptedPageScript* script_;
  ScriptedPageLog* log_;
  bool webview_ = false;
};

// A small image with a PNG signature, the transfer a screenshot answers with.
ScreenshotTransfer scripted_screenshot(const std::string& transfer_id);

}  // namespace zarim::browser_runner::testing
