#pragma once
// The page side of the runner's host: the webview with its proxy and window.
// The host keeps the session rules (state machine, receipts, the checks every
// start makes) and calls this for the work that needs a page. Everything runs
// on the main thread; a call that waits pumps the main loop and never
// re-enters the host.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "native/zarim-browser-runner/host/host_state.h"

namespace zarim::browser_runner {

struct PageCapture {
  browser_link::SnapshotProjection projection;
  std::map<std::string, ActionTarget> targets;  // by node id
};

class PageWork {
 public:
  virtual ~PageWork() = default;

  virtual bool has_webview() const = 0;
  virtual bool has_proxy() const = 0;
  // Builds the proxy and the webview on `origins` and waits for the first
  // page. The host's checks (relay, existing webview, origin) have passed.
  virtual BrowserErrorCode start(RunnerHostState& host, const HostOrigins& origins, std::uint16_t viewport_width,
                                 std::uint16_t viewport_height) = 0;
  // Removes the webview and the proxy and hides the window; harmless when
  // none exists.
  virtual void teardown(RunnerHostState& host) = 0;
  // Captures the ready page under `snapshot_id`.
  virtual std::variant<PageCapture, BrowserErrorCode> capture(RunnerHostState& host,
                                                              const std::string& snapshot_id) = 0;
  // A redacted screenshot of the viewport under `transfer_id`.
  virtual std::variant<ScreenshotTransfer, BrowserErrorCode> screenshot(RunnerHostState& host,
                                                                        const std::string& transfer_id) = 0;
  // Clicks (no value) or fills the node; kInvalidTransition when the page
  // refuses.
  virtual BrowserErrorCode act(RunnerHostState& host, const std::string& snapshot_id, const std::string& node_id,
                               const ActionTarget& target, std::uint64_t navigation_generation,
                               std::uint64_t action_sequence, const std::optional<std::string>& fill_value) = 0;
};

}  // namespace zarim::browser_runner
