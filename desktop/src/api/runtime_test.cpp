#include "desktop/src/api/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <utility>

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/exit_fence.h"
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

// At the program's end the pool is abandoned: a worker that runs no job is
// joined there and then (one ending later would run its thread-exit handlers,
// OpenSSL's among them, while the exit tears that library down), and one
// whose job still runs is left behind; once that job returns, its worker does
// not end either, but waits for the process's exit.
TEST(ElasticPool, AbandonJoinsIdleWorkersAndOneLeftBehindNeverEnds) {
  ElasticPool pool("test", 8);
  const auto tid = [] { return static_cast<pid_t>(::syscall(SYS_gettid)); };
  const auto alive = [](pid_t t) { return std::filesystem::exists("/proc/self/task/" + std::to_string(t)); };
  std::promise<pid_t> busy_worker, idle_worker;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  ASSERT_TRUE(pool.submit([&, released] {
    busy_worker.set_value(tid());
    released.wait();
    returned = true;
  }));
  const pid_t busy = busy_worker.get_future().get();
  ASSERT_TRUE(pool.submit([&] { idle_worker.set_value(tid()); }));
  const pid_t idle = idle_worker.get_future().get();
  ASSERT_NE(busy, idle);
  ASSERT_TRUE(testing::poll_until([&] { return pool.idle() == 1; }, std::chrono::seconds(20)));

  pool.abandon();
  EXPECT_FALSE(alive(idle)) << "an idle worker outlived the pool's end";
  EXPECT_TRUE(alive(busy));
  release.set_value();
  ASSERT_TRUE(testing::poll_until([&] { return returned.load() && testing::thread_asleep(busy); },
                                  std::chrono::seconds(20)))
      << "the worker left behind ended once its job returned";
  EXPECT_TRUE(alive(busy));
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

// The end lets a write under way finish while it has been out of its store
// steps for less than the bound, so that a healthy disk's write records its
// outcome; a write past the bound is left behind, whatever step it waits at
// (its checks, its approval, its folder step: each may wait on the folder's
// mount): its task gives up, told the write had begun, and when the write
// returns at last, its thread stops before it records anything (in its next
// store step). A write in a store step (its receipt records on a slow
// keyring) waits on nothing a silent mount holds, and is waited for past the
// bound.
TEST(RunWriting, TheEndLetsAWriteFinishWithinItsBoundAndLeavesOnePastItBehind) {
  const struct {
    const char* name;
    std::chrono::milliseconds bound;
    bool in_a_store_step;
    bool returns_before_the_end;
  } cases[] = {{"within the bound", std::chrono::hours(1), false, true},
               {"past the bound", std::chrono::milliseconds(50), false, false},
               {"past the bound in a store step", std::chrono::milliseconds(50), true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_shared<AsyncRuntime>();
    std::promise<void> kernel_answers;
    std::shared_future<void> answered = kernel_answers.get_future().share();
    std::atomic<pid_t> writer{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> recorded{false};
    std::promise<std::pair<Result<int>, bool>> outcome;
    ASSERT_TRUE(rt->spawn([&, answered] {
      bool left_running = false;
      Result<int> r = rt->run_writing(
          [&, answered]() -> Result<int> {
            std::optional<AsyncRuntime::StoreStep> step;
            if (c.in_a_store_step) step.emplace();
            writer = static_cast<pid_t>(::syscall(SYS_gettid));
            answered.wait();
            returned = true;
            if (!step) step.emplace();
            recorded = true;
            return 7;
          },
          left_running);
      outcome.set_value({std::move(r), left_running});
    }));
    ASSERT_TRUE(testing::poll_until([&] { return writer.load() != 0; }, std::chrono::seconds(20)));

    auto finished = std::async(std::launch::async, [rt, bound = c.bound] { rt->let_writes_finish(bound); });
    if (c.returns_before_the_end) {
      EXPECT_EQ(finished.wait_for(std::min(c.bound, std::chrono::milliseconds(1000)) + std::chrono::milliseconds(100)),
                std::future_status::timeout)
          << "the end did not wait for the write";
      kernel_answers.set_value();
    }
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    rt->shutdown();
    auto answer = outcome.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [result, left_running] = answer.get();
    if (c.returns_before_the_end) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, 7);
      EXPECT_FALSE(left_running);
      EXPECT_FALSE(rt->work_left_behind());
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "task was cancelled");
    EXPECT_TRUE(left_running);
    EXPECT_TRUE(rt->work_left_behind());
    kernel_answers.set_value();
    ASSERT_TRUE(testing::poll_until([&] { return returned.load() && testing::thread_asleep(writer.load()); },
                                    std::chrono::seconds(20)));
    EXPECT_FALSE(recorded.load()) << "a write left behind recorded its outcome after the end";
  }
}

}  // namespace
}  // namespace zarim
