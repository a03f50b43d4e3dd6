#pragma once
// The runner must not outlive the application: this thread watches the
// parent and, once it is gone, cuts the pipe (which ends the transport's
// blocked read) and posts ParentLost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "desktop/src/lib/unique_fd.h"
#include "native/zarim-browser-runner/serving/host_events.h"

namespace zarim::browser_runner {

struct WatchdogContext {
  UniqueFd socket;           // a duplicate of the pipe socket; closed at the end
  std::uint32_t parent_pid = 0;
  // A pidfd of the parent, so that a reused pid cannot keep the runner alive;
  // invalid when none could be opened (signal 0 alone then decides).
  UniqueFd parent_pidfd;
  std::shared_ptr<HostEventQueue> events;
  std::shared_ptr<std::atomic<bool>> stop;
  std::chrono::milliseconds interval{500};
};

// A pidfd of `pid`, or an invalid descriptor.
UniqueFd open_parent_pidfd(std::uint32_t pid);

void parent_watchdog_loop(WatchdogContext context);

// Whether the parent has exited, waiting at most `bound` for its exit to show:
// a dying parent closes its end of the pipe a moment before its pidfd turns
// readable, so a transport that saw the pipe close can outrun the watchdog.
// Without a pidfd, signal 0 alone answers, at once.
bool parent_exited_within(std::uint32_t pid, const UniqueFd& pidfd, std::chrono::milliseconds bound);

// Starts "zarim-browser-parent-watchdog"; nullopt when it cannot be started.
std::optional<std::thread> spawn_parent_watchdog(WatchdogContext context, std::shared_ptr<bool> panicked);

}  // namespace zarim::browser_runner
