#include "desktop/src/workspaces/workspace_teardown.h"

#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/receipts/mission_grant.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/terminal/terminal_session.h"
#include "desktop/src/workspaces/full_access.h"

namespace zarim {

namespace {

// Whether an operation other than a read holds `lock` at this moment.
bool held_now(const RootLock& lock) { return lock.held_for_more_than_reading(); }

// Drops the entries that no session opens and no operation holds any more:
// those kept for a write that was not outwaited. Under the table's lock.
void drop_released_entries(RootLockTable& table, std::vector<std::shared_ptr<RootLock>>& dropped) {
  for (auto entry = table.by_identity.begin(); entry != table.by_identity.end();) {
    if (entry->second.open_count == 0 && !(entry->second.lock && held_now(*entry->second.lock))) {
      dropped.push_back(std::move(entry->second.lock));
      entry = table.by_identity.erase(entry);
    } else {
      ++entry;
    }
  }
}

}  // namespace

void HeldRoots::wait() const {
  for (const HeldGrant& g : grants_) {
    (void)finish_mission_grant_revocation(*g.processes, {g.grant}, g.bound);
  }
  for (const Held& h : held_) {
    h.lock->wait_for_more_than_reading_to_end(h.write_bound);
    if (!h.table) continue;
    std::shared_ptr<RootLock> dropped;
    std::lock_guard lock(h.table->mutex);
    auto entry = h.table->by_identity.find(h.identity);
    // Unless a session opened on the folder meanwhile shares it, or a write
    // still holds it: a session opened on the folder then shares its lock.
    if (entry != h.table->by_identity.end() && entry->second.lock == h.lock && entry->second.open_count == 0 &&
        !held_now(*h.lock)) {
      dropped = std::move(entry->second.lock);
      h.table->by_identity.erase(entry);
    }
  }
}

void RootLockShares::await(const RootLockTable& table, const std::shared_ptr<RootLock>& lock, HeldRoots& held) {
  if (lock && held_now(*lock)) held.held_.push_back({lock, nullptr, {}, table.stuck_write_bound});
}

void RootLockShares::wait(const RootLockTable& table, const RootLock& lock) {
  lock.wait_for_more_than_reading_to_end(table.stuck_write_bound);
}

void RootLockShares::release(const std::shared_ptr<RootLockTable>& table, const std::string& workspace_id,
                             HeldRoots* held) {
  std::vector<std::shared_ptr<RootLock>> dropped;
  std::lock_guard lock(table->mutex);
  drop_released_entries(*table, dropped);
  auto by_workspace = table->identity_by_workspace.find(workspace_id);
  if (by_workspace == table->identity_by_workspace.end()) return;
  const std::string identity = std::move(by_workspace->second);
  table->identity_by_workspace.erase(by_workspace);
  auto entry = table->by_identity.find(identity);
  if (entry == table->by_identity.end()) return;
  if (entry->second.open_count > 1) {
    --entry->second.open_count;
  } else if (held && entry->second.lock && held_now(*entry->second.lock)) {
    entry->second.open_count = 0;
    held->held_.push_back({entry->second.lock, table, identity, table->stuck_write_bound});
  } else {
    dropped.push_back(std::move(entry->second.lock));
    table->by_identity.erase(entry);
  }
}

void RootLockShares::clear(const std::shared_ptr<RootLockTable>& table, HeldRoots* held) {
  decltype(table->by_identity) by_identity;
  decltype(table->identity_by_workspace) by_workspace;
  std::lock_guard lock(table->mutex);
  by_identity.swap(table->by_identity);
  by_workspace.swap(table->identity_by_workspace);
  if (!held) return;
  for (auto& [identity, entry] : by_identity) {
    if (!entry.lock || !held_now(*entry.lock)) continue;
    held->held_.push_back({entry.lock, table, identity, table->stuck_write_bound});
    table->by_identity.emplace(identity, RootLockEntry{entry.lock, 0});
  }
}

void revoke_workspace_mission_grants(const AppState& state, std::string_view workspace_id, HeldRoots* held) {
  std::vector<std::shared_ptr<MissionGrant>> removed = remove_mission_grants(
      *state.mission_grants, [&](const MissionGrant& grant) { return grant.workspace_id == workspace_id; });
  const std::chrono::steady_clock::duration bound = state.root_locks->stuck_write_bound;
  if (!held) {
    (void)finish_mission_grant_revocation(*state.processes, std::move(removed), bound);
    return;
  }
  for (auto& grant : removed) {
    (void)stop_mission_grant_processes(*state.processes, grant->grant_id);
    if (grant->execution_lock->try_lock()) {
      grant->execution_lock->unlock();
    } else {
      held->await_grant(std::move(grant), state.processes, bound);
    }
  }
}

StoppedBrowserSessions stop_workspace_browser_sessions(BrowserSessionRegistry& sessions,
                                                       std::string_view workspace_id) {
  std::vector<std::string> ids;
  StoppedBrowserSessions stopped;
  {
    std::lock_guard lock(sessions.mutex);
    for (const auto& [id, session] : sessions.sessions) {
      if (!session || session->workspace_id != workspace_id) continue;
      ids.push_back(id);
      // A worker that has ended has already released its runner.
      if (!session->worker_finished || !session->worker_finished->load(std::memory_order_acquire)) ++stopped.running;
    }
  }
  for (const auto& id : ids) remove_browser_session(sessions, id);
  stopped.found = ids.size();
  return stopped;
}

std::uint64_t close_workspace_terminal_sessions(TerminalSessionRegistry& terminals,
                                                std::string_view workspace_id) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(terminals.mutex);
    for (const auto& [id, session] : terminals.entries) {
      if (session && session->workspace_id == workspace_id) ids.push_back(id);
    }
  }
  std::uint64_t closed = 0;
  for (const auto& id : ids) {
    auto removed = remove_terminal_session(terminals, workspace_id, id);
    if (removed.ok() && *removed) ++closed;
  }
  return closed;
}

