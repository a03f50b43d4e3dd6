/*
 * Admits browser sessions, hands each to a worker thread and carries commands and answers between
 * callers and those workers. A start checks the workspace and the run, reserves a place, launches
 * the worker and enters the session in the map once the worker reports ready. Later commands look
 * up the entry, post to its queue and block on a one-shot reply. Callers and workers share the
 * entry's stop flags and status cache. The registry's mutex is not recursive, so the functions
 * here that lock it must be called without it held, and they stop workers after unlocking.
 */
#include "desktop/src/browser/browser_session_registry.h"

#include <chrono>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

#include "desktop/src/lib/worker_set.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/state/workspace_registry.h"
#include "native/browser_link/contract_validation.h"
#include "native/browser_link/text_checks.h"

namespace zarim {

namespace {

using browser_link::BrowserErrorCode;
using browser_link::kOk;

// Waits this long or longer have no deadline: the clock arithmetic would
// overflow before they ran out.
constexpr auto kUnboundedWait = std::chrono::hours(24 * 365 * 100);

// An empty result means waiting without a deadline. A wait of 30000 ms comes back as 30 s in the
// clock's own ticks.
std::optional<std::chrono::steady_clock::duration> bounded(std::chrono::milliseconds wait) {
  if (wait >= kUnboundedWait) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
}

// Sends the stop signal and marks the worker as given up on; the worker ends
// its session at its next step.
void stop_worker(BrowserSessionEntry& entry) {
  // The flag is set before the request is sent, so a worker that takes the stop request from the
  // queue finds it already raised.
  if (entry.abandoned) entry.abandoned->store(true, std::memory_order_release);
  // A request without a command is the stop signal; its empty reply sender means nobody waits for
  // an answer.
  entry.requests.send(SessionRequest{std::nullopt, {}});
}

// A place among the four, held from the capacity check until the session is
// inserted or the start gives up.
class Reservation {
 public:
  explicit Reservation(BrowserSessionRegistry& registry) : registry_(registry) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    // Taking the lock here means a held reservation must not be destroyed by a thread that already
    // owns the mutex.
    if (!held_) return;
    std::lock_guard lock(registry_.mutex);
    --registry_.pending_starts;
  }
  // Under the registry's lock.
  bool take_locked() {
    // Live sessions and pending starts are added together: with three sessions and one pending
    // start the sum is 4 and this start is refused, while two and one let it in and raise
    // pending_starts to 2.
    if (registry_.sessions.size() + registry_.pending_starts >= kMaxBrowserSessions) return false;
    ++registry_.pending_starts;
    held_ = true;
    return true;
  }
  // Under the registry's lock.
  void release_locked() {
    if (!held_) return;
    --registry_.pending_starts;
    // Clearing the flag keeps the destructor from giving the place back a second time, which would
    // wrap the unsigned count when it is already zero.
    held_ = false;
  }

 private:
  BrowserSessionRegistry& registry_;
  bool held_ = false;
};

}  // namespace

BrowserSessionRegistry::BrowserSessionRegistry() : workers(std::make_shared<WorkerSet>()) {}

// This may follow an explicit drop: the second pass finds no sessions and resets members that are
// already empty.
BrowserSessionRegistry::~BrowserSessionRegistry() { drop_browser_session_registry(*this); }

std::variant<browser_link::Bytes32, BrowserErrorCode> workspace_binding_digest(std::string_view workspace_id) {
  if (!browser_link::is_contract_id(workspace_id, 16, 128)) return BrowserErrorCode::kRequestInvalid;
  return browser_link::labelled_length_prefixed_digest(
      kWorkspaceDigestLabel, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(workspace_id.data()),
                                                           workspace_id.size()));
}

