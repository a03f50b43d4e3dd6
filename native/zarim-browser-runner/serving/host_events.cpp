/*
 * Carries events to the runner's main thread through a locked queue and each answer back through a
 * one-slot channel. The two channel ends share one slot and each marks its own departure there,
 * which lets a waiter tell an answer from a sender that went away. Events leave the queue in
 * posting order, and closing it destroys those left over, which their waiters see as a dropped
 * reply.
 */
#include "native/zarim-browser-runner/serving/host_events.h"

namespace zarim::browser_runner {

struct ReplySlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<HostReply> reply;
  bool sender_gone = false;
  bool receiver_gone = false;
};

ReplySender::~ReplySender() {
  // A moved-from sender holds no slot, so only the last owner marks the sender gone.
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  slot_->sender_gone = true;
  slot_->changed.notify_all();
}

bool ReplySender::send(HostReply reply) {
  if (!slot_) return false;
  std::lock_guard lock(slot_->mutex);
  if (slot_->receiver_gone || slot_->reply || slot_->sender_gone) return false;
  slot_->reply = std::move(reply);
  slot_->changed.notify_all();
  return true;
}

ReplyReceiver::~ReplyReceiver() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  // No notification is needed: only the receiver waits on the slot, and it is going away.
  slot_->receiver_gone = true;
}

ReplyReceiver::Outcome ReplyReceiver::wait(std::optional<std::chrono::steady_clock::time_point> deadline,
                                           HostReply& out) {
  std::unique_lock lock(slot_->mutex);
  const auto settled = [this] { return slot_->reply.has_value() || slot_->sender_gone; };
  if (deadline) {
    // The condition is checked before the time, so a deadline already past still collects a
    // waiting reply.
    if (!slot_->changed.wait_until(lock, *deadline, settled)) return Outcome::kTimedOut;
  } else {
    slot_->changed.wait(lock, settled);
  }
  // The reply is checked ahead of sender_gone, since a sender that answers and is then destroyed
  // leaves both set.
  if (!slot_->reply) return Outcome::kDropped;
  out = std::move(*slot_->reply);
  slot_->reply.reset();
  return Outcome::kReplied;
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto slot = std::make_shared<ReplySlot>();
  return {ReplySender(slot), ReplyReceiver(slot)};
}

void HostEventQueue::set_wakeup(std::function<void()> wakeup) {
  std::lock_guard lock(mutex_);
  wakeup_ = std::move(wakeup);
}

bool HostEventQueue::post(HostEvent event) {
  std::function<void()> wakeup;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    // Copied under the lock but called after it, so a wake-up that uses the queue cannot deadlock.
    // A post racing with close may therefore still call its copy afterwards.
    wakeup = wakeup_;
  }
  posted_.notify_all();
  if (wakeup) wakeup();
  return true;
}

std::optional<HostEvent> HostEventQueue::take() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  HostEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<HostEvent> HostEventQueue::wait_and_take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!posted_.wait_for(lock, timeout, [this] { return !events_.empty(); })) return std::nullopt;
  HostEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void HostEventQueue::close() {
  std::deque<HostEvent> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wakeup_ = nullptr;
    dropped.swap(events_);
  }
  // Dropped outside the lock: a dropped command's reply sender wakes its waiter.
}

bool HostEventQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace zarim::browser_runner
