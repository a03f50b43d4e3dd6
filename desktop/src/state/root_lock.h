#pragma once
// The root lock of a folder: held for the whole of each filesystem operation
// in it, shared by every session open on that folder. A holder that only
// reads says so: a close or a revocation does not outwait it, since such a
// read may wait in the kernel for as long as a silent mount likes, and its
// answer, once its workspace is closed, is that of a closed workspace. A
// holder that writes says so too: it is outwaited for a bounded time only, so
// that a write a healthy disk completes is still waited for while one stuck
// in the kernel holds nothing but its own thread (it records its outcome
// whenever it returns). Every other holder (a git run, a run's start) is
// outwaited as before. A waiter gives up as soon as its session is
// deactivated.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zarim {

// How long a close, a revocation or the program's end waits for a write still
// holding a folder, from the moment that write took it: far beyond what a
// write of the largest file takes on a healthy disk, short enough for a close
// to feel prompt when the disk has stopped answering.
inline constexpr std::chrono::milliseconds kStuckWriteBound{3000};

class RootLock {
 public:
  using Clock = std::chrono::steady_clock;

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
  // By the holder: from here to its release it writes the folder, and its
  // time held counts from here.
  void mark_writing();

  // Whether a holder that is not only reading holds it now.
  bool held_for_more_than_reading() const;
  // Until no holder that is not only reading holds it: every such holder
  // that held it when called, and any that took it meanwhile, let it go;
  // a writer only until it has held the lock for `write_bound`.
  void wait_for_more_than_reading_to_end(Clock::duration write_bound) const;

 private:
  enum class Holder { kOther, kReading, kWriting };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool held_ = false;
  Holder holder_ = Holder::kOther;
  Clock::time_point writing_since_{};
};

}  // namespace zarim
