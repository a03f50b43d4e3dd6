/*
 * Runs whole sessions through run_serving_stage over a socket pair, with a real GTK window and a
 * scripted page, and checks the code each ending yields. SetUp trades the hello, since the stage
 * begins after it, and fills in the arguments and options. Each test then plays the application
 * through exchange() on a second thread while serve() blocks the main one. That thread uses the
 * fixture's pair_ and app_, so it is joined before the final checks.
 */
#include "native/zarim-browser-runner/serving/serving_stage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "desktop/src/lib/crypto.h"
#include "native/browser_link/frame_io.h"
#include "native/browser_link/testing/contract_fixtures.h"
#include "native/zarim-browser-runner/host/testing/scripted_page.h"
#include "platform/gtk_shell/testing/desktop_session.h"

namespace zarim::browser_runner {
namespace {

using namespace browser_link;
using namespace browser_link::testing;

// The serving stage on the test's main thread, the application's side of the
// link on another.
class ServingStage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = zarim::testing::DesktopSession::start().release();
    ASSERT_NE(session_, nullptr);
    session_->enter();
    session_->keep_until_exit();
  }
  // GTK keeps its display connection until exit, so the session stays too.
  static inline zarim::testing::DesktopSession* session_ = nullptr;

  void SetUp() override {
    pair_ = make_socket_pair();
    app_ = application_session();
    runner_.session = runner_session();
    // The frame waits in the socket's buffer until the read below, so one thread can play both
    // ends of the hello.
    ASSERT_EQ(write_runner_frame(runner_.session, pair_.runner.get(), Message(RunnerHello{9, 8, sha256(std::string_view("runner"))}),
                                 system_wall_clock_ms(), system_wall_clock_ms() + 10000),
              BrowserErrorCode::kOk);
    Message hello;
    ASSERT_EQ(read_runner_message(app_, pair_.application.get(), &system_wall_clock_ms, hello), BrowserErrorCode::kOk);
    runner_.socket = std::move(pair_.runner);
    // This process outlives the session, so the stage's parent checks find it alive unless a test
    // puts another pid here.
    arguments_.parent_pid = static_cast<std::uint32_t>(::getpid());
    arguments_.origin_pgid = 42;
    // Called from inside serve(), before the main loop, so it catches the window as the stage
    // built it. window_visible_ starts as true, so only a call that found the window hidden can
    // clear it.
    options_.make_page = [this](GtkWindow* window) {
      window_title_ = gtk_window_get_title(window);
      window_visible_ = gtk_widget_get_visible(GTK_WIDGET(window));
      return std::make_unique<browser_runner::testing::ScriptedPage>(&script_, &log_);
    };
    // Ignores port and group, so the 42 above needs no real process group.
    options_.origin_owned = [](std::uint16_t, pid_t) { return true; };
  }

  std::optional<BrowserErrorCode> serve() { return run_serving_stage(std::move(runner_), arguments_, options_); }

  BrowserCommandEnvelope envelope(std::uint64_t sequence, BrowserCommand command) {
    BrowserCommandEnvelope e = sample_command(sequence, std::move(command));
    // Sequence 1 gives "operation-1000000001", so commands with different sequences do not share
    // an operation id by accident.
    e.operation_id = "operation-" + std::to_string(1000000000 + sequence);
    return e;
  }

  static StartCommand start_command() {
    StartCommand s;
    s.origin = LoopbackOrigin{"http://127.0.0.1:5173", 5173};
    s.managed_run_id = "managed-run-1";
    s.viewport_width = 1280;
    s.viewport_height = 800;
    return s;
  }

  // Sends and returns the answer's state, or nullopt when none came.
  std::optional<BrowserResponseState> exchange(const BrowserCommandEnvelope& e) {
    const auto now = system_wall_clock_ms();
    if (write_runner_frame(app_, pair_.application.get(), Message(e), now, now + 55000) != BrowserErrorCode::kOk) {
      return std::nullopt;
    }
    Message message;
    if (read_runner_message(app_, pair_.application.get(), &system_wall_clock_ms, message) != BrowserErrorCode::kOk) {
      return std::nullopt;
    }
    return std::get<BrowserResponseEnvelope>(message).state;
  }

  SocketPair pair_;
  RunnerPipeSession app_;
  ConnectedRunner runner_;
  ServeArguments arguments_;
  ServingOptions options_;
  browser_runner::testing::ScriptedPageScript script_;
  browser_runner::testing::ScriptedPageLog log_;
  std::string window_title_;
  bool window_visible_ = true;
};

TEST_F(ServingStage, StartThenStopEndsSilently) {
  std::optional<BrowserResponseState> started, stopped;
  std::thread application([&] {
    started = exchange(envelope(1, start_command()));
    stopped = exchange(envelope(2, StopCommand{}));
  });
  const auto code = serve();
  application.join();
  EXPECT_EQ(code, std::nullopt);
  EXPECT_EQ(started, BrowserResponseState::kCompleted);
  EXPECT_EQ(stopped, BrowserResponseState::kStopped);
  EXPECT_EQ(window_title_, "zarim Code Browser Inspector");
  EXPECT_FALSE(window_visible_) << "created hidden";
  EXPECT_EQ(log_.teardowns, 1);
}

// The closed end fails the transport's read with kHostIoFailed. The parent is this live process,
// so the stage's 200 ms check does not turn that into kAuthenticationFailed.
TEST_F(ServingStage, APipeClosedByTheApplicationEndsWithItsCode) {
  std::thread application([&] {
    EXPECT_EQ(exchange(envelope(1, start_command())), BrowserResponseState::kCompleted);
    pair_.application.reset();
  });
  const auto code = serve();
  application.join();
  EXPECT_EQ(code, BrowserErrorCode::kHostIoFailed);
}

// After the refusal the transport goes back to reading, while the application's end stays open but
// silent. The stage's shutdown of the reading side ends that read, which then yields
// kHostIoFailed.
TEST_F(ServingStage, ARefusedStopEndsTheRunnerWithoutWaitingForThePeer) {
  std::optional<BrowserResponseState> refused;
  std::thread application([&] {
    EXPECT_EQ(exchange(envelope(1, start_command())), BrowserResponseState::kCompleted);
    auto stop = envelope(2, StopCommand{});
    stop.operation_id = envelope(1, StatusCommand{}).operation_id;  // the start's: a conflict at the host
    refused = exchange(stop);
  });
  const auto code = serve();
  application.join();
  EXPECT_EQ(refused, BrowserResponseState::kFailed);
  EXPECT_EQ(code, BrowserErrorCode::kHostIoFailed);
}

// The forked child plays the parent, and the application's end stays open, so the child's death is
// what ends the session. It is reaped only after serve() returns, which keeps its pid from being
// reused while the stage still checks it.
TEST_F(ServingStage, ALostParentEndsWithAuthenticationFailed) {
  const pid_t parent = ::fork();
  if (parent == 0) {
    for (;;) ::pause();
  }
  arguments_.parent_pid = static_cast<std::uint32_t>(parent);
  std::thread application([&] {
    EXPECT_EQ(exchange(envelope(1, start_command())), BrowserResponseState::kCompleted);
    ::kill(parent, SIGKILL);
  });
  const auto code = serve();
  application.join();
  ::waitpid(parent, nullptr, 0);
  EXPECT_EQ(code, BrowserErrorCode::kAuthenticationFailed);
}

}  // namespace
}  // namespace zarim::browser_runner
