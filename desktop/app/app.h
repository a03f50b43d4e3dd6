#pragma once
// The program zarim-code: start-up (run_app) and the shell's set-up step
// (setup_app), wired onto the GTK shell.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "desktop/config/app_context.h"
#include "desktop/src/api/call.h"
#include "desktop/src/lib/result.h"
#include "platform/gtk_shell/shell.h"

namespace zarim {

class AsyncRuntime;

// What set-up hands the commands besides the managed values.
struct AppServices {
  std::shared_ptr<PlatformServices> platform = std::make_shared<PlatformServices>();
  std::shared_ptr<AsyncRuntime> runtime;
  std::shared_ptr<AppState> state;  // once set-up has run
};

// Additions that only a test build of the program makes; the shipped program
// passes none.
struct AppOptions {
  std::function<void(ShellConfig&)> adjust_config;
  std::vector<WindowCreatedHook> window_created;
  // Told each step of start-up, the shell's included (see ShellConfig).
  std::function<void(std::string_view step)> start_trace;
};

// The shell's view of the generated configuration: the main window, the
// private scheme's responses and the permission check. The context is shared
// by the returned functions.
ShellConfig shell_config_from_context(std::shared_ptr<const config::GeneratedContext> context);

// The set-up step: directories, the instruction-package store and AppState as
// managed values, the platform services for commands. Fails only when the
// home directory cannot be determined.
Status setup_app(ShellApp& app, AppServices& services);

// The window-event hook: the main window's destruction revokes every local
// authority of the session.
void on_main_window_event(ShellApp& app, std::string_view label, WindowEvent event);

// Hands an admitted application command to the dispatcher.
void invoke_application_command(ShellApp& app, const AppServices& services, ShellInvocation invocation);

// The whole program; never returns.
[[noreturn]] void run_app(const AppOptions& options = {});

}  // namespace zarim
