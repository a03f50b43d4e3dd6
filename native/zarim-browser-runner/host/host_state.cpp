/*
 * Builds the host state and answers questions about it: the session's status, and which node a
 * click or fill may act on. A snapshot is held in two places. record_active_snapshot keeps its ids
 * and counters in the session, while find_action_target reads the host's own snapshot id and
 * target map. Functions that can fail return a code and leave the state they were given unchanged.
 */
#include "native/zarim-browser-runner/host/host_state.h"

#include <sys/random.h>
#include <unistd.h>

#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unicode.h"
#include "native/browser_link/contract_validation.h"
#include "native/browser_link/text_checks.h"
#include "native/zarim-browser-runner/host/page_work.h"
#include "platform/origin_listener/origin_listener.h"

namespace zarim::browser_runner {

// Defined here because the header only declares PageWork, and destroying or moving the unique_ptr
// that holds it needs the complete type.
RunnerHostState::RunnerHostState() = default;
RunnerHostState::RunnerHostState(RunnerHostState&&) noexcept = default;
RunnerHostState& RunnerHostState::operator=(RunnerHostState&&) noexcept = default;
RunnerHostState::~RunnerHostState() = default;

std::variant<RunnerHostState, BrowserErrorCode> init_host_state(std::unique_ptr<PageWork> page,
                                                                std::uint32_t origin_pgid, OriginCheck origin_owned) {
  if (origin_pgid == 0) return BrowserErrorCode::kRequestInvalid;
  auto boundary = new_runner_random_id("__zarim_wk_boundary");
  if (const auto* code = std::get_if<BrowserErrorCode>(&boundary)) return *code;
  RunnerHostState host;
  host.boundary_name = std::move(std::get<std::string>(boundary));
  host.page = std::move(page);
  host.origin_pgid = origin_pgid;
  // Calling an empty std::function throws, so a missing check is replaced here once instead of
  // being tested at each use.
  host.origin_owned = origin_owned ? std::move(origin_owned) : OriginCheck(&origin_listener_owned);
  return host;
}

std::variant<std::string, BrowserErrorCode> new_runner_random_id(std::string_view prefix) {
  std::uint8_t bytes[16];
  // For requests of up to 256 bytes getentropy fills the whole buffer or fails, so there is no
  // partial read to handle.
  if (::getentropy(bytes, sizeof bytes) != 0) return BrowserErrorCode::kHostIoFailed;
  return std::string(prefix) + "-" + hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

std::variant<std::string, BrowserErrorCode> to_json_string(std::string_view text) {
  if (!is_valid_utf8(text)) return BrowserErrorCode::kSerializationFailed;
  std::string out = "\"";
  append_json_string_body(text, [&out](std::string_view piece) { out += piece; });
  out += '"';
  return out;
}

browser_link::SessionStatus build_session_status(const RunnerSession& session) {
  browser_link::SessionStatus status;
  status.session_id = session.session_id;
  status.managed_run_id = session.managed_run_id;
  status.origin = session.origin.canonical;
  status.workspace_generation = session.workspace_generation;
  status.navigation_generation = session.navigation_generation;
  status.action_sequence = session.action_sequence;
  status.phase = session.phase;
  // Taken from the session's record, not from the host's host_snapshot_id.
  status.snapshot_active = session.active_snapshot.has_value();
  return status;
}

// The projection is checked before the phase, so a broken one gives kRequestInvalid even outside
// the ready phase. A refusal leaves the previous snapshot in place.
BrowserErrorCode record_active_snapshot(RunnerSession& session, const browser_link::SnapshotProjection& projection) {
  if (browser_link::validate_snapshot_projection(projection) != BrowserErrorCode::kOk) {
    return BrowserErrorCode::kRequestInvalid;
  }
  if (session.phase != browser_link::SessionPhase::kReady) return BrowserErrorCode::kInvalidTransition;
  if (!browser_link::is_contract_id(projection.snapshot_id)) return BrowserErrorCode::kInvalidTransition;
  std::set<std::string> ids;
  for (const auto& node : projection.nodes) {
    if (!node.node_id) continue;
    if (!browser_link::is_contract_id(*node.node_id)) return BrowserErrorCode::kRequestInvalid;
    ids.insert(*node.node_id);
    // The set counts distinct ids: 2000 pass and the 2001st is refused.
    if (ids.size() > kMaxSnapshotNodeIds) return BrowserErrorCode::kRequestInvalid;
  }
  session.active_snapshot =
      ActiveSnapshot{projection.snapshot_id, session.navigation_generation, session.action_sequence, std::move(ids)};
  return BrowserErrorCode::kOk;
}

std::variant<ActionTarget, BrowserErrorCode> find_action_target(const RunnerHostState& host,
                                                                std::string_view snapshot_id,
                                                                std::string_view node_id) {
  // The order matters: the page pointer and the optional id are tested before they are used. The
  // navigation flag is only read, not cleared, so the next command still finds it.
  const bool usable = host.page && host.page->has_webview() && host.page_ready->load(std::memory_order_acquire) &&
                      !host.navigation_flag->load(std::memory_order_acquire) && host.host_snapshot_id &&
                      *host.host_snapshot_id == snapshot_id;
  if (!usable) return BrowserErrorCode::kInvalidTransition;
  const auto it = host.action_targets.find(std::string(node_id));
  if (it == host.action_targets.end()) return BrowserErrorCode::kInvalidTransition;
  // Returned by value, so the caller's target outlives a later clearing of the map.
  return it->second;
}

}  // namespace zarim::browser_runner
