#pragma once
// Independent git runs of one command go side by side.

#include <future>
#include <system_error>
#include <utility>

namespace zarim {

// `task` on a thread of its own; run at `get` when no thread can be started
// (and never, when nobody asks). The future waits for the thread when it goes.
template <typename Task>
auto start_beside(Task task) -> std::future<decltype(task())> {
  try {
    return std::async(std::launch::async, task);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(task));
  }
}

}  // namespace zarim
