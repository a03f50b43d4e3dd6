/*
 * Admits, finishes, looks up and removes the records of background runs in the managed and the
 * shell registry. Admission holds the workspace lock and both registry locks from the first check
 * to the insertion, so no other start can slip in between. Completion finds the record under the
 * registry lock, then writes its shared slots after unlocking; copies handed out by lookups share
 * those slots and therefore see the result. The templates hold the logic once, and the public
 * overloads pick the registry and record type.
 */
#include "desktop/src/process/run_registries.h"

#include <algorithm>

#include "desktop/src/state/workspace_registry.h"

namespace zarim {

namespace {

constexpr std::string_view kWorkspaceNotActive = "The workspace is no longer active in this application session.";

// The refusal texts that depend on the kind; the error codes are the same for both kinds.
struct KindMessages {
  std::string_view limit_reached;
  std::string_view history_full;
};

constexpr KindMessages kManagedMessages{
    "Too many managed commands are already running in this workspace.",
    "Managed command history is full while every retained command is still running."};
constexpr KindMessages kShellMessages{
    "Too many managed shell commands are already running in this workspace.",
    "Managed shell command history is full while every retained command is still running."};

// Takes no lock itself, so the caller must hold the registry's. Null records are skipped.
template <class Registry>
std::uint64_t count_running(const Registry& registry, std::string_view workspace_id) {
  std::uint64_t running = 0;
  for (const auto& [id, record] : registry.entries) {
    if (record && record->workspace_id == workspace_id && !run_is_finished(*record)) ++running;
  }
  return running;
}

// Copies ids and start times instead of keeping iterators, because make_room erases entries while
// it walks this list.
template <class Registry>
std::vector<std::pair<std::string, UtcInstant>> collect_finished(const Registry& registry) {
  std::vector<std::pair<std::string, UtcInstant>> finished;
  for (const auto& [id, record] : registry.entries) {
    if (record && run_is_finished(*record)) finished.emplace_back(id, record->started_at);
  }
  return finished;
}

// Evicts finished records, oldest-started first, until the registry is below
// its capacity; the evicted records are handed back to be released after the
// locks. Whether there is room now.
template <class Registry>
bool make_room(Registry& registry, std::vector<typename decltype(Registry::entries)::mapped_type>& evicted) {
  if (registry.entries.size() < kMaxRetainedRuns) return true;
  auto finished = collect_finished(registry);
  // Runs with equal start times keep the order in which the registry yields them.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [id, started_at] : finished) {
    // Stops as soon as one place is free: with 16 entries the first eviction leaves 15, and the
    // next pass breaks, so further finished runs stay readable.
    if (registry.entries.size() < kMaxRetainedRuns) break;
    auto it = registry.entries.find(id);
    if (it == registry.entries.end()) continue;
    evicted.push_back(std::move(it->second));
    registry.entries.erase(it);
  }
  return registry.entries.size() < kMaxRetainedRuns;
}

// The very session captured at the start, still registered and active.
bool session_still_registered(const OpenWorkspaceRegistry& registry, const WorkspaceSession& session) {
  auto it = registry.entries.find(session.info.id);
  if (it == registry.entries.end() || !it->second) return false;
  const WorkspaceSession& registered = *it->second;
  // Compares the identity of the shared objects, not their values. Another opening under the same
  // id with its own flag object is refused even when both flags read true.
  if (registered.active != session.active || registered.root_lock != session.root_lock) return false;
  // Two null flags pass the comparison above, so a missing flag is refused here.
  return registered.active && registered.active->load(std::memory_order_acquire);
}

// Both kinds go through here: the kind decides which registry takes the
// record, the order in which the two are searched for the runId and the
// texts of the refusals.
template <class Record>
Status reserve(const AppState& state, const WorkspaceSession& session, std::string_view run_id,
               std::shared_ptr<Record> record, RunKind kind) {
  const KindMessages& messages = kind == RunKind::kManaged ? kManagedMessages : kShellMessages;
  // Declared before the lock guards and so destroyed after them: evicted records are released once
  // all three mutexes are free.
  std::vector<std::shared_ptr<ManagedRunEntry>> evicted_managed;
  std::vector<std::shared_ptr<ShellRun>> evicted_shell;
  // Held until return, so the session cannot leave the workspace registry between the check below
  // and the insertion.
  std::lock_guard workspaces(state.open_workspaces->mutex);
  if (!session_still_registered(*state.open_workspaces, session)) {
    return new_api_error("workspace_not_open", kWorkspaceNotActive);
  }
  ManagedCommandRegistry& managed = *state.managed_commands;
  ShellCommandRegistry& shell = *state.shell_commands;
  std::lock_guard managed_lock(managed.mutex);
  std::lock_guard shell_lock(shell.mutex);

  const std::string id(run_id);
  // An id must be free in both registries, and a finished record still occupies its id. This check
  // precedes eviction, so a start cannot reuse an id by pushing out the old record.
  if (kind == RunKind::kManaged) {
    if (shell.entries.contains(id)) {
      return new_api_error("managed_run_id_in_use", "A managed shell command already uses this runId.");
    }
    if (managed.entries.contains(id)) {
      return new_api_error("managed_run_id_in_use", "A managed command already uses this runId.");
    }
  } else if (managed.entries.contains(id) || shell.entries.contains(id)) {
    return new_api_error("managed_run_id_in_use", "A managed command already uses this runId.");
  }

  const std::string& workspace_id = session.info.id;
  // The sum decides, not either count alone: three managed runs and one shell run make 4, and the
  // next start of either kind is refused.
  const std::uint64_t running = count_running(managed, workspace_id) + count_running(shell, workspace_id);
  if (running >= kMaxRunningRunsPerWorkspace) {
    return new_api_error("managed_command_limit_reached", messages.limit_reached);
  }

  // Eviction comes after the id and limit checks, so a start refused by those costs no retained
  // record.
  bool room = false;
  if constexpr (std::is_same_v<Record, ManagedRunEntry>) {
    room = make_room(managed, evicted_managed);
  } else {
    room = make_room(shell, evicted_shell);
  }
  if (!room) return new_api_error("managed_command_history_full", messages.history_full);

  // The branch is chosen at compile time because a record pointer converts only to its own
  // registry's value type. The record type picks the registry and `kind` picks the texts, so
  // callers must pass a matching pair.
  if constexpr (std::is_same_v<Record, ManagedRunEntry>) {
    managed.entries.emplace(id, std::move(record));
  } else {
    shell.entries.emplace(id, std::move(record));
  }
  return {};
}

// With `all` set the workspace id is ignored and null records are removed and counted too;
// otherwise null records stay.
template <class Registry>
std::size_t remove_where(Registry& registry, std::string_view workspace_id, bool all) {
  // Lives outside the locked block, so the records moved into it are released only when the
  // function returns, after the mutex is free.
  std::vector<typename decltype(Registry::entries)::mapped_type> removed;
  {
    std::lock_guard lock(registry.mutex);
    for (auto it = registry.entries.begin(); it != registry.entries.end();) {
      if (all || (it->second && it->second->workspace_id == workspace_id)) {
        removed.push_back(std::move(it->second));
        // erase returns the following iterator, which is why only the other branch advances.
        it = registry.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  return removed.size();
}

// Copies the record under the lock, so the caller never holds a reference into the registry.
// Without a workspace id the ownership test is skipped; with one, a record of another workspace
// looks the same as a missing one.
template <class Record, class Registry>
std::optional<Record> find_copy(const Registry& registry, std::string_view run_id,
                                std::optional<std::string_view> workspace_id) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(std::string(run_id));
  if (it == registry.entries.end() || !it->second) return std::nullopt;
  if (workspace_id && it->second->workspace_id != *workspace_id) return std::nullopt;
  return *it->second;
}

}  // namespace

// A record without a slot object counts as running: it uses up the workspace's limit and is not
// evicted.
bool run_is_finished(const ManagedRunEntry& entry) { return entry.outcome && !entry.outcome->empty(); }
bool run_is_finished(const ShellRun& run) { return run.result && !run.result->empty(); }

std::uint64_t count_running_runs(const ManagedCommandRegistry& registry, std::string_view workspace_id) {
  return count_running(registry, workspace_id);
}
std::uint64_t count_running_runs(const ShellCommandRegistry& registry, std::string_view workspace_id) {
  return count_running(registry, workspace_id);
}

std::vector<std::pair<std::string, UtcInstant>> collect_finished_runs(const ManagedCommandRegistry& registry) {
  return collect_finished(registry);
}
std::vector<std::pair<std::string, UtcInstant>> collect_finished_runs(const ShellCommandRegistry& registry) {
  return collect_finished(registry);
}

Status reserve_run_slot(const AppState& state, const WorkspaceSession& session, std::string_view run_id,
                        std::shared_ptr<ManagedRunEntry> entry) {
  return reserve(state, session, run_id, std::move(entry), RunKind::kManaged);
}

Status reserve_run_slot(const AppState& state, const WorkspaceSession& session, std::string_view run_id,
                        std::shared_ptr<ShellRun> run) {
  return reserve(state, session, run_id, std::move(run), RunKind::kShell);
}

bool complete_managed_run(ManagedCommandRegistry& registry, std::string_view workspace_id, std::string_view run_id,
                          const std::shared_ptr<SharedSlot<ManagedRunOutcome>>& slot, ManagedRunOutcome result) {
  // The copy keeps the slot objects alive after the lock is released. If the record is removed in
  // that gap, the result still reaches the slots and the function returns true.
  std::optional<ManagedRunEntry> entry;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(std::string(run_id));
    if (it == registry.entries.end() || !it->second || it->second->workspace_id != workspace_id ||
        it->second->outcome != slot) {
      return false;
    }
    entry = *it->second;
  }
  // Only a result carries output texts; an ApiError is stored unchanged.
  if (auto* run = std::get_if<CommandRunResult>(&result)) {
    run->stdout_text.clear();
    run->stderr_text.clear();
  }
  // These are two separate slots, so a reader may briefly see a completion time without an
  // outcome; such a run still counts as running.
  entry->completed_at->set(utc_now());
  entry->outcome->set(std::move(result));
  return true;
}

bool store_shell_run_result(ShellCommandRegistry& registry, const ShellRun& run, ShellRunOutcome result) {
  std::optional<ShellRun> entry;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(run.run_id);
    // The slot pointers are compared, so a newer record under the same runId does not receive the
    // result of the older run.
    if (it == registry.entries.end() || !it->second || it->second->workspace_id != run.workspace_id ||
        it->second->result != run.result) {
      return false;
    }
    entry = *it->second;
  }
  entry->completed_at->set(utc_now());
  entry->result->set(std::move(result));
  return true;
}

