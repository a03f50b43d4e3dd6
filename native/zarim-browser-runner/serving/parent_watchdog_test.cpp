/*
 * Runs the watchdog loop on its own thread against child processes, impossible pids and the test
 * process itself, and checks its two effects: the posted ParentLost and the cut connection. The
 * fixture gives the loop one descriptor of a socket pair and keeps a duplicate, so a cut can be
 * told from the loop merely closing its own. Each test then either waits for the loss or sets the
 * stop flag and joins.
 */
#include "native/zarim-browser-runner/serving/parent_watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native/browser_link/testing/contract_fixtures.h"

namespace zarim::browser_runner {
namespace {

class ParentWatchdog : public ::testing::Test {
 protected:
  void TearDown() override {
    // A failed assertion can leave the thread running, and destroying a joinable std::thread
    // terminates the process.
    if (thread_.joinable()) thread_.join();
    // The guard matters: kill with pid -1 would signal every process the user may signal.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  void watch(std::uint32_t parent, bool with_pidfd, std::chrono::milliseconds interval) {
    WatchdogContext context;
    // The transport's own descriptor of the connection, in a runner.
    transport_socket_.reset(::dup(pair_.runner.get()));
    // Moved only after the duplicate was made. With the duplicate still open, end of file at the
    // other side can come only from shutdown, which acts on the whole connection.
    context.socket = std::move(pair_.runner);
    context.parent_pid = parent;
    if (with_pidfd) context.parent_pidfd = open_parent_pidfd(parent);
    context.events = events_;
    context.stop = stop_;
    context.interval = interval;
    thread_ = std::thread([context = std::move(context)]() mutable { parent_watchdog_loop(std::move(context)); });
  }

  void expect_parent_lost() {
    auto event = events_->wait_and_take(std::chrono::seconds(30));
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::holds_alternative<ParentLost>(*event));
    // ParentLost is posted before the socket is shut down, so the join is what guarantees that the
    // cut has happened when recv runs.
    thread_.join();
    char byte;
    EXPECT_EQ(::recv(pair_.application.get(), &byte, 1, 0), 0) << "the pipe was cut";
  }

  pid_t start_child() {
    child_ = ::fork();
    if (child_ == 0) {
      // The child must never return into the test code; the loop covers a pause that a handled
      // signal interrupts.
      for (;;) ::pause();
    }
    return child_;
  }

  browser_link::testing::SocketPair pair_ = browser_link::testing::make_socket_pair();
  std::shared_ptr<HostEventQueue> events_ = std::make_shared<HostEventQueue>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  UniqueFd transport_socket_;
  std::thread thread_;
  pid_t child_ = -1;
};

TEST_F(ParentWatchdog, AnExitedParentIsSeenAtOnceThroughItsPidfd) {
  const pid_t parent = start_child();
  // A long interval: only the pidfd can make this quick.
  watch(static_cast<std::uint32_t>(parent), true, std::chrono::seconds(600));
  ::kill(parent, SIGKILL);  // left unreaped: signal 0 would still find it
  expect_parent_lost();
}

TEST_F(ParentWatchdog, AReapedParentIsLostBySignalZero) {
  const pid_t parent = start_child();
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // The reaped pid may be reused, so TearDown must not signal it.
  child_ = -1;
  watch(static_cast<std::uint32_t>(parent), false, std::chrono::milliseconds(10));
  expect_parent_lost();
}

TEST_F(ParentWatchdog, ParentPidsThatCannotBeAProcess) {
  // Zero would address the caller's own process group. The others exceed the largest pid_t,
  // 2147483647, the first of them by one, and would turn negative when cast.
  for (std::uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(pid);
    // The previous round moved the runner end away and cut the connection.
    pair_ = browser_link::testing::make_socket_pair();
    watch(pid, true, std::chrono::milliseconds(10));
    expect_parent_lost();
  }
}

TEST_F(ParentWatchdog, TheStopFlagEndsItQuietly) {
  watch(static_cast<std::uint32_t>(::getpid()), true, std::chrono::milliseconds(10));
  stop_->store(true);
  thread_.join();
  EXPECT_FALSE(events_->take());
  const char byte = 'x';
  // MSG_NOSIGNAL makes a cut connection fail the assertion instead of raising SIGPIPE. The byte is
  // read through the duplicate because the loop has closed its own descriptor.
  ASSERT_EQ(::send(pair_.application.get(), &byte, 1, MSG_NOSIGNAL), 1);
  char received = 0;
  EXPECT_EQ(::recv(transport_socket_.get(), &received, 1, 0), 1) << "the pipe was not cut";
}

}  // namespace
}  // namespace zarim::browser_runner
