#pragma once
// The native approval dialog of a preset run (foreground and managed): the
// exact action with its digest, the class of the preset, and two buttons. The
// web interface cannot answer it.

#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/process/preset_run.h"

namespace zarim {

inline constexpr std::string_view kCommandRunDialogTitle = "zarim Code - run allowlisted command";

// The fifteen body lines joined by "\n"; outside values through
// render_dialog_field.
std::string command_run_dialog_body(std::string_view workspace_name, const PreparedRun& run);

// Shows the warning dialog and waits. Accept: success. Cancel or close:
// native_approval_denied {"presetId","commandSha256","actionSha256",
// "executionBoundary"}. Blocks: call it from a blocking worker only.
Status confirm_command_run(const AppHandle& app, std::string_view workspace_name, const PreparedRun& run);

}  // namespace zarim
