#include "desktop/src/browser/browser_session_worker.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>

#include "desktop/src/browser/runner_file_check.h"
#include "desktop/src/browser/session_end.h"
#include "desktop/src/lib/encoding.h"
#include "desktop/src/security/secret_pattern.h"
#include "native/browser_link/contract_validation.h"
#include "native/browser_link/frame_io.h"
#include "native/browser_link/pipe_setup.h"
#include "native/browser_link/runner_notes.h"
#include "native/browser_link/text_checks.h"
#include "platform/origin_listener/origin_listener.h"

namespace zarim {

namespace {

using browser_link::BrowserErrorCode;
using browser_link::BrowserSafeResult;
using browser_link::SafeResultKind;
using browser_link::kOk;

// Linux keeps 15 bytes of a thread's name.
constexpr char kThreadName[] = "zarim-browser-s";
constexpr std::string_view kSessionIdPrefix = "browser-session";
constexpr std::string_view kOperationIdPrefix = "browser-operation";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::uint64_t> wall_now(const BrowserSessionTiming& timing) {
  return timing.unix_time_ms ? timing.unix_time_ms() : system_unix_time_ms();
}

// The reader takes its "now" once a frame's header has arrived; a clock that
// fails then reads as 0, which no deadline window accepts.
browser_link::WallClock frame_clock(const BrowserSessionTiming& timing) {
  return [&timing] { return wall_now(timing).value_or(0); };
}

bool abandoned(const BrowserSessionContext& context) {
  return context.abandoned && context.abandoned->load(std::memory_order_acquire);
}

// Kills the group first, so that nothing of the runner outlives a link
// whose socket is already shut.
void end_link(RunnerLink& link) {
  shutdown_pipe_socket(link.socket.get());
  kill_runner_group(link.runner);
}

// How long an end waits for its first sign to be followed by its cause: a
// managed run's group that is killed stops listening a moment before the
// run's registration says it ended, and a runner whose pipe broke, or whose
// display went, takes a moment to exit.
constexpr auto kEndSettle = std::chrono::milliseconds(1000);
constexpr auto kEndSettleStep = std::chrono::milliseconds(20);
// The lines of standard error each of the two processes is quoted with.
constexpr std::size_t kQuotedLines = 8;

template <class Condition>
bool settles(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kEndSettle;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kEndSettleStep);
  }
  return true;
}

// Which change of the session's entitlement ended it.
SessionEndCause entitlement_cause(const BrowserSessionLiveness& l, BrowserErrorCode code) {
  const auto set = [](const auto& flag) { return flag && flag->load(std::memory_order_acquire); };
  if (!set(l.workspace_active)) return SessionEndCause::kWorkspaceClosed;
  if (!set(l.run_running)) return SessionEndCause::kRunEnded;
  if (set(l.run_stop_requested)) return SessionEndCause::kRunStopRequested;
  if (!l.run_pid || l.run_pid->load(std::memory_order_acquire) != l.pid || !l.run_process_group ||
      l.run_process_group->load(std::memory_order_acquire) != l.process_group) {
    return SessionEndCause::kRunReplaced;
  }
  return code == BrowserErrorCode::kAuthenticationFailed ? SessionEndCause::kOriginLost
                                                         : SessionEndCause::kRunReplaced;
}

// Words in the runner's last lines that say it lost its display.
bool lost_its_display(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("X server") != std::string::npos || line.find("from display") != std::string::npos ||
           line.find("connection to the display") != std::string::npos;
  });
}

class SessionWorker {
 public:
  explicit SessionWorker(BrowserSessionContext& context) : c_(context) {}

