#pragma once
// The driver's line handling, separate from main() so tests can call it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "desktop/src/api/dispatcher.h"
#include "desktop/src/lib/result.h"
#include "platform/dialogs/scripted_dialogs.h"

namespace zarim {

class IpcDriver {
 public:
  // Set-up under the current $HOME, with a scripted dialog provider.
  static Result<std::unique_ptr<IpcDriver>> create();
  ~IpcDriver();

  // One input line; returns the reply line, or nullopt for a script line.
  std::optional<std::string> handle_line(std::string_view line);

  AppHandle& app() { return app_; }
  ScriptedDialogProvider& dialogs() { return *dialogs_; }

 private:
  AppHandle app_;
  std::shared_ptr<ScriptedDialogProvider> dialogs_;
};

}  // namespace zarim
