#pragma once
// The preparation of one preset run from a request: the program on the
// trusted path, the working directory opened inside the workspace without
// following links, the clamped time-out and output limit, the runId and the
// two digests that the preview, the dialog, the receipt and the reply carry.
// run_command, inspect_command and the managed runs prepare here, so a
// preview's digests are the ones a later run with the same members carries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/process/command_presets.h"
#include "desktop/src/state/permission_mode.h"
#include "desktop/src/workspace_fs/anchored_directory.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::uint64_t kMinCommandTimeoutMs = 1000;
inline constexpr std::uint64_t kDefaultCommandOutputBytes = 1048576;
inline constexpr std::uint64_t kMinCommandOutputBytes = 4096;
inline constexpr std::uint64_t kMaxCommandOutputBytes = 4194304;

struct PreparedRun {
  std::string run_id;
  const CommandPreset* preset = nullptr;
  std::string preset_id;
  std::string display;
  std::filesystem::path executable;
  std::vector<std::string> argv;  // the preset's arguments (also the text shown)
  AnchoredDirectory cwd;          // holds the directory open for the run
  std::string command_sha256;
  std::string action_sha256;
  std::optional<std::string> operation_id;
  std::uint64_t timeout_ms = 0;
  std::uint64_t max_output_bytes = 0;
  PermissionMode permission_mode = PermissionMode::kAsk;

  // The working directory relative to the root: "." for the root itself
  // (replies, action digest), or plain, "" for the root (dialog, receipt fact,
  // replay).
  std::string portable_cwd() const;
  std::string plain_cwd() const;
};

struct PresetRunRequest {
  std::string preset_id;
  std::optional<std::string> cwd;
  PermissionMode permission_mode = PermissionMode::kAsk;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_output_bytes;
  std::optional<std::string> run_id;
  std::optional<std::string> operation_id;
};

// SHA-256 of the nine fields "zarim-command-action-v2", workspace id, preset
// id, commandSha256, executable text, portable cwd, time-out, output limit and
// mode name, joined by one zero byte.
std::string command_action_digest(std::string_view workspace_id, std::string_view preset_id,
                                  std::string_view command_sha256, const std::filesystem::path& executable,
                                  std::string_view portable_cwd, std::uint64_t timeout_ms,
                                  std::uint64_t max_output_bytes, PermissionMode mode);

// The time-out: the preset's default when absent; below 1000 ms raised to
// 1000; else at most the cap (the preset's maximum, or the grant's remaining
// time when smaller). A cap below 1000 fails mission_grant_expired.
Result<std::uint64_t> clamp_command_timeout(const CommandPreset& preset, std::optional<std::uint64_t> requested,
                                            std::optional<std::uint64_t> grant_remaining_ms);
// Absent: 1 MiB; else within 4096 .. 4 MiB.
std::uint64_t clamp_command_output_limit(std::optional<std::uint64_t> requested);

// In order: the preset, its program, the working directory (opened, never
// created), the time-out, the output limit, the runId (a fresh UUID when
// absent), the digests. Nothing is changed by a failure.
Result<PreparedRun> prepare_preset_run(const WorkspaceSession& workspace, const PresetRunRequest& request,
                                       std::optional<std::uint64_t> grant_remaining_ms,
                                       const TrustedPathSources& sources = current_trusted_path_sources());

}  // namespace zarim
