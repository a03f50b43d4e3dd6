#pragma once
// Closing one workspace: every authority bound to it ends (registry entry and
// active flag, root-lock share, computer-location access, full access,
// mission grants, browser sessions, processes, terminals, run records), and
// the close returns only after the filesystem operation still running in it
// has finished. The per-workspace steps are shared with the revocation of all
// local authorities. None of these operations fails.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/src/receipts/mission_grant.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

struct WorkspaceCloseOutcome {
  bool closed = false;  // the id named an open entry of the registry
  // Registrations of the workspace whose stop flag this close set, plus the
  // browser sessions whose runner it stopped, plus the terminal sessions it
  // closed.
  std::uint64_t stopped_processes = 0;
};

// The sixteen ordered steps, under RegistrationLock throughout; one registry
// lock at a time; the workspace's root lock is awaited last. Blocks while a
// filesystem operation holds the root lock.
WorkspaceCloseOutcome close_workspace_sessions(const AppState& state, std::string_view workspace_id);

// Ends the workspace's mission grants by the revocation pattern
// (revoke_mission_grants).
void revoke_workspace_mission_grants(ProcessRegistrationTable& processes, MissionGrantRegistry& grants,
                                     std::string_view workspace_id);

struct StoppedBrowserSessions {
  std::uint64_t found = 0;
  // Those still running: each had its runner, a process this stop ends.
  std::uint64_t running = 0;
};

// Removes the workspace's browser sessions.
StoppedBrowserSessions stop_workspace_browser_sessions(BrowserSessionRegistry& sessions,
                                                       std::string_view workspace_id);

// Closes the workspace's terminal sessions; returns how many were reported
// closed (a session that cannot be closed is skipped).
std::uint64_t close_workspace_terminal_sessions(TerminalSessionRegistry& terminals,
                                                std::string_view workspace_id);

}  // namespace zarim
