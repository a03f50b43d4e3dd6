/*
 * Runs the real main loop over a scripted page and reads the answers back through the reply
 * channels. The loop returns only when an event ends it, so each run is given one that does. By
 * then every command posted here has been answered or dropped, and the checks need not wait.
 */
#include "native/zarim-browser-runner/serving/main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "native/browser_link/testing/contract_fixtures.h"
#include "native/zarim-browser-runner/host/testing/scripted_page.h"

namespace zarim::browser_runner {
namespace {

using namespace browser_link;

BrowserCommandEnvelope envelope(std::uint64_t sequence, BrowserCommand command) {
  BrowserCommandEnvelope e = browser_link::testing::sample_command(sequence, std::move(command));
  // Gives each sequence its own id of fixed length: sequence 2 becomes operation-1000000002.
  e.operation_id = "operation-" + std::to_string(1000000000 + sequence);
  return e;
}

StartCommand start_command() {
  StartCommand s;
  s.origin = LoopbackOrigin{"http://127.0.0.1:5173", 5173};
  s.managed_run_id = "managed-run-1";
  s.viewport_width = 1280;
  s.viewport_height = 800;
  return s;
}

class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = init_host_state(std::make_unique<browser_runner::testing::ScriptedPage>(&script_, &log_), 42,
                                [](std::uint16_t, pid_t) { return true; });
    host_ = std::move(std::get<RunnerHostState>(made));
  }

  ReplyReceiver post_command(BrowserCommandEnvelope e) {
    auto [sender, receiver] = make_reply_channel();
    events_->post(HostCommand{std::move(e), std::move(sender)});
    // A structured binding is not moved implicitly on return, and the receiver cannot be copied.
    return std::move(receiver);
  }

  static HostReply reply_of(ReplyReceiver& receiver) {
    HostReply reply;
    // A deadline of now turns the wait into a poll, so a missing answer fails the test instead of
    // hanging it.
    EXPECT_EQ(receiver.wait(std::chrono::steady_clock::now(), reply), ReplyReceiver::Outcome::kReplied);
    return reply;
  }

  // The page inside host_ keeps raw pointers to the script and the log, so both are declared
  // before it and destroyed after it.
  browser_runner::testing::ScriptedPageScript script_;
  browser_runner::testing::ScriptedPageLog log_;
  RunnerHostState host_;
  std::shared_ptr<HostEventQueue> events_ = std::make_shared<HostEventQueue>();
  bool parent_lost_ = false;
};

TEST_F(MainLoop, EventsPostedWhileAHandlerPumpsTheLoopWaitForIt) {
  std::optional<ReplyReceiver> status;
  std::uint64_t sequence_seen_inside = 0;
  script_.during_start = [&] {
    // Another thread posts while the start waits for its page.
    std::thread([&] { status.emplace(post_command(envelope(2, StatusCommand{}))); }).join();
    // The join above ensures the status and its wake-up are already in place. These non-blocking
    // turns let the wake-up fire, find a handler active and leave the event queued.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    sequence_seen_inside = host_.next_response_sequence;
    // Queued behind the status, so the outer drain answers the status before this ends the loop.
    events_->post(TransportEnded{});
  };
  auto start = post_command(envelope(1, start_command()));
  run_main_event_loop(host_, events_, parent_lost_);
  // The start's answer takes 2, which leaves the counter at 3 here. A status handled inside would
  // have taken 3 and moved it on.
  EXPECT_EQ(sequence_seen_inside, 3u) << "the status was not handled inside the start";
  EXPECT_EQ(reply_of(start).response.sequence, 2u);
  ASSERT_TRUE(status);
  const auto answered = reply_of(*status);
  EXPECT_EQ(answered.response.sequence, 3u);
  EXPECT_EQ(answered.response.state, BrowserResponseState::kCompleted);
  EXPECT_FALSE(parent_lost_);
  EXPECT_TRUE(events_->closed());
  EXPECT_FALSE(events_->post(TransportEnded{})) << "nothing is posted to an ended loop";
}

TEST_F(MainLoop, EndsAfterAStopOrTheParentsLoss) {
  // All three are queued before the loop starts, so the first drain handles the start and the stop
  // and then exits. Closing the queue destroys the third.
  auto start = post_command(envelope(1, start_command()));
  auto stop = post_command(envelope(2, StopCommand{}));
  auto after = post_command(envelope(3, StatusCommand{}));
  run_main_event_loop(host_, events_, parent_lost_);
  EXPECT_EQ(reply_of(stop).response.state, BrowserResponseState::kStopped);
  HostReply none;
  EXPECT_EQ(after.wait(std::chrono::steady_clock::now(), none), ReplyReceiver::Outcome::kDropped)
      << "a command after the stop is dropped with the queue";

  // The first run closed its queue for good, so the second needs a new one along with a fresh
  // host.
  SetUp();
  events_ = std::make_shared<HostEventQueue>();
  std::thread([this] { events_->post(ParentLost{}); }).join();
  run_main_event_loop(host_, events_, parent_lost_);
  EXPECT_TRUE(parent_lost_);
}

}  // namespace
}  // namespace zarim::browser_runner
