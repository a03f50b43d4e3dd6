#pragma once
// The page work of a runner built without a webview: it never has a page, so
// every start fails as a webview that cannot be built does.

#include "native/zarim-browser-runner/host/page_work.h"

namespace zarim::browser_runner {

class UnbuiltPage : public PageWork {
 public:
  bool has_webview() const override { return false; }
  bool has_proxy() const override { return false; }
  BrowserErrorCode start(RunnerHostState&, const HostOrigins&, std::uint16_t, std::uint16_t) override {
    return BrowserErrorCode::kHostIoFailed;
  }
  void teardown(RunnerHostState&) override {}
  std::variant<PageCapture, BrowserErrorCode> capture(RunnerHostState&, const std::string&) override {
    return BrowserErrorCode::kInvalidTransition;
  }
  std::variant<ScreenshotTransfer, BrowserErrorCode> screenshot(RunnerHostState&, const std::string&) override {
    return BrowserErrorCode::kInvalidTransition;
  }
  BrowserErrorCode act(RunnerHostState&, const std::string&, const std::string&, const ActionTarget&, std::uint64_t,
                       std::uint64_t, const std::optional<std::string>&) override {
    return BrowserErrorCode::kInvalidTransition;
  }
};

}  // namespace zarim::browser_runner
