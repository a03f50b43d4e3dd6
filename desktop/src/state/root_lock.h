#pragma once
// The root lock of a folder: held for the whole of each filesystem operation
// in it, shared by every session open on that folder. A holder that only
// reads says so: a close or a revocation does not outwait it, since such a
// read may wait in the kernel for as long as a silent mount likes, and its
// answer, once its workspace is closed, is that of a closed workspace. Every
// other holder (a write, a git run, a run's start) is outwaited as before.
// A waiter gives up as soon as its session is deactivated.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace zarim {

class RootLock {
 public:
  RootLock() = default;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

  // Lockable, for std::unique_lock and the like.
  void lock();
  bool try_lock();
  void unlock();

  // Takes the lock unless `active` is cleared first; false then (the lock is
  // not taken). wake() makes waiters look at their flag again.
  bool lock_while_active(const std::atomic<bool>& active);
  void wake();

  // By the holder: from here to its release it only reads the folder.
  void mark_reading();

  // Whether a holder that is not only reading holds it now.
  bool held_for_more_than_reading() const;
  // Until no holder that is not only reading holds it: every such holder
  // that held it when called, and any that took it meanwhile, let it go.
  void wait_for_more_than_reading_to_end() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool held_ = false;
  bool reading_ = false;
};

}  // namespace zarim
