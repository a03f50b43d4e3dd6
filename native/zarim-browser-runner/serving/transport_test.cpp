/*
 * Runs transport_loop on its own thread against a socket pair and checks what the application
 * receives, which code the loop returns and what it leaves in the event queue. The test body plays
 * the application with send() and receive(). The main thread's part is played by start_host(), or
 * by the test itself when it takes events from the queue to hold or drop a reply. The clock and
 * the origin check are replaced by atomics that a test can change while the loop runs. Changes to
 * context_ must come before start_transport(), which gives the context away.
 */
#include "native/zarim-browser-runner/serving/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "native/browser_link/contract_json_writer.h"
#include "desktop/src/lib/crypto.h"
#include "native/browser_link/frame_io.h"
#include "native/browser_link/testing/contract_fixtures.h"
#include "native/zarim-browser-runner/host/testing/scripted_page.h"
#include "native/zarim-browser-runner/serving/main_loop.h"

namespace zarim::browser_runner {
namespace {

using namespace browser_link;
using namespace browser_link::testing;

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = make_socket_pair();
    app_ = application_session();
    RunnerPipeSession runner = runner_session();
    // The hello uses up the runner's first sequence number, so the first response carries 2.
    ASSERT_EQ(write_runner_frame(runner, pair_.runner.get(), Message(RunnerHello{9, 8, sha256(std::string_view("runner"))}), kNow, kNow + 10000),
              BrowserErrorCode::kOk);
    Message hello;
    ASSERT_EQ(read_runner_message(app_, pair_.application.get(), fixed_clock(kNow), hello), BrowserErrorCode::kOk);
    context_.events = events_;
    context_.socket = std::move(pair_.runner);
    context_.session = std::move(runner);
    context_.stop = stop_;
    context_.origin_pgid = 42;
    // Runs on the transport thread and fills ports_seen_ without a lock, so a test reads that list
    // only after finish(). Comparing with 42 also shows that the loop passes on the group from its
    // context.
    context_.origin_owned = [this](std::uint16_t port, pid_t group) {
      ports_seen_.push_back(port);
      return group == 42 && origin_held_.load();
    };
    context_.clock = [this]() -> std::variant<std::uint64_t, BrowserErrorCode> { return clock_.load(); };
  }

  // The transport is joined first: its ending posts TransportEnded, which lets the host thread
  // leave its loop. Threads already joined by finish() are skipped.
  void TearDown() override {
    if (transport_.joinable()) transport_.join();
    if (host_thread_.joinable()) host_thread_.join();
  }

  void start_transport() {
    // context_ is moved from on the new thread, so the test must not touch it after this call.
    transport_ = std::thread([this] { code_ = transport_loop(std::move(context_)); });
  }

  // Plays the main thread with a host on the scripted page until the loop
  // would end; `before_reply` runs before each command is handled.
  void start_host(std::function<void(HostCommand&)> before_reply = {}) {
    host_thread_ = std::thread([this, before_reply] {
      // The host's own origin check is always true here, so an origin failure in these tests comes
      // from the transport's check.
      auto made = init_host_state(std::make_unique<browser_runner::testing::ScriptedPage>(&script_, &log_), 42,
                                  [](std::uint16_t, pid_t) { return true; });
      auto host = std::move(std::get<RunnerHostState>(made));
      bool parent_lost = false;
      for (;;) {
        // The limit keeps a test that posts nothing more from hanging in TearDown for good.
        auto event = events_->wait_and_take(std::chrono::seconds(30));
        if (!event) return;
        // The command is inspected in place, before the event is moved into the handler. The
        // transport has by then made its first origin check and is waiting for the reply, so a
        // change made here is seen by its second.
        if (auto* command = std::get_if<HostCommand>(&*event); command && before_reply) before_reply(*command);
        if (handle_ui_event(host, std::move(*event), parent_lost) == LoopAction::kExit) return;
      }
    });
  }

  BrowserCommandEnvelope envelope(std::uint64_t sequence, BrowserCommand command) {
    BrowserCommandEnvelope e = sample_command(sequence, std::move(command));
    e.operation_id = "operation-" + std::to_string(1000000000 + sequence);
    return e;
  }

  static StartCommand start_command(std::uint16_t port = 5173) {
    StartCommand s;
    s.origin = LoopbackOrigin{"http://127.0.0.1:" + std::to_string(port), port};
    s.managed_run_id = "managed-run-1";
    s.viewport_width = 1280;
    s.viewport_height = 800;
    return s;
  }

  // The application stamps its own clock plus 55 seconds.
  void send(const BrowserCommandEnvelope& e, std::uint64_t app_now = kNow) {
    ASSERT_EQ(write_runner_frame(app_, pair_.application.get(), Message(e), app_now, app_now + 55000),
              BrowserErrorCode::kOk);
  }

