#pragma once
// What other threads post to the runner's main thread, and the one-slot
// channel on which the main thread answers a command.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "native/zarim-browser-runner/host/host_state.h"

namespace zarim::browser_runner {

struct ReplySlot;

// The main thread's end. Dropping it unsent tells the waiter no reply comes.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender();
  // False when the waiting side is gone (the reply is dropped).
  bool send(HostReply reply);

 private:
  std::shared_ptr<ReplySlot> slot_;
};

class ReplyReceiver {
 public:
  enum class Outcome { kReplied, kDropped, kTimedOut };
  explicit ReplyReceiver(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver();
  // Waits until `deadline` (none: without a limit).
  Outcome wait(std::optional<std::chrono::steady_clock::time_point> deadline, HostReply& out);

 private:
  std::shared_ptr<ReplySlot> slot_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

struct HostCommand {
  browser_link::BrowserCommandEnvelope envelope;
  ReplySender reply;
};
struct TransportEnded {};
struct ParentLost {};
using HostEvent = std::variant<HostCommand, TransportEnded, ParentLost>;

// The queue of events for the main thread. Posting wakes the main loop
// through the installed wake-up; once closed (the loop has ended) posting
// fails.
class HostEventQueue {
 public:
  void set_wakeup(std::function<void()> wakeup);
  bool post(HostEvent event);
  std::optional<HostEvent> take();
  // For tests that play the main thread: waits up to `timeout` for an event.
  std::optional<HostEvent> wait_and_take(std::chrono::milliseconds timeout);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<HostEvent> events_;
  std::function<void()> wakeup_;
  bool closed_ = false;
};

}  // namespace zarim::browser_runner
