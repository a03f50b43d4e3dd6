#pragma once
// Waiting on a condition in the display tests, given up after 20 s.

#include <chrono>
#include <functional>

#include "desktop/src/lib/testing/poll_until.h"

namespace zarim::testing {

inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  return poll_until(condition, std::chrono::seconds(20), every);
}

}  // namespace zarim::testing
