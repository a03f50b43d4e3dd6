#include "desktop/src/browser/start_failure.h"

#include <string>

#include "desktop/src/browser/browser_session_registry.h"

namespace zarim {

namespace {

std::string account(uid_t uid, const Json& name) {
  std::string text = "uid " + std::to_string(uid);
  if (name.is_string()) text += " (" + name.get<std::string>() + ")";
  return text;
}

std::string runner_file_cause(const RunnerFileFinding& finding, const Json& described) {
  const std::string file = "the runner file " + finding.path;
  switch (finding.fault) {
    case RunnerFileFault::kNone: return {};
    case RunnerFileFault::kMissing: return file + " does not exist";
    case RunnerFileFault::kUnreadable: return file + " cannot be read";
    case RunnerFileFault::kNotRegularFile: return file + " is not a regular file (a link or a directory)";
    case RunnerFileFault::kForeignOwner:
      return file + " belongs to " + account(finding.owner, described["runnerOwner"]) +
             ", but the program runs as " + account(finding.user, described["user"]) +
             "; the runner starts only when its file belongs to the user who runs the program: build the "
             "program as that user, or have the file's owner hand it over (chown " +
             (described["user"].is_string() ? described["user"].get<std::string>() : std::to_string(finding.user)) +
             " " + finding.path + ")";
    case RunnerFileFault::kNotExecutable: return file + " is not executable by its owner";
    case RunnerFileFault::kWritableByOthers: return file + " is writable by its group or by others";
    case RunnerFileFault::kBadSize: return file + " is empty or larger than 128 MiB";
    case RunnerFileFault::kReplaced: return file + " was replaced while it was checked";
    case RunnerFileFault::kNotPackaged: return file + " is not the runner this build packaged";
    case RunnerFileFault::kSignatureInvalid: return file + " has no valid signature";
  }
  return {};
}

std::string cause(const BrowserStartFailure& failure, const Json& described) {
  switch (failure.obstacle) {
    case StartObstacle::kUnknown: return {};
    case StartObstacle::kWorkspaceClosed: return "the workspace was closed";
    case StartObstacle::kRunNotRunning: return "the chosen background run is not running in this workspace";
    case StartObstacle::kSessionLimit: return "four browser sessions are already open";
    case StartObstacle::kRunnerNotRecorded: return "the runner's location was not recorded when the program started";
    case StartObstacle::kBuildUnbound: return "this build packaged no runner digest";
    case StartObstacle::kOriginNotServed: return "the chosen background run does not listen on the requested origin";
    case StartObstacle::kSigningKeyMissing: return "this build has no key to verify the runner's signature";
    case StartObstacle::kRunnerFile: return runner_file_cause(failure.runner, described);
    case StartObstacle::kLauncherUnavailable: return "the sandbox launcher is unavailable";
    case StartObstacle::kRunnerLaunch: return "the sandboxed runner could not be started";
    case StartObstacle::kRunnerHandshake: return "the runner did not connect or did not identify itself as expected";
    case StartObstacle::kTimedOut: return "the runner did not become ready in time";
  }
  return {};
}

}  // namespace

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
    case StartObstacle::kRunnerLaunch: return "runner_launch_failed";
    case StartObstacle::kRunnerHandshake: return "runner_handshake_failed";
    case StartObstacle::kTimedOut: return "start_timed_out";
  }
  return "";
}

ApiError browser_start_failure_to_app_error(const BrowserStartFailure& failure) {
  ApiError error = browser_error_to_app_error(failure.code);
  const std::string_view reason = start_obstacle_reason(failure);
  if (reason.empty()) return error;
  Json details = failure.obstacle == StartObstacle::kRunnerFile ? runner_file_finding_json(failure.runner)
                                                                 : Json::object();
  if (!details.is_object()) details = Json::object();
  details["reason"] = std::string(reason);
  std::string message = error.message;
  if (!message.empty() && message.back() == '.') message.pop_back();
  message += ": " + cause(failure, details) + ".";
  return api_error_with_owned_message(error.code, std::move(message), std::move(details));
}

}  // namespace zarim