  void run() {
    const BrowserErrorCode code = start();
    if (code != kOk) {
      BrowserStartFailure failure(code, obstacle_, std::move(finding_), std::move(detail_));
      failure.step = std::move(step_);
      failure.runner_end = std::move(launch_runner_end_);
      failure.display_started = launch_display_started_;
      failure.display_end = std::move(launch_display_end_);
      // Read before the release kills what still runs.
      if (launched_) record_processes(code, failure);
      release();
      c_.readiness.send(std::move(failure));
      return;
    }
    const SessionEndCause cause = supervise();
    if (ready_) {
      // Closed before anything else, so that a request from now on is
      // refused at once as the session's end, never dropped unanswered.
      for (auto& request : c_.requests.close_taking()) {
        if (request.command) request.reply.send(BrowserErrorCode::kHostIoFailed);
      }
      log_runner_notes();
      log_session_end(end_report(cause));
    }
    release();
  }

 private:
  // Records why the start stops here, for the user's words.
  BrowserErrorCode blocked(BrowserErrorCode code, StartObstacle obstacle) {
    obstacle_ = obstacle;
    return code;
  }
  BrowserErrorCode not_live(BrowserErrorCode code) {
    const bool workspace_open = c_.liveness.workspace_active && c_.liveness.workspace_active->load();
    return blocked(code, code == BrowserErrorCode::kAuthenticationFailed ? StartObstacle::kOriginNotServed
                         : workspace_open                               ? StartObstacle::kRunNotRunning
                                                                        : StartObstacle::kWorkspaceClosed);
  }
  BrowserErrorCode origin_not_served() {
    return blocked(BrowserErrorCode::kAuthenticationFailed, StartObstacle::kOriginNotServed);
  }
  // A wait of the start's that ran out, named for the log.
  BrowserErrorCode waited_out(BrowserErrorCode code, std::string_view what, std::chrono::milliseconds wait) {
    if (code == BrowserErrorCode::kDeadlineExpired && !abandoned(c_)) {
      step_ = std::string(what) + " within the application's wait of " + std::to_string(wait.count()) + " ms";
    }
    if (abandoned(c_)) given_up();
    return code;
  }
  void given_up() {
    step_ = "the application stopped waiting for it after its readiness wait of " +
            std::to_string(c_.timing.readiness_wait.count()) + " ms";
  }
  // The registry has stopped waiting for this start.
  BrowserErrorCode stopped_waiting() {
    given_up();
    return blocked(BrowserErrorCode::kDeadlineExpired, StartObstacle::kTimedOut);
  }

  // How the runner and its display stood when the start failed, and what
  // they said. A broken link comes a moment before the exit that broke it.
  void record_processes(BrowserErrorCode code, BrowserStartFailure& failure) {
    if (code == BrowserErrorCode::kHostIoFailed || code == BrowserErrorCode::kProtocolMismatch) {
      settles([&] { return runner_ended() || display_ended(); });
    }
    drain_errors();
    failure.runner_started = true;
    read_process_ends(failure.runner_end, failure.display_started, failure.display_end);
  }

  // How the runner and its nested display server (when it has one) ended,
  // or that they still run, and their last lines of standard error.
  void read_process_ends(ChildEnd& runner, bool& has_display, ChildEnd& display_end) {
    RunnerExitState state;
    (void)runner_exit_status(link_.runner, state);
    runner.exit = link_.runner.exit;
    if (link_.runner.errors) runner.last_lines = link_.runner.errors->last_lines(kQuotedLines);
    if (auto& display = link_.runner.nested_display) {
      has_display = true;
      display_end.exit = nested_display_exit(*display);
      if (display->errors) display_end.last_lines = display->errors->last_lines(kQuotedLines);
    }
  }

