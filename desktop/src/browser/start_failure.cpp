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
    case StartObstacle::kRunnerHandshake: return "runner_handshake_failed";
    case StartObstacle::kRunnerStart: return "runner_start_failed";
    case StartObstacle::kTimedOut: return "start_timed_out";
  }
  return "";
}

std::string describe_start_failure(const BrowserStartFailure& failure) {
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
    case StartObstacle::kRunnerLaunch: return "the sandboxed runner could not be started";
    case StartObstacle::kRunnerHandshake: return "the runner did not connect or did not identify itself as expected";
    case StartObstacle::kRunnerStart:
      return "the runner did not show the page: it did not arrive within the runner's first-page wait, or the "
             "runner could not load it";
    case StartObstacle::kTimedOut: return "the runner did not become ready in time";
  }
  return {};
}

void log_start_failure(const BrowserStartFailure& failure) {
  const std::string_view reason = start_obstacle_reason(failure);
  std::fprintf(stderr, "zarim: a browser session did not start (%s%s%.*s): %s\n",
               std::string(browser_link::browser_error_name(failure.code)).c_str(), reason.empty() ? "" : ", ",
               static_cast<int>(reason.size()), reason.data(), describe_start_failure(failure).c_str());
}

}  // namespace zarim
