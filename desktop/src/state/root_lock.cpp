#include "desktop/src/state/root_lock.h"

namespace zarim {

void RootLock::lock() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !held_; });
  held_ = true;
  reading_ = false;
}

bool RootLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  reading_ = false;
  return true;
}

void RootLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    reading_ = false;
  }
  changed_.notify_all();
}

bool RootLock::lock_while_active(const std::atomic<bool>& active) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !held_ || !active.load(std::memory_order_acquire); });
  if (held_) return false;
  held_ = true;
  reading_ = false;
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
    if (held_) reading_ = true;
  }
  changed_.notify_all();
}

bool RootLock::held_for_more_than_reading() const {
  std::lock_guard lock(mutex_);
  return held_ && !reading_;
}

void RootLock::wait_for_more_than_reading_to_end() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !held_ || reading_; });
}

}  // namespace zarim