  BrowserErrorCode start() {
    const auto& t = c_.timing;
    // 1.
    if (const auto code = check_session_liveness(c_.liveness); code != kOk) return not_live(code);
    // 2.
    const std::string_view expected = c_.launch ? std::string_view(c_.launch->expected_digest_hex) : "";
    const auto decoded = expected.size() == 64 ? hex_decode(expected) : std::nullopt;
    if (!decoded || decoded->size() != 32) {
      return blocked(BrowserErrorCode::kReleaseGateClosed, StartObstacle::kBuildUnbound);
    }
    // 3.
    browser_link::StartCommand start_command;
    start_command.origin = c_.origin;
    start_command.relay = std::nullopt;
    start_command.managed_run_id = c_.managed_run_id;
    start_command.viewport_width = c_.viewport_width;
    start_command.viewport_height = c_.viewport_height;
    const browser_link::BrowserCommand start = start_command;
    if (browser_link::validate_browser_command(start) != kOk) return BrowserErrorCode::kRequestInvalid;
    // 4.
    const bool digest_zero =
        std::all_of(c_.workspace_digest.begin(), c_.workspace_digest.end(), [](auto b) { return b == 0; });
    if (c_.workspace_generation == 0 || digest_zero || c_.origin_process_group <= 0) {
      return BrowserErrorCode::kRequestInvalid;
    }
    // 5.
    if (!origin_listener_owned(c_.origin.port, c_.origin_process_group)) return origin_not_served();
    // 6.
    VerifiedRunner verified;
    if (!c_.launch->signing_key) {
      return blocked(BrowserErrorCode::kAuthenticationFailed, StartObstacle::kSigningKeyMissing);
    }
    if (const auto code = verify_runner_file(c_.runner_path, expected, *c_.launch->signing_key, verified, &finding_);
        code != kOk) {
      return blocked(code, finding_.fault == RunnerFileFault::kNone ? StartObstacle::kUnknown
                                                                    : StartObstacle::kRunnerFile);
    }
    if (!c_.launch->launcher) return blocked(BrowserErrorCode::kReleaseGateClosed, StartObstacle::kLauncherUnavailable);
    if (abandoned(c_)) return stopped_waiting();
    // A session's display and sockets live in the private folder alone: a
    // refused place stops every start here, with the code its runner launch
    // would have failed with, and the log says what was found there.
    if (!c_.private_folder && (c_.launch->display || !c_.private_place_refusal.empty())) {
      detail_ = c_.private_place_refusal;
      return blocked(BrowserErrorCode::kHostIoFailed, StartObstacle::kPrivatePlace);
    }
    // 7.
    // In the private folder, out of every other run's reach, and shown to
    // the runner at its /tmp place; a connection from any other process is
    // closed and the runner still awaited.
    if (const auto code = browser_link::create_runner_listener(
            listener_, c_.private_folder ? c_.private_folder->path() : std::string());
        code != kOk) {
      return code;
    }
    // 8.
    UniqueFd key_read_end;
    if (const auto code = browser_link::create_key_pipe(key_, key_read_end); code != kOk) return code;
    // 9, 10, 11.
    std::string session_id;
    if (const auto code = browser_link::new_prefixed_random_id(kSessionIdPrefix, session_id); code != kOk) {
      return code;
    }
    browser_link::RunNonce nonce{};
    if (const auto code = browser_link::random_nonzero_16(nonce); code != kOk) return code;
    const pid_t parent = ::getpid();
    // 12.
    RunnerSpawnRequest spawn;
    spawn.runner_path = verified.path;
    spawn.masks = c_.masks;
    spawn.tmpdir = c_.launch->tmpdir;
    if (c_.private_folder) spawn.private_folder = c_.private_folder->path();
    spawn.display = c_.launch->display;
    spawn.window_width = static_cast<int>(c_.viewport_width);
    spawn.window_height = static_cast<int>(c_.viewport_height);
    spawn.socket_path = listener_.shown_socket_path();
    spawn.socket_directory = listener_.directory();
    spawn.origin_process_group = c_.origin_process_group;
    if (const auto code = build_runner_arguments(listener_.shown_socket_path(), kRunnerKeyFd, parent,
                                                 c_.origin_process_group, session_id, nonce,
                                                 c_.workspace_generation, c_.workspace_digest, spawn.arguments);
        code != kOk) {
      return code;
    }
    // 13.
    if (!origin_listener_owned(c_.origin.port, c_.origin_process_group)) return origin_not_served();
    if (abandoned(c_)) return stopped_waiting();
    // 14, 15: the launch closes our copy of the key pipe's read end.
    RunnerLaunchFailure launch;
    if (const auto code =
            spawn_sandboxed_runner(*c_.launch->launcher, spawn, std::move(key_read_end), link_.runner, &launch);
        code != kOk) {
      step_ = std::move(launch.detail.step);
      if (launch.display) {
        launch_display_started_ = launch.detail.started;
        launch_display_end_ = ChildEnd{launch.detail.exit, std::move(launch.detail.last_lines)};
        return blocked(code, StartObstacle::kDisplayStart);
      }
      launch_runner_end_.last_lines = std::move(launch.detail.last_lines);
      return blocked(code, StartObstacle::kRunnerLaunch);
    }
    // From here on a failure is the runner's answer, or its lack.
    obstacle_ = StartObstacle::kRunnerHandshake;
    launched_ = true;
    link_.origin_port = c_.origin.port;
    link_.origin_process_group = c_.origin_process_group;
    // 16. The accept gives up early once the registry has stopped waiting,
    // or once the runner has ended: it will never connect then.
    browser_link::AcceptTiming accept_timing;
    accept_timing.now = [this] {
      const auto now = c_.timing.now();
      return abandoned(c_) || runner_ended() ? now + browser_link::kAcceptDeadline : now;
    };
    const auto accepted = browser_link::accept_runner_connection(listener_.fd(), link_.runner.pid, link_.socket,
                                                                 accept_timing);
    // The runner has connected, or never will: its socket path has served.
    browser_link::remove_runner_listener(listener_);
    if (accepted == BrowserErrorCode::kDeadlineExpired && !abandoned(c_) && runner_ended()) {
      return BrowserErrorCode::kHostIoFailed;
    }
    if (accepted != kOk) {
      return waited_out(accepted, "it did not connect",
                        std::chrono::duration_cast<std::chrono::milliseconds>(browser_link::kAcceptDeadline));
    }
    // 17.
    if (const auto code = browser_link::set_pipe_receive_timeout(link_.socket.get(), t.receive_timeout);
        code != kOk) {
      return code;
    }
    // 18.
    if (const auto code = browser_link::new_pipe_session(key_, nonce, c_.workspace_generation,
                                                         c_.workspace_digest, session_id, link_.session);
        code != kOk) {
      return code;
    }
    // 19.
    if (!wall_now(t)) return BrowserErrorCode::kHostIoFailed;
    browser_link::Message first;
    if (const auto code = browser_link::read_runner_message(link_.session, link_.socket.get(), frame_clock(t), first);
        code != kOk) {
      return waited_out(code, "its first message did not come", t.receive_timeout);
    }
    // 20.
    const auto* hello = std::get_if<browser_link::RunnerHello>(&first);
    if (hello == nullptr) return BrowserErrorCode::kProtocolMismatch;
    if (hello->process_id != static_cast<std::uint32_t>(link_.runner.pid) ||
        hello->parent_process_id != static_cast<std::uint32_t>(parent) || hello->image_sha256 != verified.digest) {
      return BrowserErrorCode::kAuthenticationFailed;
    }
    // 21.
    if (!origin_listener_owned(c_.origin.port, c_.origin_process_group)) {
      end_link(link_);
      return origin_not_served();
    }
    if (abandoned(c_)) return stopped_waiting();
    // 22.
    obstacle_ = StartObstacle::kRunnerStart;
    auto answer = run_browser_operation(link_, start, t);
    if (const auto* code = std::get_if<BrowserErrorCode>(&answer)) {
      return waited_out(*code, "its answer to the start did not come", t.receive_timeout);
    }
    auto& outcome = std::get<BrowserOperationOutcome>(answer);
    const auto* started = std::get_if<browser_link::StartedResult>(&outcome.result);
    if (started == nullptr) return BrowserErrorCode::kInvalidTransition;
    if (link_.runner.nested_display) show_nested_display(*link_.runner.nested_display);
    // 23.
    if (const auto code = check_session_liveness(c_.liveness); code != kOk) {
      end_link(link_);
      return not_live(code);
    }
    // 24.
    update_session_status_cache(*c_.status_cache, outcome.result);
    if (!c_.readiness.send(ReadySession{link_.session.session_id, started->status})) {
      // The registry stopped waiting: nobody will ever use this session, and
      // it ends here (ready_ stays false).
      return kOk;
    }
    ready_ = true;
    return kOk;
  }

