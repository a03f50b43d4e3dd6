// Test-only IPC driver: builds the application state under $HOME with scripted
// shell services, reads one JSON line per request from standard input and
// prints one JSON line per reply, exactly as the page would receive it. Never
// installed, never linked into zarim-code. The line format is in the README.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/lib/inherited_descriptors.h"
#include "desktop/tools/ipc_driver/driver.h"
#include "desktop/tools/ipc_driver/exit_signals.h"

namespace {

// Standard input, line by line, until it closes or `closing` is set.
class InputLines {
 public:
  explicit InputLines(const zarim::StopEvent& closing) : closing_(closing) {}

  // The next line without its newline (a last line without one included);
  // nullopt at the end of the input or once closing.
  std::optional<std::string> next() {
    for (;;) {
      if (closing_.is_set()) return std::nullopt;
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (ended_) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, std::string());
      }
      if (!closing_.wait_ready(STDIN_FILENO, POLLIN)) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  const zarim::StopEvent& closing_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace

int main() {
  // As the application's main: nothing the driver was started with reaches
  // a run.
  if (int e = zarim::keep_inherited_descriptors_from_programs()) {
    std::cerr << "zarim-ipc-driver: the inherited descriptors could not be kept from its runs: " << std::strerror(e)
              << "\n";
    return 1;
  }
  std::ios::sync_with_stdio(false);
  const zarim::ExitSignals signals;
  if (!signals.valid()) {
    std::cerr << "zarim-ipc-driver: the exit signals could not be handled\n";
    return 1;
  }
  auto driver = zarim::IpcDriver::create();
  if (!driver) {
    std::cerr << "zarim-ipc-driver: set-up failed: " << driver.error().message << "\n";
    return 1;
  }
  InputLines input(signals.received());
  while (auto line = input.next()) {
    if (line->empty()) continue;
    auto out = (*driver)->handle_line(*line, &signals.received());
    if (out) std::cout << *out << "\n" << std::flush;
    if ((*driver)->restart_requested()) break;
  }
  signals.restore_defaults();  // as the window's end: a signal during the exit ends it at once
  auto restart = (*driver)->take_restart();
  driver->reset();  // the application's end
  if (restart) zarim::replace_process_with(*restart);
  return 0;
}
