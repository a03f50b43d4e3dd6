/*
 * Settles every detail of a preset run before anything is started: the program, the opened working
 * directory, the limits, the ids and the digests. Preparation stops at the first step that fails
 * and returns its error. The action digest comes last because it covers the settled values, so a
 * preview and a run agree on it only when all of those match.
 */
#include "desktop/src/process/preset_run.h"

#include <algorithm>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

// The workspace root has an empty relative path and is written as a dot here. The action digest
// uses this form.
std::string PreparedRun::portable_cwd() const {
  return cwd.relative_path.empty() ? std::string(".") : relative_path_text(cwd.relative_path);
}

// Keeps the root as an empty string, so it can't stand in for the portable form where a digest is
// made.
std::string PreparedRun::plain_cwd() const { return relative_path_text(cwd.relative_path); }

std::string command_action_digest(std::string_view workspace_id, std::string_view preset_id,
                                  std::string_view command_sha256, const std::filesystem::path& executable,
                                  std::string_view portable_cwd, std::uint64_t timeout_ms,
                                  std::uint64_t max_output_bytes, PermissionMode mode) {
  // The order and the tag are part of the digest. The zero byte between fields keeps their bounds
  // apart, so "ab" and "c" hash differently from "a" and "bc".
  const std::string fields[] = {"zarim-command-action-v2",
                                std::string(workspace_id),
                                std::string(preset_id),
                                std::string(command_sha256),
                                path_text(executable),
                                std::string(portable_cwd),
                                std::to_string(timeout_ms),
                                std::to_string(max_output_bytes),
                                std::string(permission_mode_name(mode))};
  std::string text;
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) text.push_back('\0');
    text += fields[i];
  }
  return sha256_hex(text);
}

Result<std::uint64_t> clamp_command_timeout(const CommandPreset& preset, std::optional<std::uint64_t> requested,
                                            std::optional<std::uint64_t> grant_remaining_ms) {
  std::uint64_t cap = preset.max_timeout_ms;
  // A grant can lower the preset's maximum but not raise it. With 59400 ms left, a default of
  // 120000 becomes 59400.
  if (grant_remaining_ms) cap = std::min(cap, *grant_remaining_ms);
  if (cap < kMinCommandTimeoutMs) {
    return new_api_error("mission_grant_expired",
                         "Less than one second remains before the native mission grant deadline.");
  }
  const std::uint64_t t = requested.value_or(preset.default_timeout_ms);
  // Too small a request is raised, not refused. The check above has made sure that the cap is no
  // lower than this minimum.
  if (t < kMinCommandTimeoutMs) return kMinCommandTimeoutMs;
  return std::min(t, cap);
}

std::uint64_t clamp_command_output_limit(std::optional<std::uint64_t> requested) {
  if (!requested) return kDefaultCommandOutputBytes;
  return std::clamp(*requested, kMinCommandOutputBytes, kMaxCommandOutputBytes);
}

Result<PreparedRun> prepare_preset_run(const WorkspaceSession& workspace, const PresetRunRequest& request,
                                       std::optional<std::uint64_t> grant_remaining_ms,
                                       const TrustedPathSources& sources) {
  ZARIM_ASSIGN_OR_RETURN(const CommandPreset* preset, find_command_preset(request.preset_id));
  ZARIM_ASSIGN_OR_RETURN(std::filesystem::path executable,
                         resolve_preset_executable(workspace.root, *preset, sources));
  // The lambda limits the guard's life: the workspace is locked while the directory is opened and
  // released before the remaining steps.
  Result<AnchoredDirectory> cwd = [&]() -> Result<AnchoredDirectory> {
    ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(workspace));
    return open_workspace_directory(workspace, request.cwd.value_or(""), /*create_missing=*/false);
  }();
  if (!cwd.ok()) return cwd.error();
  ZARIM_ASSIGN_OR_RETURN(std::uint64_t timeout_ms,
                         clamp_command_timeout(*preset, request.timeout_ms, grant_remaining_ms));
  const std::uint64_t output_limit = clamp_command_output_limit(request.max_output_bytes);
  std::string run_id;
  if (request.run_id) {
    ZARIM_TRY(validate_run_id(*request.run_id));
    run_id = *request.run_id;
  } else {
    run_id = uuid_v4();
  }

  PreparedRun run;
  run.run_id = std::move(run_id);
  run.preset = preset;
  run.preset_id = std::string(preset->id);
  run.display = std::string(preset->display);
  run.executable = std::move(executable);
  for (auto arg : preset->argv) run.argv.emplace_back(arg);
  run.cwd = std::move(cwd).value();
  run.command_sha256 = command_sha256(*preset);
  run.timeout_ms = timeout_ms;
  run.max_output_bytes = output_limit;
  run.permission_mode = request.permission_mode;
  run.operation_id = request.operation_id;
  // Reads the directory and command digest back from the run, so both have to be set before this
  // line.
  run.action_sha256 = command_action_digest(workspace.info.id, run.preset_id, run.command_sha256, run.executable,
                                            run.portable_cwd(), timeout_ms, output_limit, request.permission_mode);
  return run;
}

}  // namespace zarim