  // Serves requests until the session ends; why it did.
  SessionEndCause supervise() {
    if (!ready_) return SessionEndCause::kUnused;
    const auto& t = c_.timing;
    auto last_runner_check = t.now();
    for (;;) {
      if (const auto code = check_session_liveness(c_.liveness); code != kOk) return entitlement_ended(code);
      std::optional<SessionRequest> request;
      const QueueWait waited = c_.requests.receive(t.idle_wait, request);
      drain_errors();
      log_runner_notes();
      if (waited == QueueWait::kTimedOut) {
        if (const auto code = check_session_liveness(c_.liveness); code != kOk) return entitlement_ended(code);
        const auto now = t.now();
        if (now - last_runner_check >= t.runner_check_interval) {
          if (const auto code = check_runner_alive(link_); code != kOk) {
            return code == BrowserErrorCode::kAuthenticationFailed ? entitlement_ended(code) : process_ended();
          }
          if (display_ended()) return process_ended();
          last_runner_check = now;
        }
        continue;
      }
      if (waited == QueueWait::kClosed || !request->command) {
        return workspace_open() ? SessionEndCause::kRemoved : SessionEndCause::kWorkspaceClosed;
      }
      if (const auto code = check_session_liveness(c_.liveness); code != kOk) {
        end_link(link_);
        clear_session_status_cache(*c_.status_cache);
        request->reply.send(code);
        return entitlement_ended(code);
      }
      const bool stop = std::holds_alternative<browser_link::StopCommand>(*request->command);
      SessionAnswer answer = run_browser_operation(link_, *request->command, t);
      const auto* failure = std::get_if<BrowserErrorCode>(&answer);
      const std::optional<BrowserErrorCode> failed = failure ? std::optional(*failure) : std::nullopt;
      if (failed) {
        clear_session_status_cache(*c_.status_cache);
      } else {
        update_session_status_cache(*c_.status_cache, std::get<BrowserOperationOutcome>(answer).result);
      }
      request->reply.send(std::move(answer));
      if (failed) return operation_failed(*failed);
      if (stop) return SessionEndCause::kStopped;
    }
  }

