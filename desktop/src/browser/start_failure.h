#pragma once
// Why a browser session did not start. The runner link code decides what the
// caller is told, as for any browser failure; the obstacle says which
// condition stopped the start, so that the user reads a cause they can act
// on (a runner file of another owner, no sandbox launcher, a site the chosen
// run does not serve) instead of a bare failure.

#include <cstdint>
#include <string_view>

#include "desktop/src/browser/runner_file_check.h"
#include "desktop/src/lib/api_error.h"
#include "native/browser_link/contract_records.h"

namespace zarim {

enum class StartObstacle : std::uint8_t {
  kUnknown,
  kWorkspaceClosed,
  kRunNotRunning,     // the chosen run is not a running server of the workspace
  kSessionLimit,      // four sessions are open or starting
  kRunnerNotRecorded, // no runner path or data directory was recorded at start-up
  kBuildUnbound,      // the build packaged no runner digest
  kOriginNotServed,   // the run's process group does not own the origin's port
  kSigningKeyMissing,
  kRunnerFile,        // see the finding
  kLauncherUnavailable,
  kRunnerLaunch,      // the sandboxed runner could not be started
  kRunnerHandshake,   // it started but did not connect and identify itself as expected
  kTimedOut,
};

struct BrowserStartFailure {
  // Implicit: every plain code is a failure of unknown cause.
  BrowserStartFailure(browser_link::BrowserErrorCode failure_code,  // NOLINT(google-explicit-constructor)
                      StartObstacle failure_obstacle = StartObstacle::kUnknown, RunnerFileFinding finding = {})
      : code(failure_code), obstacle(failure_obstacle), runner(std::move(finding)) {}

  browser_link::BrowserErrorCode code;
  StartObstacle obstacle;
  RunnerFileFinding runner;  // for kRunnerFile
};

// "workspace_closed", "run_not_running", ..., the runner file's own reason
// for kRunnerFile; empty for kUnknown.
std::string_view start_obstacle_reason(const BrowserStartFailure& failure);

// browser_error_to_app_error of the code; a known obstacle adds its cause to
// the message and {"reason", ...the runner file's facts} as details.
ApiError browser_start_failure_to_app_error(const BrowserStartFailure& failure);

}  // namespace zarim
