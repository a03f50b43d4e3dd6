/*
 * Keeps the lock as a held flag and a holder kind under a mutex that is taken only briefly, never
 * for the length of a folder operation. Those who want the lock and those who only wait for a
 * holder to finish sleep on the same condition variable, so each change that may end a wait
 * notifies all of them.
 */
#include "desktop/src/state/root_lock.h"

namespace zarim {

void RootLock::lock() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !held_; });
  held_ = true;
  holder_ = Holder::kOther;
}

bool RootLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  holder_ = Holder::kOther;
  return true;
}

void RootLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    holder_ = Holder::kOther;
  }
  changed_.notify_all();
}

bool RootLock::lock_while_active(const std::atomic<bool>& active) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !held_ || !active.load(std::memory_order_acquire); });
  if (held_) return false;
  held_ = true;
  holder_ = Holder::kOther;
  return true;
}

void RootLock::wake() {
  // Taken, so that a waiter that has just found its flag set is asleep
  // before it is woken.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void RootLock::mark_reading() {
  {
    std::lock_guard lock(mutex_);
    // Ignored when nobody holds the lock, so a free lock keeps kOther.
    if (held_) holder_ = Holder::kReading;
  }
  changed_.notify_all();
}

void RootLock::mark_writing() {
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    holder_ = Holder::kWriting;
    writing_since_ = Clock::now();
  }
  changed_.notify_all();
}

bool RootLock::held_for_more_than_reading() const {
  std::lock_guard lock(mutex_);
  return held_ && holder_ != Holder::kReading;
}

void RootLock::wait_for_more_than_reading_to_end(Clock::duration write_bound) const {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!held_ || holder_ == Holder::kReading) return;
    if (holder_ != Holder::kWriting) {
      // Such a holder has no deadline, but it may be released or marked meanwhile, so the state is
      // checked afresh after each wake.
      changed_.wait(lock);
      continue;
    }
    // A later writer has its own time: the deadline is read again.
    const Clock::time_point deadline = writing_since_ + write_bound;
    // Counted from the writer's mark, not from this call: with a 3 s bound, a caller arriving 2 s
    // into a write waits at most 1 s for it.
    if (Clock::now() >= deadline) return;
    changed_.wait_until(lock, deadline);
  }
}

}  // namespace zarim
