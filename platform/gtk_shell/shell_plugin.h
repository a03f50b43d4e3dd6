#pragma once
// Shell components that answer "plugin:<name>|<command>" invocations the
// permission list admitted.

#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "platform/gtk_shell/ipc_gate.h"

namespace zarim {

class ShellApp;

struct ShellInvocation {
  std::string command;  // the full key, "plugin:http|fetch"
  Json args;            // null when none were sent
  Resolver resolver;
  CommandPermission permission;
};

class ShellPlugin {
 public:
  virtual ~ShellPlugin() = default;
  virtual std::string_view name() const = 0;
  // The shell has been built (its main thread exists); no window yet.
  virtual void attach(ShellApp& /*app*/) {}
  // Handles `command` (the part after "|"), answering through the resolver;
  // false when the plugin has no such command (the shell answers "not found").
  // Runs on the main thread and never blocks it.
  virtual bool invoke(std::string_view command, ShellInvocation& invocation) = 0;
  // The main window is gone and the event loop ends: stop background work and
  // answer what waits. Called again when the loop has ended.
  virtual void shut_down() {}
};

// Splits "plugin:<name>|<command>"; nullopt for any other shape.
struct PluginCommandKey {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommandKey> split_plugin_command(std::string_view key);

}  // namespace zarim
