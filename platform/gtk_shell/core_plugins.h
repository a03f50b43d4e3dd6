#pragma once
// The shell's own small plugins: "dialog" (native dialogs and the main-window
// requests they make, for the application's own commands; the page has no
// dialog commands of its own) and "app" (what the page may read about the
// package).

#include <memory>
#include <string>

#include "desktop/src/lib/json.h"
#include "platform/dialogs/dialog_provider.h"
#include "platform/dialogs/main_window_control.h"
#include "platform/gtk_shell/shell_plugin.h"

namespace zarim {

class DialogRelay;

class DialogPlugin : public ShellPlugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void attach(ShellApp& app) override;
  bool invoke(std::string_view, ShellInvocation&) override { return false; }
  void shut_down() override;
  // For blocking workers; set once the shell is built.
  std::shared_ptr<DialogProvider> provider() const;
  std::shared_ptr<MainWindowControl> window_control() const { return window_control_; }

 private:
  std::shared_ptr<DialogRelay> relay_;
  std::shared_ptr<MainWindowControl> window_control_;
};

struct PackageFacts {
  std::string name;
  std::string version;
  std::string identifier;
};

// "plugin:app|name", "plugin:app|version", "plugin:app|identifier".
class AppInfoPlugin : public ShellPlugin {
 public:
  explicit AppInfoPlugin(PackageFacts facts) : facts_(std::move(facts)) {}
  std::string_view name() const override { return "app"; }
  bool invoke(std::string_view command, ShellInvocation& invocation) override;

 private:
  PackageFacts facts_;
};

}  // namespace zarim