// Blocks the caller until the worker reports or the readiness wait runs out. Every return after
// step 5 gives the reserved place back, through the reservation's destructor or through step 14.
BrowserStartOutcome start_browser_session(
    BrowserSessionRegistry& registry, const WorkspaceSession& workspace, const ProcessRegistrationEntry& run,
    const browser_link::LoopbackOrigin& origin, std::string_view managed_run_id, std::uint16_t viewport_width,
    std::uint16_t viewport_height) {
  // 1.
  if (!workspace.active || !workspace.active->load(std::memory_order_acquire)) {
    return BrowserStartFailure(BrowserErrorCode::kWorkspaceDrift, StartObstacle::kWorkspaceClosed);
  }
  // 2.
  if (run.workspace_id != workspace.info.id || !run.running || !run.running->load(std::memory_order_acquire) ||
      !run.stop_requested || run.stop_requested->load(std::memory_order_acquire) || !run.pid ||
      run.pid->load(std::memory_order_acquire) == 0) {
    return BrowserStartFailure(BrowserErrorCode::kInvalidTransition, StartObstacle::kRunNotRunning);
  }
  // 3.
  if (!registry.app_data_dir || !registry.runner_path) {
    return BrowserStartFailure(BrowserErrorCode::kReleaseGateClosed, StartObstacle::kRunnerNotRecorded);
  }
  // 4.
  prune_finished_sessions(registry);
  // 5. Pending starts count: a start racing this one holds its place.
  Reservation reservation(registry);
  {
    // The lock covers only the reservation. The place stays taken through pending_starts while the
    // slow launch goes on unlocked.
    std::lock_guard lock(registry.mutex);
    if (!reservation.take_locked()) {
      return BrowserStartFailure(BrowserErrorCode::kInvalidTransition, StartObstacle::kSessionLimit);
    }
  }
  // 6.
  const std::uint64_t ordinal = registry.counter.fetch_add(1);
  // fetch_add returns the value before the increment, so the first start gets 1 and leaves 2
  // behind. Zero can only appear after the counter has wrapped. A start that fails later has still
  // used up its ordinal, so numbers may have gaps but do not repeat.
  if (ordinal == 0 || ordinal == std::numeric_limits<std::uint64_t>::max()) {
    return BrowserErrorCode::kInvalidTransition;
  }
  // 7.
  auto digest = workspace_binding_digest(workspace.info.id);
  if (const auto* code = std::get_if<BrowserErrorCode>(&digest)) return *code;
  // 8.
  BrowserSessionLiveness liveness;
  // The pointers keep following the run and the workspace, while pid and process_group below are
  // values read once, now.
  liveness.workspace_active = workspace.active;
  liveness.run_running = run.running;
  liveness.run_stop_requested = run.stop_requested;
  liveness.run_pid = run.pid;
  liveness.run_process_group = run.process_group;
  liveness.ordinal = ordinal;
  liveness.pid = run.pid->load(std::memory_order_acquire);
  // A run without a recorded process group is given 0.
  liveness.process_group = run.process_group ? run.process_group->load(std::memory_order_acquire) : 0;
  liveness.origin_port = origin.port;
  // 9.
  if (const auto code = check_session_liveness(liveness); code != kOk) {
    return BrowserStartFailure(code, code == BrowserErrorCode::kAuthenticationFailed ? StartObstacle::kOriginNotServed
                                                                                      : StartObstacle::kRunNotRunning);
  }
  // 10.
  auto [readiness_sender, readiness] = make_one_shot<SessionReadiness>();
  // The worker gets the sending end of the readiness one-shot and the receiving end of the request
  // queue; the opposite ends stay here.
  auto [requests, request_receiver] = make_queue<SessionRequest>();
  auto cache = std::make_shared<SessionStatusCache>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // 11.
  BrowserSessionContext context;
  context.readiness = std::move(readiness_sender);
  context.requests = std::move(request_receiver);
  context.runner_path = registry.runner_path->string();
  context.launch = registry.launch;
  context.masks = runner_launch_masks(
      registry.app_data_dir,
      registry.private_folder ? std::optional<std::filesystem::path>(registry.private_folder->path()) : std::nullopt);
  // The folder may be null at this point; it travels to the worker together with the recorded
  // reason for its absence.
  context.private_folder = registry.private_folder;
  context.private_place_refusal = registry.private_place_refusal;
  context.origin = origin;
  context.managed_run_id = std::string(managed_run_id);
  context.workspace_generation = ordinal;
  context.workspace_digest = std::get<browser_link::Bytes32>(digest);
  context.origin_process_group = liveness.process_group;
  context.viewport_width = viewport_width;
  context.viewport_height = viewport_height;
  context.liveness = liveness;
  context.status_cache = cache;
  context.timing = registry.timing;
  context.abandoned = abandoned;
  context.finished = finished;
  auto shared_context = std::make_shared<BrowserSessionContext>(std::move(context));
  // The thread moves the context out of its shared holder, so the callable is good for one run
  // only. A nonzero result means no worker was started, and there is nothing to stop.
  if (registry.workers->start("zarim-browser-session",
                              [shared_context] { browser_session_thread_main(std::move(*shared_context)); }) != 0) {
    return BrowserErrorCode::kHostIoFailed;
  }
  // The entry stays local until step 14, so no other caller can find the session or send to it
  // before it is ready.
  auto entry = std::make_shared<BrowserSessionEntry>(
      BrowserSessionEntry{workspace.info.id, std::move(requests), cache, finished, abandoned});
  // 12.
  auto ready = readiness.receive(bounded(registry.timing.readiness_wait));
  if (!ready) {
    // The worker may still be in the middle of its start-up and is not in the map, so this is the
    // last chance to tell it to give up.
    stop_worker(*entry);
    BrowserStartFailure failure(BrowserErrorCode::kDeadlineExpired, StartObstacle::kTimedOut);
    failure.step = "no word came from its start within the application's readiness wait of " +
                   std::to_string(registry.timing.readiness_wait.count()) + " ms";
    return failure;
  }
  if (auto* failure = std::get_if<BrowserStartFailure>(&*ready)) {
    // The worker is told to stop even though it reported the failure itself; its own account is
    // what the caller gets.
    stop_worker(*entry);
    return std::move(*failure);
  }
  auto& session = std::get<ReadySession>(*ready);
  // 13.
  prune_finished_sessions(registry);
  // 14.
  bool inserted = false;
  {
    std::lock_guard lock(registry.mutex);
    // Releasing and inserting under one lock leaves no moment in which a racing start could take
    // the place. With three sessions and this start pending, the release leaves three and the
    // insertion makes four.
    reservation.release_locked();
    // An id already in the map keeps its existing session; the newcomer is the one that is
    // stopped.
    if (!registry.sessions.contains(session.session_id) && registry.sessions.size() < kMaxBrowserSessions) {
      registry.sessions.emplace(session.session_id, entry);
      inserted = true;
    }
  }
  if (!inserted) {
    stop_worker(*entry);
    return BrowserErrorCode::kOperationConflict;
  }
  // 15.
  return StartedBrowserSession{std::move(session.session_id), std::move(session.status)};
}

