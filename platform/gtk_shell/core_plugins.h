#pragma once
// The shell's small plugins: "updater" (carries the update endpoint and the
// signature key for the update commands), "dialog" (native dialogs for the
// application's own commands; the page has no dialog commands of its own) and
// "app" (what the page may read about the package).

#include <memory>
#include <string>

#include "desktop/src/lib/json.h"
#include "platform/dialogs/dialog_provider.h"
#include "platform/gtk_shell/shell_plugin.h"

namespace zarim {

class DialogRelay;

class UpdaterPlugin : public ShellPlugin {
 public:
  // {"endpoints": [...], "pubkey": "<Base64 minisign public key>"}
  explicit UpdaterPlugin(Json settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "updater"; }
  bool invoke(std::string_view, ShellInvocation&) override { return false; }
  const Json& settings() const { return settings_; }

 private:
  Json settings_;
};

class DialogPlugin : public ShellPlugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void attach(ShellApp& app) override;
  bool invoke(std::string_view, ShellInvocation&) override { return false; }
  void shut_down() override;
  // The provider for blocking workers; set once the shell is built.
  std::shared_ptr<DialogProvider> provider() const;

 private:
  std::shared_ptr<DialogRelay> relay_;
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
