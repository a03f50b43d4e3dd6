#pragma once
// The start of an approved shell run, before anything is admitted or shown:
// the request record, the checks that turn it into an exact plan (text,
// working directory, time-out, output limit, shell), and the two digests the
// dialog, the receipt and every record of the run carry. The command text is
// run as given (untrimmed), so the digests bind exactly what the user saw.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/process/system_shell.h"
#include "desktop/src/receipts/mission_grant.h"
#include "desktop/src/state/permission_mode.h"
#include "desktop/src/workspace_fs/anchored_directory.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::size_t kMaxShellCommandBytes = 32768;
inline constexpr std::size_t kMaxShellCommandCharacters = 16384;
inline constexpr std::size_t kMaxShellCwdBytes = 4096;
inline constexpr std::size_t kMaxShellCwdCharacters = 2048;
inline constexpr std::uint64_t kDefaultShellTimeoutMs = 120000;
inline constexpr std::uint64_t kMinShellTimeoutMs = 1000;
inline constexpr std::uint64_t kMaxShellTimeoutMs = 1800000;
inline constexpr std::uint64_t kDefaultShellOutputBytes = 524288;
inline constexpr std::uint64_t kMinShellOutputBytes = 4096;
inline constexpr std::uint64_t kMaxShellOutputBytes = 524288;

// The one argument "request" of start_shell_command.
struct StartShellCommandRequest {
  std::string operation_id;
  std::string workspace_id;
  std::string run_id;
  ShellKind shell = ShellKind::kZsh;
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_output_bytes;
  PermissionMode permission_mode = PermissionMode::kAsk;
  std::optional<MissionGrantAuthorization> mission_grant;
};

// Unknown and repeated members refused; "shell" one of the four wire names.
std::optional<StartShellCommandRequest> decode_start_shell_command_request(const Json& value, std::string& reason);

// The validated, fully resolved start. Move-only: it holds the working
// directory open until the run ends.
struct ShellRunPlan {
  std::string operation_id;
  std::string run_id;
  std::string command;  // untrimmed
  std::filesystem::path shell_path;
  std::vector<std::string> argv;  // "-c", command
  AnchoredDirectory cwd;
  std::string command_sha256;
  std::string action_sha256;
  std::uint64_t timeout_ms = 0;  // effective: capped by a grant's remaining time
  std::uint64_t max_output_bytes = 0;
  ShellKind shell = ShellKind::kZsh;
  PermissionMode permission_mode = PermissionMode::kAsk;

  // The relative working directory as text: "" for the root (records, the
  // receipt fact) or "." for the root (the action digest).
  std::string cwd_text() const;
  std::string normalized_cwd() const;
  // The workspace root joined with the relative path, as text.
  std::string canonical_cwd_text() const;
};

// The boundary text of a shell run in a mode: full access for "full", the
// Seatbelt text otherwise.
std::string_view shell_execution_boundary(PermissionMode mode);

// The characters a command may not hold: C0 controls but tab, line feed and
// carriage return; DEL and C1; zero-width characters and direction marks;
// line and paragraph separators; bidirectional embeddings, overrides and
// isolates; the word joiner; the zero-width no-break space. Hidden in a
// dialog, each could make the text approved differ from the text run.
bool is_forbidden_shell_character(char32_t cp);

// SHA-256 of "zarim-shell-command-v1" \0 shell wire name \0 command.
std::string shell_command_digest(ShellKind shell, std::string_view command);

// SHA-256 of the eleven fields joined by one zero byte, the last being the
// mode's boundary text.
std::string shell_action_digest(std::string_view workspace_id, std::string_view run_id, ShellKind shell,
                                std::string_view command_sha256, std::string_view shell_path,
                                std::string_view normalized_cwd, std::uint64_t timeout_ms,
                                std::uint64_t max_output_bytes, PermissionMode mode);

// The checks in their order, the first failing deciding: the session's
// active flag, the runId, the command (blank, size in bytes and characters,
// forbidden characters), the working directory (opened, never created; its
// canonical text bounded), the time-out and output limit (refused outside
// their ranges, never clamped), the grant's cap, the shell. `grant_cap_ms`
// is the grant's remaining time when the request carries one.
Result<ShellRunPlan> validate_shell_request(const StartShellCommandRequest& request, const WorkspaceSession& session,
                                            std::optional<std::uint64_t> grant_cap_ms,
                                            const SystemShellLocations& shells = SystemShellLocations());

}  // namespace zarim
