#pragma once
// The seam to the thread that runs the event loop: windows, dialogs and the
// webview are touched only there.

#include <functional>

namespace zarim {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues `job` for the main thread. False when the loop has stopped taking
  // jobs; a queued job that never runs is destroyed unrun.
  virtual bool post(std::function<void()> job) = 0;
  virtual bool is_current() const = 0;
  // Runs loop iterations on the main thread until `done` holds.
  virtual void pump_until(const std::function<bool()>& done) = 0;
};

}  // namespace zarim
