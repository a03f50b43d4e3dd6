#pragma once
// The worker thread of one browser session. It owns everything about its
// runner: it verifies and launches it, authenticates its hello, sends the
// start command and reports readiness; then it serves requests one at a time
// while it checks, about once a second, that the session may still exist (the
// workspace open, the managed loopback server the same running process, that
// process group still owning the origin's port, the runner alive), and
// passes what the runner marks for the log on to it. Any doubt
// ends the session: the pipe is cut, the runner's group killed and reaped,
// its sandbox and socket directories removed and the keys wiped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/src/browser/runner_spawn.h"
#include "desktop/src/browser/session_channels.h"
#include "desktop/src/browser/start_failure.h"
#include "native/browser_link/contract_records.h"
#include "platform/code_signature/runner_signature.h"

namespace zarim {

// The last status the runner reported and the snapshot taken under it; what
// the approval preview reads. Shared by the worker (writes after each
// operation) and the registry's readers (copy under the lock).
struct SessionStatusCache {
  mutable std::mutex mutex;
  std::optional<browser_link::SessionStatus> status;
  std::optional<browser_link::SnapshotProjection> snapshot;
};

// Merges one operation's result into the cache, under its lock.
void update_session_status_cache(SessionStatusCache& cache, const browser_link::BrowserSafeResult& result);
// Empties the cache, under its lock (after a failed operation).
void clear_session_status_cache(SessionStatusCache& cache);

// What the session was started under: shared handles to the flags and cells
// that other subsystems change (workspace close, the managed run's end or
// stop), and the values they held at the start.
struct BrowserSessionLiveness {
  std::shared_ptr<const std::atomic<bool>> workspace_active;
  std::shared_ptr<const std::atomic<bool>> run_running;
  std::shared_ptr<const std::atomic<bool>> run_stop_requested;
  std::shared_ptr<const std::atomic<std::int32_t>> run_pid;
  std::shared_ptr<const std::atomic<std::int32_t>> run_process_group;
  std::uint64_t ordinal = 0;
  std::int32_t pid = 0;
  std::int32_t process_group = 0;
  std::uint16_t origin_port = 0;
};

// kWorkspaceDrift when the workspace or the run is no longer what it was;
// kAuthenticationFailed when the run's group no longer owns the origin.
browser_link::BrowserErrorCode check_session_liveness(const BrowserSessionLiveness& liveness);

// How the runner is found, checked and launched. Set once by the shell before
// any command runs.
struct RunnerLaunchSettings {
  std::shared_ptr<const SandboxLauncher> launcher;
  // 64 hex digits: the SHA-256 of the runner this build packaged.
  std::string expected_digest_hex;
  // The key the runner's signature must verify under; none: no runner does.
  std::optional<Ed25519PublicKey> signing_key;
  std::optional<std::string> tmpdir;
  std::optional<std::string> display;
};

// Every limit and clock of a session, injectable so that tests reach the
// limits in moments.
struct BrowserSessionTiming {
  std::chrono::milliseconds readiness_wait{100'000};
  std::chrono::milliseconds request_wait{65'000};
  std::chrono::milliseconds idle_wait{1'000};
  std::chrono::milliseconds runner_check_interval{1'000};
  std::chrono::milliseconds receive_timeout{65'000};
  std::chrono::milliseconds command_deadline{55'000};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Wall-clock milliseconds since the Unix epoch; nullopt for a clock before
  // the epoch or a value that does not fit.
  std::function<std::optional<std::uint64_t>()> unix_time_ms;
};

std::optional<std::uint64_t> system_unix_time_ms();

// An operation's answer: the result, with the image when it is a screenshot.
struct BrowserOperationOutcome {
  browser_link::BrowserSafeResult result;
  std::optional<std::vector<std::uint8_t>> screenshot;
};
using SessionAnswer = std::variant<BrowserOperationOutcome, browser_link::BrowserErrorCode>;

// A command with the slot for its answer, or (no command) the stop signal.
struct SessionRequest {
  std::optional<browser_link::BrowserCommand> command;
  OneShotSender<SessionAnswer> reply;
};

struct ReadySession {
  std::string session_id;
  browser_link::SessionStatus status;
};
using SessionReadiness = std::variant<ReadySession, BrowserStartFailure>;

// Everything the worker is given; moved into its thread.
struct BrowserSessionContext {
  OneShotSender<SessionReadiness> readiness;
  QueueReceiver<SessionRequest> requests;
  std::string runner_path;
  std::shared_ptr<const RunnerLaunchSettings> launch;
  std::vector<std::string> masks;
  // Held while the session lasts: its display's folder is in it.
  std::shared_ptr<const PrivateFolder> private_folder;
  // Why there is no private folder, when start-up refused the place.
  std::string private_place_refusal;
  browser_link::LoopbackOrigin origin;
  std::string managed_run_id;
  std::uint64_t workspace_generation = 0;
  browser_link::Bytes32 workspace_digest{};
  std::int32_t origin_process_group = 0;
  std::uint16_t viewport_width = 0;
  std::uint16_t viewport_height = 0;
  BrowserSessionLiveness liveness;
  std::shared_ptr<SessionStatusCache> status_cache;
  BrowserSessionTiming timing;
  // Set by the registry when it stops waiting for readiness or removes the
  // session: a start-up still under way gives up at its next step.
  std::shared_ptr<std::atomic<bool>> abandoned;
  // Set as the thread's last act.
  std::shared_ptr<std::atomic<bool>> finished;
};

// The thread body.
void browser_session_thread_main(BrowserSessionContext context);

// One command over the link, answered by a checked response (and transfer).
SessionAnswer run_browser_operation(RunnerLink& link, const browser_link::BrowserCommand& command,
                                    const BrowserSessionTiming& timing);

// The response's claim to answer this operation, and its result.
std::variant<browser_link::BrowserSafeResult, browser_link::BrowserErrorCode> match_response_to_operation(
    const browser_link::BrowserResponseEnvelope& response, std::string_view operation_id,
    std::string_view session_id, std::uint64_t generation);

bool screenshot_metadata_matches(const browser_link::BrowserSafeResult& result,
                                 const browser_link::ScreenshotBinaryMetadata& metadata);

// The runner's group must still own the origin; else the pipe is cut, the
// group killed, and kAuthenticationFailed.
browser_link::BrowserErrorCode check_origin_authority(RunnerLink& link);
// check_origin_authority, then the runner must not have exited.
browser_link::BrowserErrorCode check_runner_alive(RunnerLink& link);

}  // namespace zarim
