#pragma once
// A wake-up for threads that sleep until another thread has changed, under
// a mutex, what they wait for. It takes the place of a condition variable on
// the walks' hot paths: glibc's condition variable can make the waking
// thread wait for threads woken earlier to have run, which on a machine whose
// cores are all busy stalled the walk's one producing thread for most of a
// search. Here a wake-up is one atomic increment and one futex wake (none
// when nobody sleeps), and never waits.

#include <atomic>
#include <cstdint>

namespace zarim {

class WakeSignal {
 public:
  // Sleeps until `ready()` holds; `lock` holds the mutex that guards what
  // `ready` reads, and is held again on return. A wake-up given after the
  // last look at `ready` is never missed: the look and the reading of the
  // signal's count happen under the mutex, and the waker changes the state
  // under it before it counts.
  template <class Lock, class Ready>
  void wait(Lock& lock, Ready ready) {
    while (!ready()) {
      const std::uint32_t seen = count_.load(std::memory_order_acquire);
      lock.unlock();
      count_.wait(seen, std::memory_order_acquire);
      lock.lock();
    }
  }

  // Called after the state changed (with or without the mutex held).
  void wake_one() {
    count_.fetch_add(1, std::memory_order_release);
    count_.notify_one();
  }
  void wake_all() {
    count_.fetch_add(1, std::memory_order_release);
    count_.notify_all();
  }

 private:
  std::atomic<std::uint32_t> count_{0};
};

}  // namespace zarim
