/*
 * Runs closures on the GTK thread by attaching one source per job to GLib's default context. The
 * source owns the heap Job and deletes it when it is destroyed, whether the job ran or was
 * dropped. The mutex guards closed_ and queued_, and is not held while a job runs, so a job may
 * post another.
 */
#include "platform/gtk_shell/gtk_main_thread.h"

#include <vector>

namespace zarim {

struct GtkMainThread::Job {
  GtkMainThread* owner;
  std::function<void()> run;
  guint source = 0;
};

gboolean GtkMainThread::run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  {
    std::lock_guard lock(job->owner->mutex_);
    // Forgotten before it runs, so close() won't try to remove a source that is ending by itself.
    job->owner->queued_.erase(job->source);
  }
  job->run();
  return G_SOURCE_REMOVE;
}

void GtkMainThread::drop_job(gpointer data) { delete static_cast<Job*>(data); }

GtkMainThread::GtkMainThread() : thread_(std::this_thread::get_id()) {}

GtkMainThread::~GtkMainThread() { close(); }

bool GtkMainThread::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  auto* heap = new Job{this, std::move(job)};
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where steady event traffic could hold them back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, heap, drop_job);
  // Recorded under the lock the job's run takes first: it cannot run before.
  heap->source = g_source_attach(source, g_main_context_default());
  queued_.insert(heap->source);
  g_source_unref(source);
  return true;
}

bool GtkMainThread::is_current() const { return std::this_thread::get_id() == thread_; }

void GtkMainThread::pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(g_main_context_default(), TRUE);
}

void GtkMainThread::close() {
  std::vector<guint> unrun;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    unrun.assign(queued_.begin(), queued_.end());
    queued_.clear();
  }
  // Outside the lock: dropping a job breaks the promise its caller waits on.
  for (guint source : unrun) g_source_remove(source);
}

}  // namespace zarim
