/*
 * One plugin builds its dialog and window objects when it is attached and releases waiting callers
 * at shutdown; the other answers by matching the command text against three package facts.
 */
#include "platform/gtk_shell/core_plugins.h"

#include "platform/gtk_shell/dialog_relay.h"
#include "platform/gtk_shell/gtk_dialogs.h"
#include "platform/gtk_shell/gtk_window_control.h"
#include "platform/gtk_shell/shell.h"

namespace zarim {

void DialogPlugin::attach(ShellApp& app) {
  ShellApp* shell = &app;
  // Looks the window up at each call, so both users follow the shell's current one; the pointer is
  // bare, so the shell must outlive them.
  auto main_window = [shell] { return shell->main_window(); };
  relay_ = std::make_shared<DialogRelay>(app.main_thread(), std::make_shared<GtkNativeDialogs>(main_window));
  window_control_ = std::make_shared<GtkMainWindowControl>(app.main_thread(), main_window);
}

void DialogPlugin::shut_down() {
  if (relay_) relay_->shut_down();
}

std::shared_ptr<DialogProvider> DialogPlugin::provider() const { return relay_; }

bool AppInfoPlugin::invoke(std::string_view command, ShellInvocation& inv) {
  if (command == "name") {
    inv.resolver.resolve(Json(facts_.name));
  } else if (command == "version") {
    inv.resolver.resolve(Json(facts_.version));
  } else if (command == "identifier") {
    inv.resolver.resolve(Json(facts_.identifier));
  } else {
    return false;
  }
  return true;
}

}  // namespace zarim
