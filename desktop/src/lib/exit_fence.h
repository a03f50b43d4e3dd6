#pragma once
// A fence for threads that the exit leaves behind: a read waiting in the
// kernel on a mount that never answers cannot be joined, so its thread is
// left to end with the process. Such a thread carries its pool's fence; once
// the fence is closed, the thread stops for good at the first use it makes
// of a process-wide library the exit tears down (OpenSSL), instead of using
// it while the exit handlers release it. A thread with no fence passes
// freely.

#include <functional>
#include <memory>
#include <shared_mutex>

namespace zarim {

class ExitFence {
 public:
  // Held by a thread while it uses such a library, or the receipt store
  // across several such uses (one record written whole). Taken on a closed
  // fence: never returns. A pass taken by a thread that holds one already
  // passes freely: the outer one covers it.
  class Pass {
   public:
    explicit Pass(ExitFence* fence);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    bool counted_ = false;
    std::shared_lock<std::shared_mutex> lock_;
  };

  // Waits for the passes held now; every later one stops its thread.
  void close();
  bool closed();

 private:
  std::shared_mutex mutex_;
  bool closed_ = false;
};

// Gives the calling thread its fence (nullptr: none) for as long as it
// lives; the previous one is given back.
class ThreadExitFence {
 public:
  explicit ThreadExitFence(std::shared_ptr<ExitFence> fence);
  ~ThreadExitFence();
  ThreadExitFence(const ThreadExitFence&) = delete;
  ThreadExitFence& operator=(const ThreadExitFence&) = delete;

 private:
  std::shared_ptr<ExitFence> previous_;
};

// The calling thread's pass (through no fence when it has none).
ExitFence::Pass pass_exit_fence();

// Called by a fenced thread right after it started a child. The exit ends
// the program's children once it has closed the fence, so a child started
// before the close is ended by that sweep; one whose start the close
// overtook may have been missed by it: `end_child` ends it here, and the
// thread stops for good. A start is not held under a pass instead, since
// the child's change into its folder may wait on a silent mount.
void after_child_started(const std::function<void()>& end_child);

// The calling thread's fence, for the threads it starts to carry too.
std::shared_ptr<ExitFence> current_exit_fence();

}  // namespace zarim
