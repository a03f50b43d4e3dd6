#include "desktop/src/browser_tools/browser_session_port.h"

namespace zarim {

namespace {

class NoBrowserSessions final : public BrowserSessionPort {
 public:
  BrowserOutcome<StartedBrowserSession> start_session(const WorkspaceSession&, const ProcessRegistrationEntry&,
                                                      const browser_link::LoopbackOrigin&, std::string_view,
                                                      std::uint16_t, std::uint16_t) override {
    return browser_link::BrowserErrorCode::kReleaseGateClosed;
  }
  BrowserOutcome<BrowserSessionReply> send_request(std::string_view, std::string_view,
                                                   browser_link::BrowserCommand) override {
    return browser_link::BrowserErrorCode::kSessionMismatch;
  }
  bool visit_session_cache(std::string_view, const std::function<void(const BrowserSessionCacheView&)>&) override {
    return false;
  }
};

}  // namespace

BrowserSessionPort& no_browser_sessions() {
  // Holds no state: every call answers the same.
  static NoBrowserSessions none;
  return none;
}

}  // namespace zarim
