#include "desktop/src/api/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

namespace zarim {
namespace {

TEST(RunBlocking, ValuesErrorsAndDeadWorkers) {
  AsyncRuntime rt;
  auto v = rt.run_blocking([]() -> Result<int> { return 42; });
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);
  auto e = rt.run_blocking([]() -> Result<int> { return new_api_error("c", "m"); });
  EXPECT_EQ(e.error().code, "c");
  auto dead = rt.run_blocking([]() -> Result<int> { throw std::runtime_error("gone"); });
  EXPECT_EQ(dead.error().code, "worker_join_failed");
  EXPECT_EQ(dead.error().message, "task panicked: gone");
}

TEST(AsyncRuntime, TasksWaitingOnBlockingWorkDoNotStarveEachOther) {
  // More waiting tasks than cores: each blocks until all have started.
  AsyncRuntime rt;
  constexpr int kTasks = 32;
  std::latch all_started(kTasks);
  std::atomic<int> done{0};
  std::latch finished(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&] {
      auto r = rt.run_blocking([&]() -> Result<int> {
        all_started.arrive_and_wait();
        return 1;
      });
      if (r.ok()) done.fetch_add(1);
      finished.count_down();
    });
  }
  finished.wait();
  EXPECT_EQ(done.load(), kTasks);
}

}  // namespace
}  // namespace zarim

namespace zarim {
namespace {

TEST(AsyncRuntime, LastOwnerMayBeItsOwnTask) {
  // A task holding the last reference destroys the runtime from its own thread.
  std::latch done(1);
  {
    auto rt = std::make_shared<AsyncRuntime>();
    rt->spawn([rt, &done]() mutable {
      rt.reset();
      done.count_down();
    });
  }
  done.wait();
}

}  // namespace
}  // namespace zarim
