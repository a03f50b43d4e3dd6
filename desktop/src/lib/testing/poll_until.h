#pragma once
// Waiting in tests on what another thread or process makes true: polled,
// never a fixed sleep, and given up after a bound so that a lost condition
// fails its test instead of hanging the suite. Each test support names its
// own bound on top of this one loop.

#include <chrono>
#include <functional>
#include <thread>

namespace zarim::testing {

inline bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace zarim::testing