  bool workspace_open() const {
    return c_.liveness.workspace_active && c_.liveness.workspace_active->load(std::memory_order_acquire);
  }

  // The session's managed run, or its workspace, no longer entitle it. A
  // lost origin is most often the first sign of the run's end.
  SessionEndCause entitlement_ended(BrowserErrorCode code) {
    if (code == BrowserErrorCode::kAuthenticationFailed) {
      settles([&] { return entitlement_cause(c_.liveness, code) != SessionEndCause::kOriginLost; });
    }
    return entitlement_cause(c_.liveness, code);
  }

  bool display_ended() const {
    return link_.runner.nested_display && nested_display_exit(*link_.runner.nested_display).has_value();
  }
  bool runner_ended() {
    RunnerExitState state;
    return runner_exit_status(link_.runner, state) == kOk && state == RunnerExitState::kExited;
  }

  // The runner or its display server has ended; which of them ended the
  // session. Each ends soon after the other (the runner cannot live without
  // its display, the server ends with its last client).
  SessionEndCause process_ended() {
    if (const auto code = check_session_liveness(c_.liveness); code != kOk) return entitlement_ended(code);
    settles([&] { return runner_ended() && (!link_.runner.nested_display || display_ended()); });
    return cause_among_processes().value_or(SessionEndCause::kRunnerEnded);
  }