  BrowserResponseEnvelope receive() {
    Message message;
    EXPECT_EQ(read_runner_message(app_, pair_.application.get(), fixed_clock(clock_.load()), message),
              BrowserErrorCode::kOk);
    auto* response = std::get_if<BrowserResponseEnvelope>(&message);
    // An empty envelope lets the caller's own checks fail instead of reading through a null
    // pointer.
    return response ? *response : BrowserResponseEnvelope{};
  }

  // Nothing more comes: the runner's end closed.
  void expect_closed_unanswered() {
    Message message;
    // A response written before the close would still be in the buffer and be read as kOk, so this
    // failure also shows that no answer was sent.
    EXPECT_EQ(read_runner_message(app_, pair_.application.get(), fixed_clock(clock_.load()), message),
              BrowserErrorCode::kHostIoFailed);
  }

  BrowserErrorCode finish() {
    transport_.join();
    return code_;
  }

  // Takes events up to and including TransportEnded, which is the loop's last post, so the queue
  // is left empty for a further run on the same fixture.
  bool transport_ended_posted() {
    for (;;) {
      auto event = events_->take();
      if (!event) return false;
      if (std::holds_alternative<TransportEnded>(*event)) return true;
    }
  }

  SocketPair pair_;
  RunnerPipeSession app_;
  std::shared_ptr<HostEventQueue> events_ = std::make_shared<HostEventQueue>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> origin_held_{true};
  std::atomic<std::uint64_t> clock_{kNow};
  std::vector<std::uint16_t> ports_seen_;
  TransportContext context_;
  std::thread transport_;
  std::thread host_thread_;
  BrowserErrorCode code_ = BrowserErrorCode::kOk;
  browser_runner::testing::ScriptedPageScript script_;
  browser_runner::testing::ScriptedPageLog log_;
};

// The gate refuses the command before the origin check, so no port is seen, and before the queue,
// so no host thread is needed.
TEST_F(Transport, AStatusBeforeTheStartEndsItUnanswered) {
  start_transport();
  send(envelope(1, StatusCommand{}));
  EXPECT_EQ(finish(), BrowserErrorCode::kInvalidTransition);
  expect_closed_unanswered();
  EXPECT_TRUE(stop_->load());
  EXPECT_TRUE(transport_ended_posted());
  EXPECT_TRUE(ports_seen_.empty());
}

TEST_F(Transport, ServesASessionToItsStop) {
  start_transport();
  start_host();
  send(envelope(1, start_command()));
  const auto started = receive();
  EXPECT_EQ(started.state, BrowserResponseState::kCompleted);
  EXPECT_EQ(started.sequence, 2u);

  // Ten seconds pass before the next command: it is judged when it arrives.
  clock_ = kNow + 10000;
  // Stamped with a deadline of kNow + 65000. Against a reading of kNow from before the wait that
  // would be more than a minute ahead and refused; against the clock at arrival it is 55 seconds.
  send(envelope(2, StatusCommand{}), kNow + 10000);
  EXPECT_EQ(receive().state, BrowserResponseState::kCompleted);

  send(envelope(3, ScreenshotCommand{}), kNow + 10000);
  const auto shot = receive();
  ASSERT_EQ(shot.state, BrowserResponseState::kCompleted);
  EXPECT_EQ(shot.sequence, 4u);
  // Response 4 carries the metadata; the image follows in a transfer of its own, for which the
  // application now expects 5.
  EXPECT_EQ(app_.expected_sequence, 5u);
  browser_link::ScreenshotTransfer transfer;
  ASSERT_EQ(read_screenshot_transfer(app_, pair_.application.get(), fixed_clock(clock_.load()), transfer),
            BrowserErrorCode::kOk);
  EXPECT_EQ(transfer.metadata, std::get<ScreenshotMetadataResult>(*shot.result).metadata);

  // A second start passes the gate; the host refuses it.
  send(envelope(4, start_command(5174)), kNow + 10000);
  const auto again = receive();
  EXPECT_EQ(again.state, BrowserResponseState::kFailed);
  EXPECT_EQ(again.error_code, "BROWSER_INVALID_TRANSITION");

  send(envelope(5, StopCommand{}), kNow + 10000);
  EXPECT_EQ(receive().state, BrowserResponseState::kStopped);
  EXPECT_EQ(finish(), BrowserErrorCode::kOk);
  EXPECT_TRUE(stop_->load());
  // Each command checked before and after; the second start's port is in
  // force for the stop.
  EXPECT_EQ(ports_seen_, (std::vector<std::uint16_t>{5173, 5173, 5173, 5173, 5173, 5173, 5174, 5174, 5174, 5174}));
}

