#pragma once
// MainWindowControl on GTK: the requests a native dialog makes of the main
// window, performed on the main thread for a waiting worker.

#include <functional>
#include <memory>

#include "platform/dialogs/main_window_control.h"
#include "platform/gtk_shell/main_thread.h"

typedef struct _GtkWindow GtkWindow;

namespace zarim {

class GtkMainWindowControl : public MainWindowControl {
 public:
  // `main_window` returns the window labelled "main" while it exists.
  GtkMainWindowControl(std::shared_ptr<MainThread> main_thread, std::function<GtkWindow*()> main_window);

  bool main_window_exists() override;
  Status request(MainWindowRequest request) override;

 private:
  std::shared_ptr<MainThread> main_thread_;
  std::function<GtkWindow*()> main_window_;
};

ApiError main_window_gone_error();

}  // namespace zarim
