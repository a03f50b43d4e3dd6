#pragma once
// Why a browser session did not start. The runner link code alone decides
// what the caller is told, as for any browser failure (the reply has no room
// for more); the obstacle says which condition stopped the start, and the
// application's log names it exactly (a runner file of another owner, no
// sandbox launcher, a site the chosen run does not serve).

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/browser/runner_file_check.h"
#include "desktop/src/browser/session_end.h"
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
  kPrivatePlace,      // the user's private place was refused at start-up: see the detail
  kRunnerLaunch,      // the sandboxed runner could not be started
  kDisplayStart,      // its nested display server did not start: see the step
  kRunnerHandshake,   // it started but did not connect and identify itself as expected
  kRunnerStart,       // it identified itself but did not show the page (its answer to the start)
  kTimedOut,
};

struct BrowserStartFailure {
  // Implicit: every plain code is a failure of unknown cause.
  BrowserStartFailure(browser_link::BrowserErrorCode failure_code,  // NOLINT(google-explicit-constructor)
                      StartObstacle failure_obstacle = StartObstacle::kUnknown, RunnerFileFinding finding = {},
                      std::string failure_detail = {})
      : code(failure_code), obstacle(failure_obstacle), runner(std::move(finding)), detail(std::move(failure_detail)) {}

  browser_link::BrowserErrorCode code;
  StartObstacle obstacle;
  RunnerFileFinding runner;  // for kRunnerFile
  std::string detail;        // for kPrivatePlace: what was refused there, and what to do
  // For a start that got as far as starting the runner or its nested display
  // server: how each stood when the start gave up (no exit: it was still
  // running, and the start's end killed it) and its last lines of standard
  // error.
  bool runner_started = false;
  ChildEnd runner_end;
  bool display_started = false;
  ChildEnd display_end;
  // The step that failed, in words ("the server did not say it accepts
  // connections within 10 s"), where the obstacle alone does not say it.
  std::string step;
};

// "workspace_closed", "run_not_running", ..., the runner file's own reason
// for kRunnerFile; empty for kUnknown.
std::string_view start_obstacle_reason(const BrowserStartFailure& failure);

// The cause in one line (English, for the log).
std::string describe_start_failure(const BrowserStartFailure& failure);

// The log's text: a headline with the link code, the reason and the cause,
// then the last lines of standard error of the runner and of its nested
// display server, as a session's end quotes them.
std::string start_failure_log_text(const BrowserStartFailure& failure);

// Writes start_failure_log_text to the application's log (standard error).
void log_start_failure(const BrowserStartFailure& failure);

}  // namespace zarim