// The entry is looked up under the lock, but sending and waiting happen outside it, so a slow
// worker does not hold up requests to other sessions.
SessionAnswer send_browser_session_request(BrowserSessionRegistry& registry, std::string_view workspace_id,
                                           std::string_view session_id, const browser_link::BrowserCommand& command) {
  // 1.
  auto [reply_sender, reply] = make_one_shot<SessionAnswer>();
  // 2.
  QueueSender<SessionRequest> requests;
  {
    std::lock_guard lock(registry.mutex);
    const auto it = registry.sessions.find(std::string(session_id));
    if (it == registry.sessions.end() || !it->second) return BrowserErrorCode::kSessionMismatch;
    if (it->second->workspace_id != workspace_id) return BrowserErrorCode::kWorkspaceDrift;
    // Copying the sender lets the request go out even if another thread removes the entry after
    // the unlock.
    requests = it->second->requests;
  }
  // 3.
  if (!requests.send(SessionRequest{command, std::move(reply_sender)})) {
    remove_browser_session(registry, session_id);
    return BrowserErrorCode::kHostIoFailed;
  }
  // The copy is given up before the wait, so this call does not hold a sender to the worker's
  // queue while it blocks.
  requests = QueueSender<SessionRequest>();
  // 4.
  const auto asked = std::chrono::steady_clock::now();
  auto answer = reply.receive(bounded(registry.timing.request_wait));
  // An empty answer can come before the wait is over. With a wait of 5000 ms, one after 40 ms logs
  // nothing here and one after 5000 ms is logged; both remove the session and return
  // kDeadlineExpired.
  if (!answer) {
    // A worker that ended without answering has said why; one still waiting
    // on its runner can say no more than that it was stopped.
    if (std::chrono::steady_clock::now() - asked >= registry.timing.request_wait) {
      std::fprintf(stderr, "zarim: browser session %.*s ended (unanswered): no answer came within %lld ms\n",
                   static_cast<int>(session_id.size()), session_id.data(),
                   static_cast<long long>(registry.timing.request_wait.count()));
    }
    remove_browser_session(registry, session_id);
    return BrowserErrorCode::kDeadlineExpired;
  }
  // 5.
  if (std::holds_alternative<browser_link::StopCommand>(command) ||
      std::holds_alternative<BrowserErrorCode>(*answer)) {
    remove_browser_session(registry, session_id);
  }
  // 6.
  return std::move(*answer);
}

