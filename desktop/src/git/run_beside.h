#pragma once
// Independent git runs of one command go side by side.

#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "desktop/src/lib/exit_fence.h"

namespace zarim {

// `task` on a thread of its own; run at `get` when no thread can be started
// (and never, when nobody asks). The future waits for the thread when it goes.
// The thread carries the caller's exit fence: a command the program's end
// leaves behind leaves its runs beside it behind too, fenced alike.
template <typename Task>
auto start_beside(Task task) -> std::future<decltype(task())> {
  auto fenced = [fence = current_exit_fence(), task = std::move(task)]() mutable {
    const ThreadExitFence carried(fence);
    return task();
  };
  try {
    return std::async(std::launch::async, fenced);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(fenced));
  }
}

}  // namespace zarim