  std::optional<SessionEndCause> cause_among_processes() {
    const bool runner_gone = runner_ended();
    const auto display_exit =
        link_.runner.nested_display ? nested_display_exit(*link_.runner.nested_display) : std::nullopt;
    if (!runner_gone && !display_exit) return std::nullopt;
    if (!display_exit) return SessionEndCause::kRunnerEnded;
    if (!runner_gone) return SessionEndCause::kDisplayEnded;
    // Both have ended: a signal names the one that was ended; else the
    // runner's own words say whether it lost its display.
    if (link_.runner.exit && link_.runner.exit->signalled) return SessionEndCause::kRunnerEnded;
    if (display_exit->signalled) return SessionEndCause::kDisplayEnded;
    if (link_.runner.errors && lost_its_display(link_.runner.errors->last_lines(kQuotedLines))) {
      return SessionEndCause::kDisplayEnded;
    }
    return SessionEndCause::kRunnerEnded;
  }

  // An operation failed: the runner or its display may have ended under it
  // (a broken pipe comes a moment before the exit).
  SessionEndCause operation_failed(BrowserErrorCode code) {
    failed_code_ = code;
    if (const auto lost = check_session_liveness(c_.liveness); lost != kOk) return entitlement_ended(lost);
    settles([&] { return cause_among_processes().has_value(); });
    return cause_among_processes().value_or(SessionEndCause::kOperationFailed);
  }

  void drain_errors() {
    if (link_.runner.errors) link_.runner.errors->drain();
    if (link_.runner.nested_display && link_.runner.nested_display->errors) {
      link_.runner.nested_display->errors->drain();
    }
  }

  // What the runner marked for the log (why its page is not ready, say),
  // each line under the session's name as it comes.
  void log_runner_notes() {
    if (!link_.runner.errors) return;
    for (const auto& text : link_.runner.errors->take_marked_lines(browser_link::kRunnerNotePrefix)) {
      // The runner redacted its note; what its process tree wrote under the
      // same mark is the application's to redact, as every runner line it logs.
      const std::string line =
          "zarim: browser session " + link_.session.session_id + ": " + redact_secrets(text) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

  // Read before the release kills what is still running.
  SessionEndReport end_report(SessionEndCause cause) {
    SessionEndReport report;
    report.session_id = link_.session.session_id;
    report.managed_run_id = c_.managed_run_id;
    report.origin = c_.origin.canonical;
    report.cause = cause;
    report.code = failed_code_;
    read_process_ends(report.runner, report.has_display, report.display);
    return report;
  }

  // Every way out: the pipe cut, the group killed and reaped, the sandbox and
  // socket directories removed, the socket closed and every key copy wiped.
  void release() {
    if (launched_) {
      end_link(link_);
      teardown_runner(link_, key_);
    } else {
      key_.wipe();
    }
    browser_link::remove_runner_listener(listener_);
  }

  BrowserSessionContext& c_;
  StartObstacle obstacle_ = StartObstacle::kUnknown;
  RunnerFileFinding finding_;
  std::string detail_;
  std::string step_;
  // What a failed launch said, before there is a runner to ask.
  ChildEnd launch_runner_end_;
  bool launch_display_started_ = false;
  ChildEnd launch_display_end_;
  browser_link::RunnerListener listener_;
  SecretBytes key_;
  RunnerLink link_;
  bool launched_ = false;
  bool ready_ = false;
  std::optional<BrowserErrorCode> failed_code_;
};

}  // namespace

void update_session_status_cache(SessionStatusCache& cache, const BrowserSafeResult& result) {
  std::lock_guard lock(cache.mutex);
  switch (browser_link::safe_result_kind(result)) {
    case SafeResultKind::kStarted:
    case SafeResultKind::kStatus: {
      const auto& status = browser_link::safe_result_kind(result) == SafeResultKind::kStarted
                               ? std::get<browser_link::StartedResult>(result).status
                               : std::get<browser_link::StatusResult>(result).status;
      const bool keep = cache.snapshot && cache.status && status.snapshot_active &&
                        status.navigation_generation == cache.status->navigation_generation &&
                        status.action_sequence == cache.status->action_sequence;
      if (!keep) cache.snapshot.reset();
      cache.status = status;
      break;
    }
    case SafeResultKind::kSnapshot:
      if (cache.status) cache.snapshot = std::get<browser_link::SnapshotResult>(result).snapshot;
      break;
    case SafeResultKind::kInteraction:
      if (cache.status) {
        const auto& interaction = std::get<browser_link::InteractionResult>(result);
        cache.status->navigation_generation = interaction.navigation_generation;
        cache.status->action_sequence = interaction.action_sequence;
        cache.snapshot.reset();
      }
      break;
    case SafeResultKind::kScreenshotMetadata:
      break;
    case SafeResultKind::kStopped:
      cache.status.reset();
      cache.snapshot.reset();
      break;
    case SafeResultKind::kOperationFailed:
      if (cache.status) cache.snapshot.reset();
      break;
  }
}

void clear_session_status_cache(SessionStatusCache& cache) {
  std::lock_guard lock(cache.mutex);
  cache.status.reset();
  cache.snapshot.reset();
}

BrowserErrorCode check_session_liveness(const BrowserSessionLiveness& l) {
  const auto set = [](const auto& flag) { return flag && flag->load(std::memory_order_acquire); };
  if (l.ordinal == 0 || !set(l.workspace_active) || !set(l.run_running) || !l.run_stop_requested ||
      l.run_stop_requested->load(std::memory_order_acquire)) {
    return BrowserErrorCode::kWorkspaceDrift;
  }
  if (l.pid == 0 || !l.run_pid || l.run_pid->load(std::memory_order_acquire) != l.pid || l.process_group == 0 ||
      !l.run_process_group || l.run_process_group->load(std::memory_order_acquire) != l.process_group) {
    return BrowserErrorCode::kWorkspaceDrift;
  }
  if (l.process_group < 0 || !origin_listener_owned(l.origin_port, l.process_group)) {
    return BrowserErrorCode::kAuthenticationFailed;
  }
  return kOk;
}

std::optional<std::uint64_t> system_unix_time_ms() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
  const std::uint64_t millis = static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - millis) / 1000) return std::nullopt;
  return seconds * 1000 + millis;
}