void remove_browser_session(BrowserSessionRegistry& registry, std::string_view session_id) {
  std::shared_ptr<BrowserSessionEntry> removed;
  {
    std::lock_guard lock(registry.mutex);
    const auto it = registry.sessions.find(std::string(session_id));
    if (it == registry.sessions.end()) return;
    // The entry is moved to a local so that it outlives the erase and can be stopped after the
    // unlock. Of two racing removals only one finds it; the other returns early.
    removed = std::move(it->second);
    registry.sessions.erase(it);
  }
  if (removed) stop_worker(*removed);
}

void prune_finished_sessions(BrowserSessionRegistry& registry) {
  // Declared outside the locked scope so that the entries are destroyed after the mutex is
  // released.
  std::vector<std::shared_ptr<BrowserSessionEntry>> finished;
  {
    std::lock_guard lock(registry.mutex);
    for (auto it = registry.sessions.begin(); it != registry.sessions.end();) {
      // An entry without a finished flag is kept, since nothing shows that its worker has ended.
      // Null entries are cleared out too.
      if (!it->second || (it->second->worker_finished && it->second->worker_finished->load())) {
        finished.push_back(std::move(it->second));
        it = registry.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void drop_browser_session_registry(BrowserSessionRegistry& registry) {
  decltype(registry.sessions) taken;
  {
    std::lock_guard lock(registry.mutex);
    // The swap empties the map in one step, so later lookups find nothing while the workers are
    // being told to stop.
    taken.swap(registry.sessions);
  }
  for (auto& [id, entry] : taken) {
    if (entry) stop_worker(*entry);
  }
  taken.clear();
  // With the paths gone, a later start is refused at step 3.
  registry.app_data_dir.reset();
  registry.runner_path.reset();
  // Removed once the last worker that uses it has ended, whoever still
  // holds the registry then: a thread the end left waiting in the kernel
  // keeps the application's state to the process's last moment.
  registry.private_folder.reset();
}

std::shared_ptr<SessionStatusCache> find_browser_session_cache(const BrowserSessionRegistry& registry,
                                                               std::string_view workspace_id,
                                                               std::string_view session_id) {
  std::lock_guard lock(registry.mutex);
  const auto it = registry.sessions.find(std::string(session_id));
  // A session of another workspace looks the same as an unknown one here, unlike in
  // send_browser_session_request, which tells them apart.
  if (it == registry.sessions.end() || !it->second || it->second->workspace_id != workspace_id) return nullptr;
  // The caller shares ownership, so the cache stays readable after the session is removed.
  return it->second->status_cache;
}

std::size_t browser_session_count(const BrowserSessionRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  // Pending starts are not included, and a session whose worker has ended still counts until it is
  // pruned or removed.
  return registry.sessions.size();
}

ApiError browser_error_to_app_error(BrowserErrorCode code) {
  switch (code) {
    case BrowserErrorCode::kWorkspaceDrift:
    case BrowserErrorCode::kSessionMismatch:
      return new_api_error("browser_binding_mismatch",
                           "The isolated browser session no longer matches the active workspace.");
    case BrowserErrorCode::kReleaseGateClosed:
      return new_api_error("browser_release_gate_closed",
                           "The isolated Browser Runner has not passed its release acceptance gate.");
    case BrowserErrorCode::kDeadlineExpired:
      return new_api_error("browser_deadline_expired", "The isolated browser operation timed out.");
    // The remaining codes share one message: a start refused at the session limit carries
    // kInvalidTransition and so reads as browser_operation_failed.
    default:
      return new_api_error("browser_operation_failed", "The isolated browser operation failed closed.");
  }
}

}  // namespace zarim
