#pragma once
// What the browser tool commands need of the browser-session registry, and
// nothing more: start a session, send one command to a session and wait for
// its answer, and read a session's cached status and active snapshot. The
// registry implements it; tests put a recording fake in its place.
//
// Every refusal is a runner link code (a start's with the obstacle that
// stopped it, for the log); the tool commands turn the code into an ApiError
// with browser_error_to_app_error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/src/browser/browser_session_registry.h"
#include "native/browser_link/contract_records.h"

namespace zarim {

struct WorkspaceSession;
struct ProcessRegistrationEntry;

template <class T>
using BrowserOutcome = std::variant<T, browser_link::BrowserErrorCode>;

struct BrowserSessionReply {
  browser_link::BrowserSafeResult result;
  // The image bytes that came with a "screenshot_metadata" result; the tool
  // checks them against the metadata before anything uses them.
  std::optional<std::vector<std::uint8_t>> screenshot;
};

// A session's cached state as the registry holds it, seen under its locks.
// `status` is null until the runner reported one; `snapshot` is null when no
// snapshot is active.
struct BrowserSessionCacheView {
  std::string_view workspace_id;
  const browser_link::SessionStatus* status = nullptr;
  const browser_link::SnapshotProjection* snapshot = nullptr;
};

class BrowserSessionPort {
 public:
  virtual ~BrowserSessionPort() = default;

  // A new session for the open workspace, served by the managed run whose
  // registration is `process` (shared cells), confined to `origin`.
  virtual BrowserStartOutcome start_session(const WorkspaceSession& workspace,
                                                              const ProcessRegistrationEntry& process,
                                                              const browser_link::LoopbackOrigin& origin,
                                                              std::string_view managed_run_id,
                                                              std::uint16_t viewport_width,
                                                              std::uint16_t viewport_height) = 0;

  // One command to the session `session_id` of the workspace; waits for the
  // runner's answer (bounded by the registry).
  virtual BrowserOutcome<BrowserSessionReply> send_request(std::string_view workspace_id,
                                                           std::string_view session_id,
                                                           browser_link::BrowserCommand command) = 0;

  // Calls `visit` once with the session's cached state while holding the
  // registry's lock and then the session's cache lock; false (and no call)
  // when no session has the id. `visit` only copies what it needs.
  virtual bool visit_session_cache(std::string_view session_id,
                                   const std::function<void(const BrowserSessionCacheView&)>& visit) = 0;

  // Ends the session `session_id` whose start was answered to no page (the
  // page that asked was reloaded or closed first): nobody holds its id, so
  // nobody could list, use or stop it. Nothing when it has ended already.
  virtual void end_unanswered_start(std::string_view session_id) = 0;
};

// The application's session registry behind the port.
std::shared_ptr<BrowserSessionPort> registry_browser_sessions(std::shared_ptr<BrowserSessionRegistry> registry);

// What stands in while no registry is wired: no session exists, and none can
// start because no runner was recorded (kReleaseGateClosed).
BrowserSessionPort& no_browser_sessions();

}  // namespace zarim
