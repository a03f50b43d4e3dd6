/*
 * Carries a worker's questions and requests about the main window over to the GTK thread and hands
 * the outcome back. Each call passes a closure to run_on_main_thread(), along with the error to
 * give if the closure's answer is lost. A missing window and a lost call thus yield the same
 * error.
 */
#include "platform/gtk_shell/gtk_window_control.h"

#include <gtk/gtk.h>

#include "platform/gtk_shell/main_thread_call.h"

namespace zarim {

ApiError main_window_gone_error() {
  return new_api_error("main_window_unavailable", "The main window is not available.");
}

GtkMainWindowControl::GtkMainWindowControl(std::shared_ptr<MainThread> main_thread,
                                           std::function<GtkWindow*()> main_window)
    : main_thread_(std::move(main_thread)), main_window_(std::move(main_window)) {}

bool GtkMainWindowControl::main_window_exists() {
  // The closure gets its own copy of the getter and does not use `this`.
  auto window = main_window_;
  Result<bool> exists = run_on_main_thread<bool>(
      *main_thread_, [window]() -> Result<bool> { return window() != nullptr; }, main_window_gone_error());
  // A lost call counts as no window.
  return exists.ok() && *exists;
}

Status GtkMainWindowControl::request(MainWindowRequest request) {
  auto window = main_window_;
  Result<bool> done = run_on_main_thread<bool>(
      *main_thread_,
      [window, request]() -> Result<bool> {
        // Looked up when the job runs, since the window may have gone after the request was
        // queued.
        GtkWindow* w = window();
        if (w == nullptr) return main_window_gone_error();
        switch (request) {
          case MainWindowRequest::kUnminimize:
            gtk_window_deiconify(w);
            break;
          case MainWindowRequest::kShow:
            gtk_widget_show(GTK_WIDGET(w));
            break;
          case MainWindowRequest::kFocus:
            gtk_window_present(w);
            break;
          case MainWindowRequest::kKeepAbove:
            gtk_window_set_keep_above(w, TRUE);
            break;
          case MainWindowRequest::kStopKeepingAbove:
            gtk_window_set_keep_above(w, FALSE);
            break;
          case MainWindowRequest::kRequestCriticalAttention:
            gtk_window_set_urgency_hint(w, TRUE);
            break;
          case MainWindowRequest::kClearAttention:
            gtk_window_set_urgency_hint(w, FALSE);
            break;
        }
        // Says that GTK was asked, not that the window manager has complied.
        return true;
      },
      main_window_gone_error());
  if (!done.ok()) return std::move(done).error();
  return ok_status();
}

}  // namespace zarim
