/*
 * Turns the JSON request of a shell start into an exact plan and computes the two digests that
 * identify it. Data goes from decode_start_shell_command_request, which checks shape only, to
 * validate_shell_request, which applies defaults and limits, opens the working directory, resolves
 * the shell and fills the plan. The action digest takes in the command digest and the effective
 * limits, so it has to be computed after the other plan fields are set.
 */
#include "desktop/src/process/shell_run_plan.h"

#include <algorithm>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/process/command_presets.h"
#include "desktop/src/process/execution_capability.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

namespace {

// A kZsh returned after a failure only fills the field; the failure recorded in the decoder is
// what counts.
ShellKind decode_shell_member(RecordDecoder& d) {
  const Json* value = d.get("shell");
  std::string text = d.required_string("shell");
  if (d.failed() || value == nullptr) return ShellKind::kZsh;
  auto kind = shell_kind_from_wire(text);
  if (!kind) {
    d.fail("unknown variant `" + text + "`, expected one of `powershell`, `cmd`, `zsh`, `bash`");
    return ShellKind::kZsh;
  }
  return *kind;
}

// The zero byte keeps field borders visible to the hash: "ab","c" and "a","bc" would otherwise
// give the same text. Validated commands cannot contain that byte, because it is a forbidden
// control.
std::string join_with_zero_bytes(std::initializer_list<std::string_view> fields) {
  std::string text;
  // A flag is used instead of testing for empty text, so an empty first field still gets its
  // separator.
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) text.push_back('\0');
    first = false;
    text.append(field);
  }
  return text;
}

bool has_forbidden_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // utf8_next moves pos forward, which is what ends the loop.
    if (is_forbidden_shell_character(utf8_next(text, pos))) return true;
  }
  return false;
}

ApiError out_of_range(std::string_view code, std::string_view message, std::uint64_t min, std::uint64_t max) {
  return api_error_with_details(code, message, Json{{"min", min}, {"max", max}});
}

}  // namespace

std::optional<StartShellCommandRequest> decode_start_shell_command_request(const Json& value, std::string& reason) {
  // The list names the accepted members, so a member read below must also stand here.
  RecordDecoder d(value, "StartShellCommandRequest",
                  {"operationId", "workspaceId", "runId", "shell", "command", "cwd", "timeoutMs", "maxOutputBytes",
                   "permissionMode", "missionGrant"});
  StartShellCommandRequest r;
  r.operation_id = d.required_string("operationId");
  r.workspace_id = d.required_string("workspaceId");
  r.run_id = d.required_string("runId");
  r.shell = decode_shell_member(d);
  r.command = d.required_string("command");
  // Absent optional members stay empty here; validate_shell_request supplies their defaults.
  r.cwd = d.optional_string("cwd");
  r.timeout_ms = d.optional_uint<std::uint64_t>("timeoutMs");
  r.max_output_bytes = d.optional_uint<std::uint64_t>("maxOutputBytes");
  r.permission_mode = decode_permission_mode_member(d);
  r.mission_grant = decode_mission_grant_member(d);
  return finished(d, std::move(r), reason);
}

std::string ShellRunPlan::cwd_text() const { return relative_path_text(cwd.relative_path); }

std::string ShellRunPlan::normalized_cwd() const {
  return cwd.relative_path.empty() ? std::string(".") : relative_path_text(cwd.relative_path);
}

std::string ShellRunPlan::canonical_cwd_text() const { return path_text(cwd.absolute_path); }

std::string_view shell_execution_boundary(PermissionMode mode) {
  // Any mode other than kFull gets the sandbox text, including one added later.
  return mode == PermissionMode::kFull ? kFullHostBoundary : kWorkspaceSandboxBoundary;
}

