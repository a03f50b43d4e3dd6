#pragma once
// Test support: a pseudo-terminal the test holds, raw, so that whatever is
// pushed into it waits in its input queue, read without blocking.

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "desktop/src/lib/unique_fd.h"

namespace zarim::testing_support {

class HeldTerminal {
 public:
  HeldTerminal() {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    master_.reset(master);
    slave_.reset(slave);
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    ::fcntl(slave, F_SETFL, O_NONBLOCK);
  }
  bool valid() const { return slave_.valid(); }
  int slave() const { return slave_.get(); }
  // What waits in the input queue, taken out.
  std::string pending() const {
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(slave_.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  UniqueFd master_, slave_;
};

}  // namespace zarim::testing_support
