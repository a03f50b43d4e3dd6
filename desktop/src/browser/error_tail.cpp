/*
 * Collects what a child writes to its standard error and puts the way a child ended into words.
 * Each drain copies the pipe's bytes into two bounded buffers, one for the latest lines and one
 * for marked lines not yet taken, so reading one never uses up the other. Both line readers drain
 * first and so see output still waiting in the pipe.
 */
#include "desktop/src/browser/error_tail.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zarim {

namespace {

// A line as the log may show it: without control bytes.
std::string printable(std::string_view line) {
  std::string out;
  for (const char c : line) {
    // Without the cast, a signed char would make bytes from 0x80 up negative and drop them, and
    // with them any UTF-8 text.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) out.push_back(c);
  }
  return out;
}

// Room for a burst between two drains; the kernel may grant less.
constexpr int kPipeBytes = 256 * 1024;

}  // namespace

std::optional<ErrorTail> ErrorTail::open(UniqueFd& write_end) {
  int fds[2];
  // O_NONBLOCK on both ends: the child's writes fail instead of waiting when
  // the pipe is full, and the drain never waits.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]);
  write_end = UniqueFd(fds[1]);
  ::fcntl(read_end.get(), F_SETPIPE_SZ, kPipeBytes);
  return ErrorTail(std::move(read_end));
}

void ErrorTail::drain() {
  if (!read_) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail_.append(buffer, static_cast<std::size_t>(n));
    unread_.append(buffer, static_cast<std::size_t>(n));
    // Trimming waits for twice the bound, 16384 bytes, so the front is not erased after every
    // read; the trim after the loop restores 8192.
    if (tail_.size() > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
    if (unread_.size() > 2 * kTailBytes) cut_unread();
  }
  if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  if (unread_.size() > kTailBytes) cut_unread();
}

void ErrorTail::cut_unread() {
  unread_.erase(0, unread_.size() - kTailBytes);
  unread_cut_ = true;
}

std::vector<std::string> ErrorTail::last_lines(std::size_t count) {
  drain();
  std::vector<std::string> lines;
  std::size_t end = tail_.size();
  while (end > 0 && lines.size() < count) {
    // Walks backwards from newline to newline: "a\n\nb\n" gives an empty piece, "b", another empty
    // piece, then "a", and inserting at the front returns a, b.
    const std::size_t start = tail_.rfind('\n', end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    std::string line = printable(std::string_view(tail_).substr(from, end - from));
    if (!line.empty()) lines.insert(lines.begin(), std::move(line));
    if (start == std::string::npos) break;
    end = start;
  }
  return lines;
}

std::vector<std::string> ErrorTail::take_marked_lines(std::string_view marker) {
  drain();
  std::vector<std::string> marked;
  std::size_t start = 0;
  for (std::size_t end; (end = unread_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(unread_).substr(start, end - start);
    // After a cut, the first piece may be the tail of a longer line and could match the marker by
    // chance, so it is skipped.
    const bool whole = start > 0 || !unread_cut_;
    if (!whole || !line.starts_with(marker)) continue;
    marked.push_back(printable(line.substr(marker.size())));
  }
  if (start > 0) unread_cut_ = false;
  // An unfinished last line stays for the next call: "a\nb" leaves "b".
  unread_.erase(0, start);
  return marked;
}

std::string describe_child_exit(const ChildExit& exit) {
  if (!exit.signalled) return "exited with status " + std::to_string(exit.value);
  const char* abbreviation = ::sigabbrev_np(exit.value);
  return "was killed by signal " + std::to_string(exit.value) +
         (abbreviation != nullptr ? std::string(" (SIG") + abbreviation + ")" : std::string());
}

std::optional<ChildExit> peek_child_exit(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the child waitable; with WNOHANG a running child gives 0 and leaves si_pid at
    // zero.
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r != 0 || info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ChildExit{false, info.si_status};
  return ChildExit{true, info.si_status};
}

}  // namespace zarim