bool is_forbidden_shell_character(char32_t cp) {
  // These three are C0 controls themselves, so the exemption has to come before the control test.
  if (cp == 0x09 || cp == 0x0A || cp == 0x0D) return false;
  // The ranges are tight: U+202E is refused while its neighbour U+202F, a visible space, is
  // allowed.
  return is_c0_or_c1_control(cp) || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || cp == 0x2060 || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

std::string shell_command_digest(ShellKind shell, std::string_view command) {
  // The leading tag differs from the one in the action digest, so the two kinds of digest never
  // hash the same text. Changing a tag or the field order changes every digest.
  return sha256_hex(join_with_zero_bytes({"zarim-shell-command-v1", shell_kind_wire_name(shell), command}));
}

std::string shell_action_digest(std::string_view workspace_id, std::string_view run_id, ShellKind shell,
                                std::string_view command_sha256, std::string_view shell_path,
                                std::string_view normalized_cwd, std::uint64_t timeout_ms,
                                std::uint64_t max_output_bytes, PermissionMode mode) {
  // The field list holds views, so the decimal texts need owners that live until the hash is done.
  const std::string timeout = std::to_string(timeout_ms);
  const std::string limit = std::to_string(max_output_bytes);
  return sha256_hex(join_with_zero_bytes({"zarim-shell-action-v2", workspace_id, run_id, shell_kind_wire_name(shell),
                                          command_sha256, shell_path, normalized_cwd, timeout, limit,
                                          permission_mode_name(mode), shell_execution_boundary(mode)}));
}

Result<ShellRunPlan> validate_shell_request(const StartShellCommandRequest& request, const WorkspaceSession& session,
                                            std::optional<std::uint64_t> grant_cap_ms,
                                            const SystemShellLocations& shells) {
  // A session without a flag counts as inactive.
  if (!session.active || !session.active->load(std::memory_order_acquire)) return workspace_not_active_error();
  ZARIM_TRY(validate_run_id(request.run_id));

  const std::string& command = request.command;
  // Only this test uses the trimmed text; the command itself keeps its white space for the digest
  // and the run.
  if (trim_unicode_white_space(command).empty()) {
    return new_api_error("shell_command_empty", "command must contain one non-empty shell command.");
  }
  // Both limits must hold: 16384 two-byte characters are exactly 32768 bytes and pass, while 16385
  // ASCII characters fail on the count alone. Testing the size first avoids counting characters in
  // an overlong text.
  if (command.size() > kMaxShellCommandBytes || scalar_count(command) > kMaxShellCommandCharacters) {
    return api_error_with_details("shell_command_too_large", "command exceeds the bounded native confirmation limit.",
                                  Json{{"maxBytes", kMaxShellCommandBytes}, {"maxCharacters", kMaxShellCommandCharacters}});
  }
  if (has_forbidden_character(command)) {
    return new_api_error("shell_command_control_character",
                         "command must be display-safe shell text without hidden control, line-separator, bidi, or "
                         "zero-width formatting characters.");
  }

  // The lambda confines the root guard to the opening of the directory, so the lock is not held
  // during the later checks. The macro's early return leaves only the lambda, hence the check of
  // cwd after it.
  Result<AnchoredDirectory> cwd = [&]() -> Result<AnchoredDirectory> {
    ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(session));
    return open_workspace_directory(session, request.cwd.value_or("."), /*create_missing=*/false);
  }();
  if (!cwd.ok()) return cwd.error();
  const std::string canonical_cwd = path_text(cwd->absolute_path);
  // The root counts towards this limit too, so a relative path that opens fine can still fail
  // here. The dialog shows this text whole.
  if (canonical_cwd.size() > kMaxShellCwdBytes || scalar_count(canonical_cwd) > kMaxShellCwdCharacters) {
    return new_api_error("shell_cwd_too_large",
                         "The canonical shell working directory exceeds the bounded native confirmation limit.");
  }

  // Only an absent value takes the default; an explicit 0 is out of range.
  const std::uint64_t requested_timeout = request.timeout_ms.value_or(kDefaultShellTimeoutMs);
  if (requested_timeout < kMinShellTimeoutMs || requested_timeout > kMaxShellTimeoutMs) {
    return out_of_range("shell_timeout_out_of_range", "timeoutMs must be between 1000 and 1800000 milliseconds.",
                        kMinShellTimeoutMs, kMaxShellTimeoutMs);
  }
  // A grant can lower the limit but never raise it: with 3600000 ms left the cap is still 1800000.
  const std::uint64_t cap = grant_cap_ms ? std::min(*grant_cap_ms, kMaxShellTimeoutMs) : kMaxShellTimeoutMs;
  // Refusing here, after the requested time-out passed its own range check, guarantees that the
  // smaller of the two is at least 1000.
  if (cap < kMinShellTimeoutMs) {
    return new_api_error("mission_grant_expired",
                         "Less than one second remains before the native mission grant deadline.");
  }
  const std::uint64_t output_limit = request.max_output_bytes.value_or(kDefaultShellOutputBytes);
  if (output_limit < kMinShellOutputBytes || output_limit > kMaxShellOutputBytes) {
    return out_of_range("shell_output_limit_out_of_range",
                        "maxOutputBytes must be between 4096 and 524288 bytes per stream.", kMinShellOutputBytes,
                        kMaxShellOutputBytes);
  }
  ZARIM_ASSIGN_OR_RETURN(std::filesystem::path shell_path, resolve_system_shell(request.shell, shells));

  ShellRunPlan plan;
  plan.operation_id = request.operation_id;
  plan.run_id = request.run_id;
  plan.command = command;
  plan.shell_path = std::move(shell_path);
  // The command is one argument after -c, so nothing splits or requotes it before the shell reads
  // it.
  plan.argv = {"-c", command};
  // This empties cwd, so later code must go through plan.cwd.
  plan.cwd = std::move(cwd).value();
  // The default 120000 under a cap of 5000 becomes 5000, while a requested 2000 stays 2000.
  plan.timeout_ms = std::min(cap, requested_timeout);
  plan.max_output_bytes = output_limit;
  plan.shell = request.shell;
  plan.permission_mode = request.permission_mode;
  plan.command_sha256 = shell_command_digest(request.shell, command);
  // Hashes the plan's values rather than the request's, so the digest covers the capped time-out
  // and the resolved shell path.
  plan.action_sha256 = shell_action_digest(session.info.id, plan.run_id, plan.shell, plan.command_sha256,
                                           path_text(plan.shell_path), plan.normalized_cwd(), plan.timeout_ms,
                                           plan.max_output_bytes, plan.permission_mode);
  return plan;
}

}  // namespace zarim
