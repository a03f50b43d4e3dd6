#pragma once
// Revocation of every local authority of the session: open workspaces and
// computer locations, full access, mission grants, running processes, browser
// and terminal sessions of open workspaces, and the execution authority's
// process challenge. The local-authority generation advances, so work that
// began before and registers afterwards fails with "local_authority_revoked".
//
// The shell's window-event hook calls revoke_all_local_authorities when the
// window labelled "main" is destroyed (no reply, no audit event), without
// waiting for running operations: the orderly exit that follows does.

#include <cstdint>

#include "desktop/src/lib/json.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/workspaces/workspace_teardown.h"

namespace zarim {

struct RevocationSummary {
  std::uint64_t revoked_workspaces = 0;        // registry entries at the revocation
  // Flags set now, plus the runners of the browser sessions stopped, plus
  // terminals closed.
  std::uint64_t stopped_processes = 0;
  std::uint64_t stopped_browser_sessions = 0;
  std::uint64_t stopped_terminal_sessions = 0;
};

// The ten ordered steps, under RevocationLock and RegistrationLock. Waits for
// the filesystem operations running in open workspaces, unless `held` is
// given: their root locks are added to it instead, for the caller to await
// (workspace_teardown.h). Never fails.
RevocationSummary revoke_all_local_authorities(const AppState& state, HeldRoots* held = nullptr);

// {"revokedWorkspaces","stoppedProcesses","stoppedBrowserSessions","stoppedTerminalSessions"}
Json revocation_summary_json(const RevocationSummary& summary);

}  // namespace zarim
