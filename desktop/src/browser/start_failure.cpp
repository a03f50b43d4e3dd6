#include "desktop/src/browser/start_failure.h"

#include <cstdio>
#include <string>

namespace zarim {

std::string_view start_obstacle_reason(const BrowserStartFailure& failure) {
  switch (failure.obstacle) {
    case StartObstacle::kUnknown: return "";
    case StartObstacle::kWorkspaceClosed: return "workspace_closed";
    case StartObstacle::kRunNotRunning: return "run_not_running";
    case StartObstacle::kSessionLimit: return "session_limit";
    case StartObstacle::kRunnerNotRecorded: return "runner_not_recorded";
    case StartObstacle::kBuildUnbound: return "build_unbound";
    case StartObstacle::kOriginNotServed: return "origin_not_served";
    case StartObstacle::kSigningKeyMissing: return "signing_key_missing";
    case StartObstacle::kRunnerFile: return runner_file_fault_reason(failure.runner.fault);
    case StartObstacle::kLauncherUnavailable: return "launcher_unavailable";
    case StartObstacle::kPrivatePlace: return "private_place_refused";
    case StartObstacle::kRunnerLaunch: return "runner_launch_failed";
    case StartObstacle::kDisplayStart: return "display_start_failed";
    case StartObstacle::kRunnerHandshake: return "runner_handshake_failed";
    case StartObstacle::kRunnerStart: return "runner_start_failed";
    case StartObstacle::kTimedOut: return "start_timed_out";
  }
  return "";
}

namespace {

// What stopped the start once a process of it was running: the first of the
// two that ended, else the code the link failed with.
std::string process_cause(const BrowserStartFailure& f, std::string_view before) {
  using browser_link::BrowserErrorCode;
  if (f.runner_started && f.runner_end.exit) {
    return "the runner ended before it " + std::string(before) + ": it " + describe_child_exit(*f.runner_end.exit);
  }
  if (f.display_started && f.display_end.exit) {
    return "its nested display server ended before the runner " + std::string(before) + ": it " +
           describe_child_exit(*f.display_end.exit);
  }
  if (!f.step.empty()) return f.step;
  switch (f.code) {
    case BrowserErrorCode::kInvalidTransition:
      return "the runner answered that it could not: its first page did not arrive within the runner's first-page "
             "wait, or the runner could not load it";
    case BrowserErrorCode::kAuthenticationFailed:
      return "the runner did not identify itself as the one started for this session";
    default:
      return "the link to the runner failed (" + std::string(browser_link::browser_error_name(f.code)) +
             ") while the runner still ran";
  }
}

std::string obstacle_words(const BrowserStartFailure& failure) {
  switch (failure.obstacle) {
    case StartObstacle::kUnknown: return "no cause was recorded";
    case StartObstacle::kWorkspaceClosed: return "the workspace was closed";
    case StartObstacle::kRunNotRunning: return "the chosen background run is not running in this workspace";
    case StartObstacle::kSessionLimit: return "four browser sessions are already open or starting";
    case StartObstacle::kRunnerNotRecorded: return "the runner's location was not recorded when the program started";
    case StartObstacle::kBuildUnbound: return "this build packaged no runner digest";
    case StartObstacle::kOriginNotServed: return "the chosen background run does not listen on the requested origin";
    case StartObstacle::kSigningKeyMissing: return "this build has no key to verify the runner's signature";
    case StartObstacle::kRunnerFile: return describe_runner_file_finding(failure.runner);
    case StartObstacle::kLauncherUnavailable: return "the sandbox launcher is unavailable";
    case StartObstacle::kPrivatePlace:
      return "the user's private place was refused when the program started, and a session keeps its sockets and "
             "its display's cookie nowhere else: " +
             (failure.detail.empty() ? std::string("no private folder was made there") : failure.detail);
    case StartObstacle::kRunnerLaunch:
      return "the sandboxed runner could not be started" + (failure.step.empty() ? "" : ": " + failure.step);
    case StartObstacle::kDisplayStart:
      return "the runner's nested display server did not start" + (failure.step.empty() ? "" : ": " + failure.step);
    case StartObstacle::kRunnerHandshake:
      return "the runner did not connect or did not identify itself as expected: " +
             process_cause(failure, "connected");
    case StartObstacle::kRunnerStart:
      return "the runner did not show the page: " + process_cause(failure, "showed the page");
    case StartObstacle::kTimedOut:
      return "the runner did not become ready in time" + (failure.step.empty() ? "" : ": " + failure.step);
  }
  return {};
}

}  // namespace

std::string describe_start_failure(const BrowserStartFailure& failure) {
  std::string out = obstacle_words(failure);
  // Each process once: the one whose end the cause already names is not
  // named again.
  const bool after_launch =
      failure.obstacle == StartObstacle::kRunnerHandshake || failure.obstacle == StartObstacle::kRunnerStart;
  const bool runner_named = after_launch && failure.runner_started && failure.runner_end.exit;
  const bool display_named = after_launch && !runner_named && failure.display_started && failure.display_end.exit;
  if (failure.runner_started && !runner_named) out += "; " + child_words("the runner", failure.runner_end);
  if (failure.display_started && !display_named) {
    out += "; " + child_words("its nested display server", failure.display_end);
  }
  return out;
}

std::string start_failure_log_text(const BrowserStartFailure& failure) {
  const std::string_view reason = start_obstacle_reason(failure);
  std::string out = "zarim: a browser session did not start (" +
                    std::string(browser_link::browser_error_name(failure.code)) + (reason.empty() ? "" : ", ") +
                    std::string(reason) + "): " + describe_start_failure(failure) + "\n";
  out += quoted_lines("runner", failure.runner_end);
  out += quoted_lines("nested display server", failure.display_end);
  return out;
}

void log_start_failure(const BrowserStartFailure& failure) {
  // In one write, as the other log lines.
  const std::string text = start_failure_log_text(failure);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace zarim
