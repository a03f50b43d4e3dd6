#pragma once
// The runner's main-thread state: the one browser session with its receipts,
// the answered operations kept for replay, the last snapshot's action targets,
// and the page work (webview, proxy, window) behind PageWork. Owned and
// changed only by the main thread; other threads reach it through HostEvents.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native/browser_link/contract_records.h"

namespace zarim::browser_runner {

using browser_link::BrowserErrorCode;
using browser_link::Bytes32;

class PageWork;

struct ActionTarget {
  std::string tag;
  std::string role;
  std::string name;
  bool fillable = false;
  bool operator==(const ActionTarget&) const = default;
};

struct ActiveSnapshot {
  std::string snapshot_id;
  std::uint64_t navigation_generation = 0;
  std::uint64_t action_sequence = 0;
  std::set<std::string> node_ids;  // at most 2000
};

struct BrowserOperationReceipt {
  std::optional<Bytes32> result_digest;  // present once completed
  browser_link::BrowserCommandKind kind = browser_link::BrowserCommandKind::kStart;
  Bytes32 request_digest{};
  bool completed() const { return result_digest.has_value(); }
};

struct RunnerSession {
  std::string session_id;
  std::string managed_run_id;
  browser_link::LoopbackOrigin origin;
  std::deque<std::string> receipt_order;
  std::optional<ActiveSnapshot> active_snapshot;
  std::uint64_t workspace_generation = 0;
  std::uint64_t next_sequence = 2;
  std::uint64_t navigation_generation = 1;
  std::uint64_t action_sequence = 0;
  std::map<std::string, BrowserOperationReceipt> receipts;  // at most 256
  browser_link::SessionPhase phase = browser_link::SessionPhase::kStarting;
};

// A screenshot's head and image, sent as the binary frame after its response.
struct ScreenshotTransfer {
  browser_link::ScreenshotBinaryMetadata metadata;
  std::vector<std::uint8_t> image;
};

struct CompletedOperation {
  browser_link::BrowserSafeResult result;
  std::optional<ScreenshotTransfer> screenshot;
};

inline constexpr std::size_t kMaxReceipts = 256;
inline constexpr std::size_t kMaxCompletedOperations = 4096;
inline constexpr std::size_t kMaxSnapshotNodeIds = 2000;

struct CompletedOperationTable {
  std::deque<std::string> order;
  std::map<std::string, CompletedOperation> entries;
};

struct HostOrigins {
  std::string canonical;
  std::uint16_t port = 0;
  std::string http;       // "http://127.0.0.1:<port>"
  std::string websocket;  // "ws://127.0.0.1:<port>"
};

struct HostReply {
  browser_link::BrowserResponseEnvelope response;
  std::optional<ScreenshotTransfer> screenshot;
};

// Whether the origin's process group still listens on 127.0.0.1:<port>.
using OriginCheck = std::function<bool(std::uint16_t port, pid_t process_group)>;

struct RunnerHostState {
  std::string boundary_name;
  std::unique_ptr<PageWork> page;  // the webview, its proxy and the window
  std::optional<HostOrigins> origins;
  std::optional<std::string> host_snapshot_id;
  // Shared with the page's handlers: set by an allowed navigation or the end
  // of the web content process, taken at each command's entry.
  std::shared_ptr<std::atomic<bool>> navigation_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> page_ready = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, ActionTarget> action_targets;
  std::uint32_t origin_pgid = 0;
  std::uint16_t viewport_width = 0;
  std::uint16_t viewport_height = 0;
  CompletedOperationTable completed;
  std::optional<RunnerSession> session;
  std::uint64_t next_response_sequence = 2;
  OriginCheck origin_owned;

  RunnerHostState();
  RunnerHostState(RunnerHostState&&) noexcept;
  RunnerHostState& operator=(RunnerHostState&&) noexcept;
  ~RunnerHostState();
};

// kRequestInvalid for an origin process group of 0; kHostIoFailed when the
// random source fails. The origin check defaults to the process tables'.
std::variant<RunnerHostState, BrowserErrorCode> init_host_state(std::unique_ptr<PageWork> page,
                                                                std::uint32_t origin_pgid,
                                                                OriginCheck origin_owned = {});

// "<prefix>-" and 32 lowercase hex digits of 16 random bytes.
std::variant<std::string, BrowserErrorCode> new_runner_random_id(std::string_view prefix);

// The text as a JSON string literal (the contract writer's escapes);
// kSerializationFailed for a text that is not valid UTF-8.
std::variant<std::string, BrowserErrorCode> to_json_string(std::string_view text);

browser_link::SessionStatus build_session_status(const RunnerSession& session);

// kRequestInvalid for a projection that breaks the contract or offers more
// than 2000 node ids (or a malformed one); kInvalidTransition outside the
// ready phase or for a malformed snapshot id.
BrowserErrorCode record_active_snapshot(RunnerSession& session, const browser_link::SnapshotProjection& projection);

// A copy of the target of the held snapshot, or kInvalidTransition when there
// is no webview or ready page, a navigation is pending, or the ids do not
// match what is held.
std::variant<ActionTarget, BrowserErrorCode> find_action_target(const RunnerHostState& host,
                                                                std::string_view snapshot_id,
                                                                std::string_view node_id);

}  // namespace zarim::browser_runner
