#include "native/zarim-browser-runner/src/run_loop/main_run_loop.h"

#include <glib.h>

namespace zarim::runner {

void pump_main_run_loop(std::chrono::milliseconds slice) {
  GMainContext* context = g_main_context_default();
  // A blocking iteration returns once something was dispatched; the timer is
  // that something when nothing else is ready within the slice.
  GSource* timer = g_timeout_source_new(static_cast<guint>(slice.count()));
  g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(timer, context);
  g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

}  // namespace zarim::runner
