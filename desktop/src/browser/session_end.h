#pragma once
// Why a browser session that was ready has ended. Nobody waits for a session
// that ends between requests, so its worker writes one line to the
// application's log (standard error) for every end: what ended it, with the
// exit and last lines of standard error of the runner and of its nested
// display server when either of them ended. A later request only learns
// that the session is gone (its code has no room for more); the page words
// that and points to this line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/browser/error_tail.h"
#include "native/browser_link/contract_records.h"

namespace zarim {

enum class SessionEndCause : std::uint8_t {
  kStopped,           // the stop command
  kRemoved,           // the application stopped it (a workspace close, a revocation, the program's exit)
  kWorkspaceClosed,
  kRunEnded,          // the managed run serving its site ended
  kRunStopRequested,  // that run was asked to stop
  kRunReplaced,       // that run's registration now names another process
  kOriginLost,        // the run's process group no longer owns the site's port
  kRunnerEnded,
  kDisplayEnded,      // its nested display server ended
  kOperationFailed,   // an operation failed while the runner and its display lived
  kUnused,            // ready after the registry had stopped waiting for it
};

// What ended one of the session's two processes.
struct ChildEnd {
  std::optional<ChildExit> exit;        // none: still running when the session ended
  std::vector<std::string> last_lines;  // of its standard error
};

struct SessionEndReport {
  std::string session_id;
  std::string managed_run_id;
  std::string origin;
  SessionEndCause cause = SessionEndCause::kRemoved;
  // The failed operation's code, when an operation failed.
  std::optional<browser_link::BrowserErrorCode> code;
  ChildEnd runner;
  ChildEnd display;
  bool has_display = false;
};

// "stopped", "run_ended", "runner_ended", ...
std::string_view session_end_reason(SessionEndCause cause);

// The log's text: one headline, then one line for each line of standard
// error kept (control characters removed, secrets redacted); every line
// begins with "zarim: " and ends with a line feed.
std::string describe_session_end(const SessionEndReport& report);

// `who` ("the runner") and how it ended ("exited with status 1", "was
// killed by signal 9 (SIGKILL)"), or that it was still running.
std::string child_words(std::string_view who, const ChildEnd& end);

// One log line for each of `end`'s last lines, under `whose` ("runner"):
// control characters removed, secrets redacted.
std::string quoted_lines(std::string_view whose, const ChildEnd& end);

// Writes describe_session_end to standard error in one write.
void log_session_end(const SessionEndReport& report);

}  // namespace zarim
