#include "desktop/src/api/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/testing/poll_until.h"
#include "desktop/src/lib/testing/proc_files.h"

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

// Two jobs submitted while one worker is idle: the second does not wait for
// the first (which here waits for the second) to end.
TEST(ElasticPool, AJobNeverWaitsBehindAnotherForItsWorker) {
  for (int round = 0; round < 20; ++round) {
    ElasticPool pool("test", 8);
    std::promise<void> warmed;
    pool.submit([&] { warmed.set_value(); });
    warmed.get_future().wait();
    ASSERT_TRUE(testing::poll_until([&] { return pool.idle() == 1; }, std::chrono::seconds(10)));
    std::promise<void> second_ran;
    auto second = second_ran.get_future().share();
    std::atomic<bool> first_saw_second{false};
    std::promise<void> first_done;
    pool.submit([&, second] {
      first_saw_second = second.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      first_done.set_value();
    });
    pool.submit([&] { second_ran.set_value(); });
    first_done.get_future().wait();
    EXPECT_TRUE(first_saw_second.load()) << "round " << round << ": the second job waited for the first";
    pool.shutdown();
  }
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

namespace zarim {
namespace {

TEST(RunReading, ValuesErrorsAndDeadWorkersAsRunBlocking) {
  AsyncRuntime rt;
  auto v = rt.run_reading([]() -> Result<int> { return 42; });
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);
  auto e = rt.run_reading([]() -> Result<int> { return new_api_error("c", "m"); });
  EXPECT_EQ(e.error().code, "c");
  auto dead = rt.run_reading([]() -> Result<int> { throw std::runtime_error("gone"); });
  EXPECT_EQ(dead.error().code, "worker_join_failed");
  EXPECT_EQ(dead.error().message, "task panicked: gone");
}

// A read that never returns (as one waiting in the kernel on a mount that
// never answers) holds neither the runtime's end nor the task waiting for
// it; when it returns at last, its thread stops at its first digest.
TEST(RunReading, TheEndLeavesAReadBehindAndItsThreadNeverReachesOpenSsl) {
  auto rt = std::make_shared<AsyncRuntime>();
  std::promise<void> kernel_answers;
  std::shared_future<void> answered = kernel_answers.get_future().share();
  std::atomic<pid_t> reader{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> digested{false};
  std::promise<Result<std::string>> outcome;
  ASSERT_TRUE(rt->spawn([&, answered] {
    outcome.set_value(rt->run_reading([&, answered]() -> Result<std::string> {
      reader = static_cast<pid_t>(::syscall(SYS_gettid));
      answered.wait();
      returned = true;
      std::string digest = sha256_hex(std::string_view("read"));
      digested = true;
      return digest;
    }));
  }));
  ASSERT_TRUE(testing::poll_until([&] { return reader.load() != 0; }, std::chrono::seconds(20)));

  auto ended = std::async(std::launch::async, [rt] { rt->shutdown(); });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the end waited for the read";
  auto answer = outcome.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const Result<std::string> given_up = answer.get();
  ASSERT_FALSE(given_up.ok());
  EXPECT_EQ(given_up.error().code, "worker_join_failed");
  EXPECT_EQ(given_up.error().message, "task was cancelled");
  // Nothing more starts.
  EXPECT_EQ(rt->run_reading([]() -> Result<int> { return 1; }).error().message, "task was cancelled");

  kernel_answers.set_value();
  ASSERT_TRUE(testing::poll_until([&] { return returned.load() && testing::thread_asleep(reader.load()); },
                                  std::chrono::seconds(20)));
  EXPECT_FALSE(digested.load()) << "a read left behind used OpenSSL after the end";
}

}  // namespace
}  // namespace zarim
