#pragma once
// The standard error of a session's runner or nested display server: the
// last lines it wrote, kept for the log line that says why the session ended,
// and the lines the child marked for the log while the session lasts.
//
// The child writes into a pipe whose write end never blocks: a child that
// writes faster than the session drains loses lines rather than stalling.
// The session drains the read end while it waits anyway (about once a
// second, and at the end), keeping the last kTailBytes, and of what came
// since the last look at the marked lines, at most kTailBytes too.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

class ErrorTail {
 public:
  static constexpr std::size_t kTailBytes = 8192;

  // The pipe; `write_end` receives the child's end (close-on-exec: the spawn
  // places it at descriptor 2). nullopt when no pipe could be made.
  static std::optional<ErrorTail> open(UniqueFd& write_end);

  // Reads what is waiting, without blocking.
  void drain();
  // Drains, then the last `count` complete or partial lines, oldest first,
  // without control characters; empty lines are skipped.
  std::vector<std::string> last_lines(std::size_t count);
  // Drains, then the complete lines that begin with `marker` and arrived
  // since the last call, oldest first, without the marker and without
  // control characters. A line cut short by the bound on what is kept is
  // left out.
  std::vector<std::string> take_marked_lines(std::string_view marker);

 private:
  explicit ErrorTail(UniqueFd read_end) : read_(std::move(read_end)) {}
  void cut_unread();
  UniqueFd read_;
  std::string tail_;
  std::string unread_;    // what arrived since the last take_marked_lines
  bool unread_cut_ = false;  // unread_ begins inside a line
};

// How a child ended, from waitid's report.
struct ChildExit {
  bool signalled = false;
  int value = 0;  // the exit status, or the signal's number
};

// "exited with status 1", "was killed by signal 9 (SIGKILL)".
std::string describe_child_exit(const ChildExit& exit);

// A non-blocking look at whether the child `pid` has ended, leaving it to be
// reaped (its process group stays reserved until then). nullopt while it
// runs or when it cannot be waited for.
std::optional<ChildExit> peek_child_exit(pid_t pid);

}  // namespace zarim