BrowserErrorCode check_origin_authority(RunnerLink& link) {
  if (link.origin_process_group > 0 && origin_listener_owned(link.origin_port, link.origin_process_group)) {
    return kOk;
  }
  end_link(link);
  return BrowserErrorCode::kAuthenticationFailed;
}

BrowserErrorCode check_runner_alive(RunnerLink& link) {
  if (const auto code = check_origin_authority(link); code != kOk) return code;
  RunnerExitState state;
  if (const auto code = runner_exit_status(link.runner, state); code != kOk) return code;
  return state == RunnerExitState::kExited ? BrowserErrorCode::kHostIoFailed : kOk;
}

std::variant<BrowserSafeResult, BrowserErrorCode> match_response_to_operation(
    const browser_link::BrowserResponseEnvelope& response, std::string_view operation_id,
    std::string_view session_id, std::uint64_t generation) {
  if (const auto code = browser_link::validate_response_envelope(response); code != kOk) return code;
  if (response.operation_id != operation_id) return BrowserErrorCode::kOperationConflict;
  if (response.session_id != session_id || response.workspace_generation != generation) {
    return BrowserErrorCode::kSessionMismatch;
  }
  switch (response.state) {
    case browser_link::BrowserResponseState::kAccepted:
      return BrowserErrorCode::kProtocolMismatch;
    case browser_link::BrowserResponseState::kFailed:
      if (!response.error_code) return BrowserErrorCode::kProtocolMismatch;
      if (browser_link::is_soft_failure_code(*response.error_code)) {
        return BrowserSafeResult(browser_link::OperationFailedResult{*response.error_code});
      }
      return BrowserErrorCode::kInvalidTransition;
    case browser_link::BrowserResponseState::kCompleted:
    case browser_link::BrowserResponseState::kStopped:
      if (!response.result) return BrowserErrorCode::kInvalidTransition;
      return browser_link::clone_safe_result(*response.result);
  }
  return BrowserErrorCode::kProtocolMismatch;
}

