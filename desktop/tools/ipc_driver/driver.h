#pragma once
// The driver's line handling, separate from main() so tests can call it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "desktop/src/api/dispatcher.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/stop_event.h"
#include "desktop/src/updates/restart_request.h"
#include "platform/dialogs/scripted_dialogs.h"

namespace zarim {

class IpcDriver {
 public:
  // Set-up under the current $HOME, with a scripted dialog provider.
  static Result<std::unique_ptr<IpcDriver>> create();
  ~IpcDriver();

  // One input line; returns the reply line, or nullopt for a script line and
  // for a restart into an installed update, which is never answered. When
  // `closing` is set while the command runs, everything is revoked, as the
  // window's closing does, so that the command ends and the exit can follow.
  std::optional<std::string> handle_line(std::string_view line, const StopEvent* closing = nullptr);

  // Once restart_after_app_update has asked for it, the driver reads no more
  // input; the executable is taken, the driver ended as the application
  // ends, and then the executable replaces the process.
  bool restart_requested() const { return restart_->requested(); }
  std::optional<std::filesystem::path> take_restart() { return restart_->take(); }

  AppHandle& app() { return app_; }
  ScriptedDialogProvider& dialogs() { return *dialogs_; }

 private:
  AppHandle app_;
  std::shared_ptr<ScriptedDialogProvider> dialogs_;
  std::shared_ptr<RestartRequest> restart_ = std::make_shared<RestartRequest>();
};

}  // namespace zarim
