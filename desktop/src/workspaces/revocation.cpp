#include "desktop/src/workspaces/revocation.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/process/run_registries.h"
#include "desktop/src/process/execution_authority.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/receipts/mission_grant.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspaces/workspace_teardown.h"

namespace zarim {

namespace {

// Swaps the entries out under the registry's own lock; they are released
// after it, so no handle is dropped while a registry lock is held.
template <class Registry>
auto take_entries(Registry& registry) {
  decltype(registry.entries) taken;
  std::lock_guard lock(registry.mutex);
  taken.swap(registry.entries);
  return taken;
}

}  // namespace

RevocationSummary revoke_all_local_authorities(const AppState& state, HeldRoots* held) {
  // 1.
  std::lock_guard revocation(state.revocation_lock->mutex);
  std::lock_guard registration(state.registration_lock->mutex);
  // 2, 3.
  revoke_execution_authority(*state.execution_authority);
  state.authority_generation->value.fetch_add(1);

  // 4.
  std::vector<std::pair<std::string, std::shared_ptr<WorkspaceSession>>> copies;
  {
    std::lock_guard lock(state.open_workspaces->mutex);
    copies.assign(state.open_workspaces->entries.begin(), state.open_workspaces->entries.end());
  }
  RevocationSummary summary;
  summary.revoked_workspaces = copies.size();

  // 5. No new filesystem operation starts in any of them from here on.
  for (const auto& [id, session] : copies) {
    if (session && session->active) session->active->store(false, std::memory_order_release);
  }
  // Operations waiting for a folder give up now.
  for (const auto& [id, session] : copies) {
    if (session && session->root_lock) session->root_lock->wake();
  }

  // 6. Every registration, whichever workspace it belongs to.
  std::uint64_t flagged = 0;
  {
    std::lock_guard lock(state.processes->mutex);
    for (auto& [id, registration] : state.processes->entries) {
      if (registration && !registration->stop_requested->exchange(true)) ++flagged;
    }
  }

  // 7.
  std::uint64_t terminals = 0;
  std::uint64_t runners = 0;
  for (const auto& [id, session] : copies) {
    revoke_workspace_mission_grants(state, id, held);
    const auto browsers = stop_workspace_browser_sessions(*state.browser_sessions, id);
    summary.stopped_browser_sessions += browsers.found;
    runners += browsers.running;
    terminals += close_workspace_terminal_sessions(*state.terminals, id);
    if (!session) continue;
    if (held) {
      RootLockShares::await(*state.root_locks, session->root_lock, *held);
    } else if (session->root_lock) {
      RootLockShares::wait(*state.root_locks, *session->root_lock);
    }
  }
  summary.stopped_terminal_sessions = terminals;

  // 8. Emptied one registry at a time, in this order.
  take_entries(*state.open_workspaces);
  RootLockShares::clear(state.root_locks, held);
  take_entries(*state.computer_tasks);
  take_entries(*state.computer_access);
  {
    KeyedStringSet grants;
    std::lock_guard lock(state.full_access->mutex);
    grants.swap(state.full_access->workspace_ids);
  }
  // A grant of no open workspace goes too; it stops authorising at once,
  // even for an operation that already holds it.
  for (auto& [id, grant] : take_entries(*state.mission_grants)) {
    if (grant && grant->active) grant->active->store(false);
  }
  clear_runs(*state.managed_commands);
  clear_runs(*state.shell_commands);
  take_entries(*state.processes);

  // 9, 10.
  summary.stopped_processes = flagged + runners + terminals;
  return summary;
}

Json revocation_summary_json(const RevocationSummary& summary) {
  Json out = Json::object();
  out["revokedWorkspaces"] = summary.revoked_workspaces;
  out["stoppedProcesses"] = summary.stopped_processes;
  out["stoppedBrowserSessions"] = summary.stopped_browser_sessions;
  out["stoppedTerminalSessions"] = summary.stopped_terminal_sessions;
  return out;
}

}  // namespace zarim
