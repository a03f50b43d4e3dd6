// What the log says of a failed start: the first process to end is the
// cause, each process is named once, a wait that ran out is named with its
// length, and the processes' last lines follow, redacted and cleaned.

#include "desktop/src/browser/start_failure.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarim {
namespace {

using browser_link::BrowserErrorCode;

BrowserStartFailure after_launch(BrowserErrorCode code, StartObstacle obstacle) {
  BrowserStartFailure failure(code, obstacle);
  failure.runner_started = true;
  failure.display_started = true;
  return failure;
}

TEST(StartFailureLog, NamesTheRealCauseAndEachProcessOnce) {
  struct Case {
    const char* name;
    BrowserStartFailure failure;
    std::string headline;  // the first line, whole
  };
  auto runner_ended = after_launch(BrowserErrorCode::kHostIoFailed, StartObstacle::kRunnerStart);
  runner_ended.runner_end.exit = ChildExit{false, 1};
  auto display_ended = after_launch(BrowserErrorCode::kHostIoFailed, StartObstacle::kRunnerStart);
  display_ended.display_end.exit = ChildExit{true, 9};
  auto both_ended = after_launch(BrowserErrorCode::kHostIoFailed, StartObstacle::kRunnerHandshake);
  both_ended.runner_end.exit = ChildExit{true, 9};
  both_ended.display_end.exit = ChildExit{false, 0};
  auto answer_late = after_launch(BrowserErrorCode::kDeadlineExpired, StartObstacle::kRunnerStart);
  answer_late.step = "its answer to the start did not come within the application's wait of 65000 ms";
  auto refused = after_launch(BrowserErrorCode::kInvalidTransition, StartObstacle::kRunnerStart);
  BrowserStartFailure display_start(BrowserErrorCode::kReleaseGateClosed, StartObstacle::kDisplayStart);
  display_start.step = "it closed its readiness pipe before it accepted connections";
  display_start.display_started = true;
  display_start.display_end.exit = ChildExit{false, 1};
  BrowserStartFailure launch(BrowserErrorCode::kHostIoFailed, StartObstacle::kRunnerLaunch);
  launch.step = "the sandbox launcher did not start it";
  BrowserStartFailure limit(BrowserErrorCode::kInvalidTransition, StartObstacle::kSessionLimit);

  const std::vector<Case> cases = {
      {"the runner exited", runner_ended,
       "zarim: a browser session did not start (BROWSER_HOST_IO_FAILED, runner_start_failed): the runner did not "
       "show the page: the runner ended before it showed the page: it exited with status 1; its nested display "
       "server was still running"},
      {"its display was killed", display_ended,
       "zarim: a browser session did not start (BROWSER_HOST_IO_FAILED, runner_start_failed): the runner did not "
       "show the page: its nested display server ended before the runner showed the page: it was killed by signal 9 "
       "(SIGKILL); the runner was still running"},
      {"both ended, the runner named first", both_ended,
       "zarim: a browser session did not start (BROWSER_HOST_IO_FAILED, runner_handshake_failed): the runner did "
       "not connect or did not identify itself as expected: the runner ended before it connected: it was killed by "
       "signal 9 (SIGKILL); its nested display server exited with status 0"},
      {"the answer's wait ran out", answer_late,
       "zarim: a browser session did not start (BROWSER_DEADLINE_EXPIRED, runner_start_failed): the runner did not "
       "show the page: its answer to the start did not come within the application's wait of 65000 ms; the runner "
       "was still running; its nested display server was still running"},
      {"the runner refused", refused,
       "zarim: a browser session did not start (BROWSER_INVALID_TRANSITION, runner_start_failed): the runner did "
       "not show the page: the runner answered that it could not: its first page did not arrive within the "
       "runner's first-page wait, or the runner could not load it; the runner was still running; its nested display "
       "server was still running"},
      {"the display did not start", display_start,
       "zarim: a browser session did not start (BROWSER_RELEASE_GATE_CLOSED, display_start_failed): the runner's "
       "nested display server did not start: it closed its readiness pipe before it accepted connections; its "
       "nested display server exited with status 1"},
      {"the launcher ran nothing", launch,
       "zarim: a browser session did not start (BROWSER_HOST_IO_FAILED, runner_launch_failed): the sandboxed runner "
       "could not be started: the sandbox launcher did not start it"},
      {"the limit", limit,
       "zarim: a browser session did not start (BROWSER_INVALID_TRANSITION, session_limit): four browser sessions "
       "are already open or starting"},
  };
  for (const auto& c : cases) {
    const std::string text = start_failure_log_text(c.failure);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.headline) << c.name;
  }
}

TEST(StartFailureLog, QuotesEachProcessLastLinesCleanedAndRedacted) {
  auto failure = after_launch(BrowserErrorCode::kHostIoFailed, StartObstacle::kRunnerStart);
  failure.runner_end.exit = ChildExit{false, 1};
  failure.runner_end.last_lines = {"zarim-browser-runner: the display :1000 could not be opened\x1b[0m",
                                   "key AKIAABCDEFGHIJKLMNOP"};
  failure.display_end.last_lines = {"Xephyr unable to use SHM XImages"};
  const std::string text = start_failure_log_text(failure);
  EXPECT_NE(text.find("\nzarim:   runner: zarim-browser-runner: the display :1000 could not be opened[0m\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("AKIAABCDEFGHIJKLMNOP"), std::string::npos) << text;
  EXPECT_NE(text.find("\nzarim:   nested display server: Xephyr unable to use SHM XImages\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace zarim
