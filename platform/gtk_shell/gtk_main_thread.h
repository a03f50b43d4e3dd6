#pragma once
// MainThread over GLib's default main context. Construct on the thread that
// runs the GTK loop.

#include <mutex>
#include <thread>

#include "platform/gtk_shell/main_thread.h"

namespace zarim {

class GtkMainThread : public MainThread {
 public:
  GtkMainThread();
  bool post(std::function<void()> job) override;
  bool is_current() const override;
  void pump_until(const std::function<bool()>& done) override;
  // Later posts are refused; jobs already queued stay queued.
  void close();

 private:
  std::thread::id thread_;
  std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace zarim
