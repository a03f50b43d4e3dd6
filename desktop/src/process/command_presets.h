#pragma once
// The allowlisted command presets: the page names one of twelve fixed presets
// by id and never a program or its arguments. This file owns the table, the
// lookup of an id, the runId syntax shared by every run command, the search
// for a preset's program on the trusted search path (never inside the
// workspace) and the availability listing the page shows.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/process/trusted_path.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

struct CommandPreset {
  std::string_view id;
  std::string_view display;
  // The Windows program name enters commandSha256 on every platform, so a
  // preset's command digest is the same everywhere.
  std::string_view windows_program;
  std::string_view macos_program;  // the file name searched on the trusted path
  std::span<const std::string_view> argv;
  std::uint64_t default_timeout_ms = 0;
  std::uint64_t max_timeout_ms = 0;
};

// The twelve rows in table order (lookups and listings follow it).
std::span<const CommandPreset> command_presets();

// invalid_preset_id (empty, over 64 bytes, white space at either end), then
// command_not_allowlisted (no row with exactly this id).
Result<const CommandPreset*> find_command_preset(std::string_view id);

// npmDev, npmStart, cargoRun: the only presets that may run in the background.
bool is_launch_preset(std::string_view id);
// npmCi, npmInstall, cargoFetch.
bool is_dependency_bootstrap_preset(std::string_view id);

// 1..128 bytes of ASCII letters, digits, ".", "_", "-"; else invalid_run_id.
Status validate_run_id(std::string_view run_id);

// Lowercase hex SHA-256 of "zarim-command-v1" \0 windows_program \0 argv
// joined by \0.
std::string command_sha256(const CommandPreset& preset);

// The boundary texts of a run: Seatbelt for every mode but full.
inline constexpr std::string_view kSeatbeltExecutionBoundary =
    "Allowlisted argv execution inside a macOS Seatbelt profile with a clean environment, "
    "workspace-scoped writes, system reads, network access, and process-group cleanup.";
inline constexpr std::string_view kFullAccessExecutionBoundary =
    "Allowlisted Full-access argv execution with the current macOS user's host filesystem and network "
    "authority, subject to macOS privacy/TCC controls, with a clean environment and process-group "
    "cleanup. This is not an OS sandbox.";

// The canonical path (links followed, every component existing); nullopt when
// it cannot be resolved.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

// The preset's program on the trusted search path: the first entry whose
// candidate (entry/macos_program, links followed) is a regular file with an
// execute bit that the effective ids may execute, owned by root or the
// application's user and writable by no one else, and neither whose path nor
// whose target lies within `workspace_root`. A candidate that is a link keeps
// its own path; otherwise the canonical target is returned.
//   command_program_unavailable (no search path; or none found, {"presetId","executable"})
Result<std::filesystem::path> resolve_preset_executable(
    const std::filesystem::path& workspace_root, const CommandPreset& preset,
    const TrustedPathSources& sources = current_trusted_path_sources());

struct CommandPresetStatus {
  const CommandPreset* preset = nullptr;
  bool available = false;
  std::optional<std::string> unavailable_reason;  // the resolution error's message
};

struct CommandPresetListing {
  std::vector<CommandPresetStatus> presets;  // table order
  std::string_view execution_boundary;       // always the Seatbelt text
};

// Resolves every preset afresh (nothing is cached: installing a tool shows on
// the next call).
CommandPresetListing describe_command_presets(const std::filesystem::path& workspace_root,
                                              const TrustedPathSources& sources);
CommandPresetListing describe_command_presets(const std::filesystem::path& workspace_root);

// {"id","display","argv","available","unavailableReason","defaultTimeoutMs","maxTimeoutMs"}.
Json command_preset_status_json(const CommandPresetStatus& status);

}  // namespace zarim
