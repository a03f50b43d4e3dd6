#pragma once
// The application's record of live browser sessions. It admits a session only
// for an open workspace and a running managed loopback server, at most four at
// a time; starts the session's worker and waits for it to become ready;
// routes each tool request to the right worker and waits for the answer; and
// removes sessions that stop, fail, time out, belong to a closing workspace or
// outlive the application.
//
// The registry's lock is held only to look up, count, reserve, insert or
// remove entries: never while waiting for a worker, sending to it or dropping
// an entry. A start reserves its place at the capacity check and every way
// out of the start releases it, so starts that race count against the limit
// while their runners launch, and no runner beyond the fourth is started.
// The registry never kills a runner itself: it stops workers, and each worker
// releases its runner.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/src/browser/browser_session_worker.h"
#include "desktop/src/lib/api_error.h"
#include "desktop/src/lib/keyed_hash.h"
#include "native/browser_link/contract_records.h"

namespace zarim {

struct WorkspaceSession;
class WorkerSet;
struct ProcessRegistrationEntry;

inline constexpr std::size_t kMaxBrowserSessions = 4;
inline constexpr std::string_view kWorkspaceDigestLabel = "zarim-code/native-browser-workspace/v1";

struct BrowserSessionEntry {
  std::string workspace_id;
  QueueSender<SessionRequest> requests;
  std::shared_ptr<SessionStatusCache> status_cache;
  // The worker thread runs in the registry's worker set; these are how the
  // registry reaches it: whether it has ended, and the flag that makes a
  // start-up still under way give up.
  std::shared_ptr<std::atomic<bool>> worker_finished;
  std::shared_ptr<std::atomic<bool>> abandoned;
};

struct BrowserSessionRegistry {
  // The user data directory, as the set-up step records it.
  std::filesystem::path user_data_dir;
  // Recorded at start-up; a session starts only when both are. The data
  // directory is hidden from the runner.
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<std::filesystem::path> runner_path;
  // Where a session keeps what no other run may reach; no session starts
  // without it.
  std::shared_ptr<const PrivateFolder> private_folder;
  // Why there is none: what start-up found at the user's private place and
  // what to do about it, in the log's words. Empty when the place was held.
  std::string private_place_refusal;
  // Set by the shell before any command runs.
  std::shared_ptr<const RunnerLaunchSettings> launch;
  BrowserSessionTiming timing;
  // The next session ordinal; advanced outside the lock.
  std::atomic<std::uint64_t> counter{1};

  mutable std::mutex mutex;
  KeyedStringMap<std::shared_ptr<BrowserSessionEntry>> sessions;
  // Starts past the capacity check that have not yet inserted or given up.
  std::size_t pending_starts = 0;
  // Where the session workers run: the application's worker set, or the
  // registry's own when it stands alone. Each worker kills its runner's
  // process group and removes its sandbox directory before it ends.
  std::shared_ptr<WorkerSet> workers;

  BrowserSessionRegistry();
  BrowserSessionRegistry(const BrowserSessionRegistry&) = delete;
  BrowserSessionRegistry& operator=(const BrowserSessionRegistry&) = delete;
  // drop_browser_session_registry.
  ~BrowserSessionRegistry();
};

struct StartedBrowserSession {
  std::string session_id;
  browser_link::SessionStatus status;
};

// SHA-256 over the label, a zero byte, the id's length (u64 little-endian)
// and the id; an id that is not 16..128 identifier characters is
// kRequestInvalid.
std::variant<browser_link::Bytes32, browser_link::BrowserErrorCode> workspace_binding_digest(
    std::string_view workspace_id);

using BrowserStartOutcome = std::variant<StartedBrowserSession, BrowserStartFailure>;

// `run` is the registration of the managed run that serves the origin, as
// found in the managed-run registry by its run id.
BrowserStartOutcome start_browser_session(
    BrowserSessionRegistry& registry, const WorkspaceSession& workspace, const ProcessRegistrationEntry& run,
    const browser_link::LoopbackOrigin& origin, std::string_view managed_run_id, std::uint16_t viewport_width,
    std::uint16_t viewport_height);

// The worker's answer to one command within the request wait. A session of
// another workspace is kWorkspaceDrift and stays; an unknown one is
// kSessionMismatch. A stop, a failure or a time-out removes the session.
SessionAnswer send_browser_session_request(BrowserSessionRegistry& registry, std::string_view workspace_id,
                                           std::string_view session_id, const browser_link::BrowserCommand& command);

// Takes the session out, if present, and stops its worker. Never fails.
void remove_browser_session(BrowserSessionRegistry& registry, std::string_view session_id);

// Takes out the sessions whose worker has ended by itself.
void prune_finished_sessions(BrowserSessionRegistry& registry);

// Stops every worker and forgets the recorded paths and the private folder:
// the application's end. The workers end by themselves; the worker set's
// finish() waits for them.
void drop_browser_session_registry(BrowserSessionRegistry& registry);

// The session's shared status cache, when the session is registered for this
// workspace.
std::shared_ptr<SessionStatusCache> find_browser_session_cache(const BrowserSessionRegistry& registry,
                                                               std::string_view workspace_id,
                                                               std::string_view session_id);

std::size_t browser_session_count(const BrowserSessionRegistry& registry);

// The only way a browser code becomes an application error.
ApiError browser_error_to_app_error(browser_link::BrowserErrorCode code);

}  // namespace zarim
