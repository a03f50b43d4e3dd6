// The execution-capability and Windows-authority commands: synchronous, no
// argument, not audited, bare replies.

#include "desktop/src/api/call.h"
#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/process/execution_authority.h"
#include "desktop/src/process/execution_capability.h"
#include "desktop/src/process/system_shell.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace zarim {

namespace {

// Answers what command execution is possible on this host and registers the five commands that ask
// or change it. The two capability replies share one launcher check, made anew on each call; a
// null platform or a null launcher counts as unusable, not as an error. The two authority queries
// share a chain of preconditions that ends in an error on every path, so they reject, while the
// clear command resolves with the status that revoking returns.
bool launcher_usable(const Call& call) {
  const auto& platform = call.app.platform;
  return platform && platform->sandbox_launcher && platform->sandbox_launcher->check();
}

// Only ok() of each shell lookup is used: the reply is built from three booleans, so a shell that
// does not resolve never rejects the call.
void get_command_execution_capability(Call& call) {
  const bool launcher_ok = launcher_usable(call);
  const bool zsh = resolve_system_shell(ShellKind::kZsh).ok();
  const bool bash = resolve_system_shell(ShellKind::kBash).ok();
  call.resolver.resolve(execution_capability_reply(launcher_ok, zsh, bash));
}

void get_windows_sandbox_foundation_status(Call& call) {
  call.resolver.resolve(sandbox_foundation_reply(launcher_usable(call)));
}

// Both authority queries stop at the key check in this build. Past it, a
// build with reviewed keys would still need a challenge and a Windows host,
// neither of which this one can offer.
Status authority_query_preconditions(const Call& call) {
  ZARIM_TRY(validate_authority_keys());
  const auto& state = *call.app.state.execution_authority;
  bool has_challenge = false;
  {
    // The lock covers just the copying of one bool; the error is built after its release.
    std::lock_guard lock(state.mutex);
    has_challenge = state.process_challenge.has_value();
  }
  if (!has_challenge) {
    return new_api_error("windows_execution_authority_entropy_unavailable",
                         "No Windows execution authority challenge is available.");
  }
  return new_api_error("windows_execution_authority_unsupported",
                       "The Windows execution authority requires a Windows x64 build.");
}

// error() has a value here because the helper has no successful return; adding one would break
// this line and its twin below.
void get_windows_execution_authority_challenge(Call& call) {
  call.resolver.reject(authority_query_preconditions(call).error());
}

void get_windows_execution_authority_status(Call& call) {
  call.resolver.reject(authority_query_preconditions(call).error());
}

// Needs no installed authority: a second clear in a row gets the same reply as the first.
void clear_windows_execution_authority(Call& call) {
  auto status = revoke_execution_authority(*call.app.state.execution_authority);
  call.resolver.resolve(execution_authority_status_json(status));
}

}  // namespace

void append_process_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"get_command_execution_capability", CommandKind::kSync, &get_command_execution_capability});
  rows.push_back({"get_windows_sandbox_foundation_status", CommandKind::kSync, &get_windows_sandbox_foundation_status});
  rows.push_back(
      {"get_windows_execution_authority_challenge", CommandKind::kSync, &get_windows_execution_authority_challenge});
  rows.push_back(
      {"get_windows_execution_authority_status", CommandKind::kSync, &get_windows_execution_authority_status});
  rows.push_back({"clear_windows_execution_authority", CommandKind::kSync, &clear_windows_execution_authority});
}

}  // namespace zarim
