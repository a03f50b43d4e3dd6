#include "native/zarim-browser-runner/serving/parent_watchdog.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "native/zarim-browser-runner/serving/transport.h"

namespace zarim::browser_runner {
namespace {

bool parent_alive(const WatchdogContext& c) {
  if (c.parent_pid == 0 || c.parent_pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Another user's process answers EPERM: it exists.
  if (::kill(static_cast<pid_t>(c.parent_pid), 0) != 0 && errno != EPERM) return false;
  if (!c.parent_pidfd) return true;
  // A pidfd turns readable once its process has exited.
  pollfd p{c.parent_pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Sleeps one interval, waking early when the parent exits.
void wait_interval(const WatchdogContext& c) {
  if (c.parent_pidfd) {
    pollfd p{c.parent_pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(c.interval.count())) >= 0) return;
  }
  std::this_thread::sleep_for(c.interval);
}

}  // namespace

UniqueFd open_parent_pidfd(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return UniqueFd();
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

bool parent_exited_within(std::uint32_t pid, const UniqueFd& pidfd, std::chrono::milliseconds bound) {
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(bound.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
  }
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void parent_watchdog_loop(WatchdogContext context) {
  if (context.stop->load(std::memory_order_acquire)) return;
  for (;;) {
    if (!parent_alive(context)) {
      // Queued before the socket is cut: the transport's own failure, which
      // the cut causes, must reach the loop after it, or the runner would end
      // naming an I/O failure instead of the lost parent.
      context.events->post(ParentLost{});
      ::shutdown(context.socket.get(), SHUT_RDWR);
      return;
    }
    wait_interval(context);
    if (context.stop->load(std::memory_order_acquire)) return;
  }
}

std::optional<std::thread> spawn_parent_watchdog(WatchdogContext context, std::shared_ptr<bool> panicked) {
  try {
    return std::thread([context = std::move(context), panicked]() mutable {
      set_current_thread_name("zarim-browser-parent-watchdog");
      try {
        parent_watchdog_loop(std::move(context));
      } catch (...) {
        *panicked = true;
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace zarim::browser_runner
