#pragma once
// Waiting on a condition in the display tests: polled, never a fixed sleep,
// and given up after 20 s so that a lost condition fails the test instead of
// hanging the suite.

#include <chrono>
#include <functional>
#include <thread>

namespace zarim::testing {

inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace zarim::testing
