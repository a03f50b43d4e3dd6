#pragma once
// What the machine can execute, as the two capability commands report it.
// Both replies are bare objects, members in the order written here.

#include "desktop/src/lib/json.h"

namespace zarim {

inline constexpr std::string_view kWorkspaceSandboxBoundary =
    "Exact user-approved shell text runs in a fixed macOS system shell inside a Seatbelt profile with a clean "
    "environment, workspace-scoped writes, system reads, network access, and process-group cleanup.";
inline constexpr std::string_view kFullHostBoundary =
    "Exact Full-access shell text runs in a fixed macOS system shell with the current OS user's host filesystem "
    "and network authority, subject to macOS privacy/TCC controls, with a clean environment and process-group "
    "cleanup. This is not an OS sandbox.";

// The reply of get_command_execution_capability for the launcher check's
// result and whether zsh and bash resolve.
Json execution_capability_reply(bool launcher_ok, bool zsh, bool bash);

// The reply of get_windows_sandbox_foundation_status for the launcher check's
// result; every Windows-only member is false.
Json sandbox_foundation_reply(bool launcher_ok);

}  // namespace zarim
