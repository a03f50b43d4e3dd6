#include "desktop/src/lib/exit_fence.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace zarim {

namespace {

thread_local std::shared_ptr<ExitFence> current_fence;
// Passes the calling thread holds now, nested ones included: a nested pass
// never takes the fence again, which a close waiting between the two would
// otherwise deadlock.
thread_local int passes_held = 0;

[[noreturn]] void stop_thread_for_good() {
  std::mutex never;
  std::condition_variable nothing;
  std::unique_lock lock(never);
  for (;;) nothing.wait(lock);
}

}  // namespace

ExitFence::Pass::Pass(ExitFence* fence) {
  if (!fence) return;
  if (passes_held == 0) {
    lock_ = std::shared_lock(fence->mutex_);
    if (fence->closed_) {
      lock_.unlock();
      stop_thread_for_good();
    }
  }
  ++passes_held;
  counted_ = true;
}

ExitFence::Pass::~Pass() {
  if (counted_) --passes_held;
}

void ExitFence::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
}

bool ExitFence::closed() {
  std::shared_lock lock(mutex_);
  return closed_;
}

ThreadExitFence::ThreadExitFence(std::shared_ptr<ExitFence> fence)
    : previous_(std::exchange(current_fence, std::move(fence))) {}

ThreadExitFence::~ThreadExitFence() { current_fence = std::move(previous_); }

ExitFence::Pass pass_exit_fence() { return ExitFence::Pass(current_fence.get()); }

void after_child_started(const std::function<void()>& end_child) {
  if (!current_fence || !current_fence->closed()) return;
  end_child();
  stop_thread_for_good();
}

std::shared_ptr<ExitFence> current_exit_fence() { return current_fence; }

}  // namespace zarim
