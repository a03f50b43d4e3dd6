#pragma once
// MainThread over GLib's default main context. Construct on the thread that
// runs the GTK loop.

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <glib.h>

#include "platform/gtk_shell/main_thread.h"

namespace zarim {

class GtkMainThread : public MainThread {
 public:
  GtkMainThread();
  ~GtkMainThread() override;  // close()
  bool post(std::function<void()> job) override;
  bool is_current() const override;
  void pump_until(const std::function<bool()>& done) override;
  // Later posts are refused, and the jobs still queued are dropped unrun: the
  // loop that would have run them has ended, and a thread waiting for one
  // then hears that it was lost rather than wait for ever. Main thread.
  void close();

 private:
  struct Job;
  static gboolean run_job(gpointer data);
  static void drop_job(gpointer data);

  std::thread::id thread_;
  std::mutex mutex_;
  bool closed_ = false;
  std::set<guint> queued_;  // the sources of the jobs not yet run
};

}  // namespace zarim
