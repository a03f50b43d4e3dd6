#include "desktop/src/search/walk_threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <thread>

namespace zarim {
namespace {

// A thread confined to one processor (as `taskset` or a container's cpuset
// confines a process) is given one worker, whatever the machine has.
TEST(WalkThreadsTest, FollowTheAffinityMaskNotTheMachine) {
  std::size_t seen = 0;
  bool confined = false;
  std::thread([&] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(effective_walk_threads(0), std::min<std::size_t>(CPU_COUNT(&all), 64));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    confined = ::sched_setaffinity(0, sizeof one, &one) == 0;
    seen = effective_walk_threads(0);
  }).join();
  ASSERT_TRUE(confined);
  EXPECT_EQ(seen, 1u);
  // An explicit count is kept, within the bound.
  EXPECT_EQ(effective_walk_threads(3), 3u);
  EXPECT_EQ(effective_walk_threads(1000), 64u);
}

}  // namespace
}  // namespace zarim