// Each case sends one bad first frame to a fresh transport and expects its code, no answer and a
// proper ending. No host thread runs, since a refused frame is never posted.
TEST_F(Transport, FrameFaultsEndItWithTheirCode) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(const RunnerPipeSession&)> frame;
    BrowserErrorCode code;
  };
  // Builds a frame whose header fits the session, with the kind, message and tag left to the case,
  // so that each frame has a single fault.
  const auto frame_of = [](const RunnerPipeSession& app, std::uint8_t kind, const Message& message,
                           bool valid_tag = true) {
    const auto json = write_message_json(message);
    const auto payload = bytes_of(*json);
    return raw_frame(header_for(app, kind, payload.size(), kNow + 55000), payload, valid_tag);
  };
  const Case cases[] = {
      {"envelope sequence differs from the frame's",
       [&](const RunnerPipeSession& app) {
         // This is the application's first frame, number 1, but the envelope inside claims 2.
         BrowserCommandEnvelope e = sample_command(2, start_command());
         return frame_of(app, 2, Message(e));
       },
       BrowserErrorCode::kSessionMismatch},
      {"a fatal message", [&](const RunnerPipeSession& app) { return frame_of(app, 4, Message(FatalError{"X"})); },
       BrowserErrorCode::kProtocolMismatch},
      {"a binary transfer",
       [&](const RunnerPipeSession& app) { return raw_frame(header_for(app, 5, 8, kNow + 55000), bytes_of("12345678")); },
       BrowserErrorCode::kProtocolMismatch},
      {"a forged tag",
       [&](const RunnerPipeSession& app) { return frame_of(app, 2, Message(sample_command(1, start_command())), false); },
       BrowserErrorCode::kAuthenticationFailed},
      {"a deadline beyond a minute",
       [&](const RunnerPipeSession& app) {
         // One millisecond past the minute; the other cases that build a header stay at 55000.
         const auto payload = bytes_of(*write_message_json(Message(sample_command(1, start_command()))));
         return raw_frame(header_for(app, 2, payload.size(), kNow + 60001), payload);
       },
       BrowserErrorCode::kDeadlineExpired},
      {"not a frame", [](const RunnerPipeSession&) { return std::vector<std::uint8_t>(120, 'x'); },
       BrowserErrorCode::kProtocolMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the sockets and sessions for each case, because a finished loop has closed its end
    // and used up context_. The queue and the stop flag carry over: the loop never reads the flag,
    // and the check at the end of each case drains the queue.
    TearDown();
    SetUp();
    start_transport();
    const auto bytes = c.frame(app_);
    ASSERT_EQ(::send(pair_.application.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(finish(), c.code);
    expect_closed_unanswered();
    EXPECT_TRUE(transport_ended_posted());
  }
}

TEST_F(Transport, NoAnswerInTimeEndsItUnanswered) {
  // Shortened from 65 seconds, and set before the context is moved to the thread.
  context_.reply_timeout = std::chrono::milliseconds(50);
  std::optional<ReplySender> held;
  start_transport();
  send(envelope(1, start_command()));
  auto event = events_->wait_and_take(std::chrono::seconds(30));
  ASSERT_TRUE(event);
  // Keeps the sender alive past the deadline, so the wait ends by time and not because the sender
  // was dropped.
  held.emplace(std::move(std::get<HostCommand>(*event).reply));
  EXPECT_EQ(finish(), BrowserErrorCode::kDeadlineExpired);
  EXPECT_FALSE(held->send(HostReply{})) << "the waiter is gone";
  expect_closed_unanswered();
}

TEST_F(Transport, ADroppedReplyEndsItUnanswered) {
  start_transport();
  send(envelope(1, start_command()));
  {
    // Leaving this scope destroys the command together with its unused sender. The transport
    // treats every outcome but a reply alike, so the code is the same as for a timeout.
    auto event = events_->wait_and_take(std::chrono::seconds(30));
    ASSERT_TRUE(event);
  }
  EXPECT_EQ(finish(), BrowserErrorCode::kDeadlineExpired);
  expect_closed_unanswered();
}

TEST_F(Transport, AnOriginLostDuringTheCommandDiscardsTheReply) {
  start_transport();
  // Falls between the two origin checks: the first has passed, the host still handles the start,
  // and the second then fails.
  start_host([this](HostCommand&) { origin_held_ = false; });
  send(envelope(1, start_command()));
  EXPECT_EQ(finish(), BrowserErrorCode::kAuthenticationFailed);
  expect_closed_unanswered();
  EXPECT_EQ(log_.starts, 1) << "the host handled it";
}

TEST_F(Transport, AnOriginNotHeldRefusesTheCommandBeforeTheHost) {
  origin_held_ = false;
  start_transport();
  send(envelope(1, start_command()));
  EXPECT_EQ(finish(), BrowserErrorCode::kAuthenticationFailed);
  expect_closed_unanswered();
  // The first event in the queue is already TransportEnded; a command would have been posted ahead
  // of it.
  const auto event = events_->take();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<TransportEnded>(*event)) << "no command reached the host";
}

}  // namespace
}  // namespace zarim::browser_runner