WorkspaceCloseOutcome close_workspace_sessions(const AppState& state, std::string_view workspace_id,
                                               HeldRoots* held) {
  const std::string id(workspace_id);
  // 1. Held to the end: no registration or revocation interleaves.
  std::lock_guard registration(state.registration_lock->mutex);

  // 2. Out of the registry, and deactivated: every copy fails its next check.
  std::shared_ptr<WorkspaceSession> session;
  {
    std::lock_guard lock(state.open_workspaces->mutex);
    auto it = state.open_workspaces->entries.find(id);
    if (it != state.open_workspaces->entries.end()) {
      session = std::move(it->second);
      state.open_workspaces->entries.erase(it);
      if (session && session->active) session->active->store(false, std::memory_order_release);
    }
  }
  // Operations of the session waiting for the folder give up now.
  if (session && session->root_lock) session->root_lock->wake();
  // 3. A computer-location grant goes whether or not the id was open.
  {
    std::lock_guard lock(state.computer_access->mutex);
    state.computer_access->entries.erase(id);
  }
  // 4.
  if (!session) return {};

  // 5.
  RootLockShares::release(state.root_locks, id, held);
  // 6.
  remove_full_access_grant(*state.full_access, id);
  // 7.
  revoke_workspace_mission_grants(state, id, held);
  // 8.
  const std::uint64_t runners = stop_workspace_browser_sessions(*state.browser_sessions, id).running;
  // 9. Processes flagged by the grants' revocation are already counted there.
  std::uint64_t stopped = 0;
  {
    std::lock_guard lock(state.processes->mutex);
    for (auto& [registration_id, registration] : state.processes->entries) {
      if (!registration || registration->workspace_id != id) continue;
      if (!registration->stop_requested->exchange(true)) ++stopped;
    }
  }
  // 10.
  const std::uint64_t terminals = close_workspace_terminal_sessions(*state.terminals, id);
  // 11, 12.
  remove_workspace_runs(*state.managed_commands, id);
  remove_workspace_runs(*state.shell_commands, id);
  // 13. The operation that held the root lock when the flag was cleared
  // finishes; none can start, since each checks the flag under the lock.
  // Given `held`, the caller awaits it, once every lock of its own is let go.
  if (held) {
    RootLockShares::await(*state.root_locks, session->root_lock, *held);
  } else if (session->root_lock) {
    RootLockShares::wait(*state.root_locks, *session->root_lock);
  }
  // 14.
  session.reset();
  // 15, 16.
  WorkspaceCloseOutcome outcome;
  outcome.closed = true;
  outcome.stopped_processes = stopped + runners + terminals;
  return outcome;
}

}  // namespace zarim
