#include "desktop/src/lib/exit_fence.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/testing/proc_files.h"

namespace zarim {
namespace {

bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ExitFence, ClosingWaitsForTheDigestUnderWayAndStopsTheFencedThreadsThatComeLater) {
  auto fence = std::make_shared<ExitFence>();

  // A fenced digest under way when the fence closes ends first.
  std::promise<void> holding;
  std::promise<void> go_on;
  std::atomic<bool> finished{false};
  std::thread under_way([&, fence] {
    const ThreadExitFence fenced(fence);
    {
      const ExitFence::Pass pass = pass_exit_fence();
      holding.set_value();
      go_on.get_future().wait();
      finished = true;
    }
  });
  holding.get_future().wait();
  std::thread closer([&] { fence->close(); });
  go_on.set_value();
  closer.join();
  EXPECT_TRUE(finished.load()) << "the fence closed while a pass was held";
  under_way.join();

  // A fenced thread that comes to OpenSSL afterwards never gets there.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> digested{false};
  std::thread late([&, fence] {
    const ThreadExitFence fenced(fence);
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)sha256_hex(std::string_view("late"));
    digested = true;
  });
  ASSERT_TRUE(eventually([&] { return tid.load() != 0 && testing::thread_asleep(tid.load()); }));
  EXPECT_FALSE(digested.load());
  late.detach();  // stopped for good, as at the process's end

  // Threads without that fence go on as before.
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A fenced thread that started a child as the exit went by: the sweep that
// follows the close may have missed it, so the thread ends it itself.
TEST(ExitFence, AChildStartedAsTheFenceClosedIsEndedByTheThreadThatStartedIt) {
  auto fence = std::make_shared<ExitFence>();
  std::atomic<int> ended{0};
  std::thread open_fence([&, fence] {
    const ThreadExitFence fenced(fence);
    after_child_started([&] { ++ended; });
  });
  open_fence.join();
  EXPECT_EQ(ended.load(), 0) << "a child started before the close is the sweep's";

  fence->close();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> went_on{false};
  std::thread overtaken([&, fence] {
    const ThreadExitFence fenced(fence);
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    after_child_started([&] { ++ended; });
    went_on = true;
  });
  ASSERT_TRUE(eventually([&] { return tid.load() != 0 && testing::thread_asleep(tid.load()); }));
  EXPECT_EQ(ended.load(), 1);
  EXPECT_FALSE(went_on.load());
  overtaken.detach();  // stopped for good, as at the process's end

  // A thread without a fence goes on.
  after_child_started([&] { ++ended; });
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace zarim
