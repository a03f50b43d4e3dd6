#include "platform/gtk_shell/gtk_main_thread.h"

#include <glib.h>

namespace zarim {

namespace {
gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

GtkMainThread::GtkMainThread() : thread_(std::this_thread::get_id()) {}

bool GtkMainThread::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  auto* heap = new std::function<void()>(std::move(job));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, heap, drop_job);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return true;
}

bool GtkMainThread::is_current() const { return std::this_thread::get_id() == thread_; }

void GtkMainThread::pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(g_main_context_default(), TRUE);
}

void GtkMainThread::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace zarim