std::optional<ManagedRunEntry> find_managed_run(const ManagedCommandRegistry& registry,
                                                std::string_view workspace_id, std::string_view run_id) {
  return find_copy<ManagedRunEntry>(registry, run_id, workspace_id);
}

std::optional<ShellRun> find_shell_run(const ShellCommandRegistry& registry, std::string_view workspace_id,
                                       std::string_view run_id) {
  return find_copy<ShellRun>(registry, run_id, workspace_id);
}

std::optional<ManagedRunEntry> find_managed_run_any_workspace(const ManagedCommandRegistry& registry,
                                                              std::string_view run_id) {
  return find_copy<ManagedRunEntry>(registry, run_id, std::nullopt);
}

std::size_t remove_workspace_runs(ManagedCommandRegistry& registry, std::string_view workspace_id) {
  return remove_where(registry, workspace_id, false);
}
std::size_t remove_workspace_runs(ShellCommandRegistry& registry, std::string_view workspace_id) {
  return remove_where(registry, workspace_id, false);
}
// The empty workspace id is a placeholder here: the last argument makes remove_where take
// everything.
std::size_t clear_runs(ManagedCommandRegistry& registry) { return remove_where(registry, {}, true); }
std::size_t clear_runs(ShellCommandRegistry& registry) { return remove_where(registry, {}, true); }

// Copies under the lock and sorts after it, which keeps the locked section short. Runs with equal
// start times stay in registry order.
std::vector<ManagedRunEntry> list_managed_runs(const ManagedCommandRegistry& registry,
                                               std::string_view workspace_id) {
  std::vector<ManagedRunEntry> runs;
  {
    std::lock_guard lock(registry.mutex);
    for (const auto& [id, entry] : registry.entries) {
      if (entry && entry->workspace_id == workspace_id) runs.push_back(*entry);
    }
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
  return runs;
}

}  // namespace zarim
