/*
 * Turns the report of an ended browser session into log text and writes it to standard error.
 * describe_session_end() joins a short reason word with a sentence from cause_words(); when a
 * process or an operation was the cause, it adds how the processes stood and quotes their last
 * lines. The functions keep no state, so the text depends on the report alone.
 */
#include "desktop/src/browser/session_end.h"

#include <cstdio>

#include "desktop/src/security/secret_pattern.h"

namespace zarim {

namespace {

// Says why in words that fit after "ended (reason): ". The run id and origin appear only in the
// causes that concern them.
std::string cause_words(const SessionEndReport& r) {
  const std::string run = "its managed run " + r.managed_run_id;
  switch (r.cause) {
    case SessionEndCause::kStopped: return "it was stopped on request";
    case SessionEndCause::kRemoved:
      return "the application stopped it (its workspace was closed, local access was revoked, a request went "
             "unanswered, or the program is exiting)";
    case SessionEndCause::kWorkspaceClosed: return "its workspace was closed";
    case SessionEndCause::kRunEnded:
      return run + " ended (the line \"zarim: background run " + r.managed_run_id + " ended\" says how)";
    case SessionEndCause::kRunStopRequested: return run + " was asked to stop";
    case SessionEndCause::kRunReplaced: return run + " now runs another process";
    case SessionEndCause::kOriginLost: return run + " no longer listens on " + r.origin;
    case SessionEndCause::kRunnerEnded: return child_words("the runner", r.runner);
    case SessionEndCause::kDisplayEnded: return child_words("its nested display server", r.display);
    case SessionEndCause::kOperationFailed:
      return std::string("an operation failed (") +
             std::string(browser_link::browser_error_name(r.code.value_or(browser_link::BrowserErrorCode::kHostIoFailed))) +
             ")";
    case SessionEndCause::kUnused: return "it became ready after its start had been given up";
  }
  // Reached only for a value outside the enumeration, since each listed cause returns above.
  return {};
}

}  // namespace

// Without a recorded exit the child counts as alive: "the runner was still running".
std::string child_words(std::string_view who, const ChildEnd& end) {
  return std::string(who) + (end.exit ? " " + describe_child_exit(*end.exit) : std::string(" was still running"));
}

// Gives one log line per kept line, with secrets redacted; no kept lines give an empty string.
std::string quoted_lines(std::string_view whose, const ChildEnd& end) {
  std::string out;
  for (const auto& line : end.last_lines) {
    std::string shown = redact_secrets(line);
    // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
    // and be erased, breaking UTF-8 text.
    std::erase_if(shown, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    out += "zarim:   ";
    out += whose;
    out += ": ";
    out += shown;
    out += '\n';
  }
  return out;
}

// One fixed word per cause, apart from the prose, so the wording of a sentence can change without
// changing the word.
std::string_view session_end_reason(SessionEndCause cause) {
  switch (cause) {
    case SessionEndCause::kStopped: return "stopped";
    case SessionEndCause::kRemoved: return "removed";
    case SessionEndCause::kWorkspaceClosed: return "workspace_closed";
    case SessionEndCause::kRunEnded: return "run_ended";
    case SessionEndCause::kRunStopRequested: return "run_stop_requested";
    case SessionEndCause::kRunReplaced: return "run_replaced";
    case SessionEndCause::kOriginLost: return "origin_lost";
    case SessionEndCause::kRunnerEnded: return "runner_ended";
    case SessionEndCause::kDisplayEnded: return "display_ended";
    case SessionEndCause::kOperationFailed: return "operation_failed";
    case SessionEndCause::kUnused: return "unused";
  }
  return "";
}

std::string describe_session_end(const SessionEndReport& r) {
  std::string out = "zarim: browser session " + r.session_id + " ended (" +
                    std::string(session_end_reason(r.cause)) + "): " + cause_words(r);
  // When the runner's side ended it, how each of the two processes stood,
  // and their last words.
  const bool processes = r.cause == SessionEndCause::kRunnerEnded || r.cause == SessionEndCause::kDisplayEnded ||
                         r.cause == SessionEndCause::kOperationFailed;
  if (processes) {
    // The process that caused the end was already described by cause_words(), so only the other
    // one is added here.
    if (r.cause != SessionEndCause::kRunnerEnded) out += "; " + child_words("the runner", r.runner);
    if (r.cause != SessionEndCause::kDisplayEnded && r.has_display) {
      out += "; " + child_words("its nested display server", r.display);
    }
  }
  out += '\n';
  if (processes) {
    out += quoted_lines("runner", r.runner);
    // Needs no check of has_display, because a display without kept lines adds nothing.
    out += quoted_lines("nested display server", r.display);
  }
  return out;
}

void log_session_end(const SessionEndReport& report) {
  // Unbuffered: the lines go out whole, as the other log lines do.
  const std::string text = describe_session_end(report);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace zarim