bool screenshot_metadata_matches(const BrowserSafeResult& result,
                                 const browser_link::ScreenshotBinaryMetadata& metadata) {
  const auto* announced = std::get_if<browser_link::ScreenshotMetadataResult>(&result);
  return announced != nullptr && announced->metadata == metadata;
}

SessionAnswer run_browser_operation(RunnerLink& link, const browser_link::BrowserCommand& command,
                                    const BrowserSessionTiming& timing) {
  // 1.
  if (browser_link::validate_browser_command(command) != kOk) return BrowserErrorCode::kRequestInvalid;
  // 2.
  if (const auto code = check_origin_authority(link); code != kOk) return code;
  // 3.
  RunnerExitState state;
  if (const auto code = runner_exit_status(link.runner, state); code != kOk) return code;
  if (state == RunnerExitState::kExited) return BrowserErrorCode::kHostIoFailed;
  // 4.
  std::string operation_id;
  if (const auto code = browser_link::new_prefixed_random_id(kOperationIdPrefix, operation_id); code != kOk) {
    return code;
  }
  // 5.
  const auto now = wall_now(timing);
  if (!now) return BrowserErrorCode::kHostIoFailed;
  // 6.
  browser_link::BrowserCommandEnvelope envelope;
  envelope.protocol_version = 2;
  envelope.operation_id = operation_id;
  envelope.session_id = link.session.session_id;
  envelope.workspace_generation = link.session.workspace_generation;
  envelope.sequence = link.next_command_sequence;
  envelope.command = command;
  const auto deadline = saturating_add(*now, static_cast<std::uint64_t>(timing.command_deadline.count()));
  if (const auto code = browser_link::write_runner_frame(link.session, link.socket.get(),
                                                         browser_link::Message(std::move(envelope)), *now, deadline);
      code != kOk) {
    return code;
  }
  // 7.
  if (!wall_now(timing)) return BrowserErrorCode::kHostIoFailed;
  browser_link::Message message;
  if (const auto code =
          browser_link::read_runner_message(link.session, link.socket.get(), frame_clock(timing), message);
      code != kOk) {
    return code;
  }
  // 8.
  const auto* response = std::get_if<browser_link::BrowserResponseEnvelope>(&message);
  if (response == nullptr) return BrowserErrorCode::kProtocolMismatch;
  // 9.
  auto matched = match_response_to_operation(*response, operation_id, link.session.session_id,
                                             link.session.workspace_generation);
  if (const auto* code = std::get_if<BrowserErrorCode>(&matched)) return *code;
  BrowserOperationOutcome outcome{std::move(std::get<BrowserSafeResult>(matched)), std::nullopt};
  // 10.
  if (std::holds_alternative<browser_link::ScreenshotMetadataResult>(outcome.result)) {
    if (!wall_now(timing)) return BrowserErrorCode::kHostIoFailed;
    browser_link::ScreenshotTransfer transfer;
    if (const auto code = browser_link::read_screenshot_transfer(link.session, link.socket.get(),
                                                                 frame_clock(timing), transfer);
        code != kOk) {
      return code;
    }
    if (!screenshot_metadata_matches(outcome.result, transfer.metadata)) {
      return BrowserErrorCode::kAuthenticationFailed;
    }
    const auto image = transfer.image();
    outcome.screenshot.emplace(image.begin(), image.end());
  }
  // 11.
  if (const auto code = check_origin_authority(link); code != kOk) return code;
  // 12.
  if (link.next_command_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return BrowserErrorCode::kReplayRejected;
  }
  ++link.next_command_sequence;
  return outcome;
}

void browser_session_thread_main(BrowserSessionContext context) {
  ::pthread_setname_np(::pthread_self(), kThreadName);
  const auto finished = context.finished;
  {
    BrowserSessionContext owned = std::move(context);
    SessionWorker(owned).run();
  }
  if (finished) finished->store(true, std::memory_order_release);
}

}  // namespace zarim
