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

}  // namespace
}  // namespace zarim
