/*
 * Uses an eventfd's counter as a lasting stop flag: set adds to it and nothing here reads it back,
 * so it stays readable for later checks and waits.
 */
#include "desktop/src/lib/stop_event.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

namespace zarim {

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopEvent::set() const {
  // An eventfd write takes an eight-byte integer.
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

bool StopEvent::is_set() const {
  struct pollfd p {fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool StopEvent::wait_ready(int fd, short events) const {
  struct pollfd p[2] = {{fd, events, 0}, {fd_.get(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0) {
    if (errno != EINTR) return true;
  }
  return p[1].revents == 0 || p[0].revents != 0;
}

}  // namespace zarim
