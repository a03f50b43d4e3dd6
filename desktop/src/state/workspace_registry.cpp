/*
 * Keeps the table of open workspaces and decides whether an operation may use one. A session is
 * described from an opened root, registered under its id with a root lock shared by sessions of
 * the same folder identity, later handed out as a copy, and locked for each filesystem operation.
 * Copies point at one atomic flag, so clearing it refuses later lookups and locks. Registration
 * takes its mutexes in a fixed order: registration_lock when the generation is checked, then the
 * registry's, then the root lock table's.
 */
#include "desktop/src/state/workspace_registry.h"

#include <limits>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

ApiError workspace_not_open_error() {
  return new_api_error("workspace_not_open", "The workspace is not open in this application session.");
}

ApiError workspace_not_active_error() {
  return new_api_error("workspace_not_open",
                       "The workspace is no longer active in this application session.");
}

// A session without a flag, such as a default-constructed one, counts as inactive.
bool workspace_is_active(const WorkspaceSession& session) { return session.active && session.active->load(); }

Json serialize_workspace_info(const WorkspaceInfo& info) {
  Json out = Json::object();
  out["id"] = info.id;
  out["root"] = info.root;
  out["name"] = info.name;
  out["isGitRepository"] = info.is_git_repository;
  if (info.git_root) out["gitRoot"] = *info.git_root;
  if (info.branch) out["branch"] = *info.branch;
  if (info.head) out["head"] = *info.head;
  out["openedAt"] = info.opened_at;
  return out;
}

WorkspaceSession describe_workspace_session(const OpenedRoot& opened_root,
                                            const std::optional<GitRepositoryFacts>& git_facts) {
  WorkspaceSession session;
  WorkspaceInfo& info = session.info;
  info.id = uuid_v4();
  info.root = path_text(opened_root.canonical_root);
  const std::string last = path_text(opened_root.canonical_root.filename());
  // The root "/" has no last component, so its whole path serves as the name; "/srv/proj" gives
  // "proj".
  info.name = last.empty() ? info.root : last;
  info.is_git_repository = git_facts.has_value();
  if (git_facts) {
    info.git_root = path_text(git_facts->git_root);
    info.branch = git_facts->branch;
    info.head = git_facts->head;
  }
  info.opened_at = now_rfc3339_millis();
  session.root = opened_root.canonical_root;
  session.directory = opened_root.handle;
  session.root_identity = opened_root.identity;
  session.active = std::make_shared<std::atomic<bool>>(true);
  session.root_lock = std::make_shared<RootLock>();
  return session;
}

Result<WorkspaceSession> register_workspace_if_current(const AppState& state,
                                                       WorkspaceSession session,
                                                       std::uint64_t expected_generation) {
  if (!workspace_is_active(session)) return workspace_not_active_error();
  // A missing handle is passed as -1, which is never a valid descriptor. This runs before
  // registration_lock is taken, so a slow folder does not hold up other registrations.
  ZARIM_ASSIGN_OR_RETURN(FileIdentity identity, verify_root_directory_handle(
                                                   session.directory ? session.directory->get() : -1, session.root));
  // The path and the handle can agree and still not be the folder that was opened; only the stored
  // identity tells.
  if (identity != session.root_identity) return root_name_changed_error();
  std::lock_guard registration(state.registration_lock->mutex);
  // Any difference refuses, not just a higher value. The mutex stays held until the entry is in,
  // so an advance made under the same mutex cannot fall between check and insertion.
  if (state.authority_generation->value.load() != expected_generation) {
    return new_api_error("local_authority_revoked",
                         "The authenticated local-authority generation was revoked before this "
                         "workspace could be opened.");
  }
  return register_workspace_session(state, std::move(session));
}

Result<WorkspaceSession> register_workspace_session(const AppState& state,
                                                    WorkspaceSession session) {
  if (!workspace_is_active(session)) return workspace_not_active_error();
  ZARIM_ASSIGN_OR_RETURN(FileIdentity identity, session_root_identity(session));

  OpenWorkspaceRegistry& registry = *state.open_workspaces;
  std::lock_guard registry_lock(registry.mutex);
  // Both refusals come before the first change to either table, so a refused session leaves no
  // entry and no count behind.
  if (registry.entries.contains(session.info.id)) {
    return new_api_error("workspace_generation_conflict",
                         "The workspace generation is already registered.");
  }
  // With 255 entries one more is accepted; with 256 the next is refused.
  if (registry.entries.size() >= kMaxOpenWorkspaces) {
    return api_error_with_details(
        "open_workspace_capacity_reached",
        "Too many workspace capabilities are open. Close an unused project or computer task and "
        "try again.",
        Json{{"maxOpenWorkspaces", kMaxOpenWorkspaces}});
  }
  RootLockTable& table = *state.root_locks;
  std::lock_guard table_lock(table.mutex);
  auto shared = table.by_identity.find(identity);
  // Must precede the emplace below, which copies the session: the registry's copy and the returned
  // one then both carry the shared lock. Otherwise two openings of one folder could run operations
  // side by side.
  if (shared != table.by_identity.end()) session.root_lock = shared->second.lock;
  registry.entries.emplace(session.info.id, std::make_shared<WorkspaceSession>(session));
  table.identity_by_workspace[session.info.id] = identity;
  if (shared != table.by_identity.end()) {
    // Stops at the maximum, since wrapping to 0 would say that no session has this root open.
    if (shared->second.open_count != std::numeric_limits<std::uint64_t>::max()) {
      ++shared->second.open_count;
    }
  } else {
    // The first session of an identity gives its own lock to the table, and later ones adopt it.
    table.by_identity.emplace(identity, RootLockEntry{session.root_lock, 1});
  }
  return session;
}

WorkspaceInfo clone_workspace_info(const WorkspaceInfo& info) { return info; }

Result<FileIdentity> session_root_identity(const WorkspaceSession& session) {
  if (session.root_identity.empty()) {
    return io_api_error("Unable to identify workspace filesystem object",
                        IoFailure::program("InvalidInput", "the session's folder was never identified"));
  }
  return session.root_identity;
}

Result<WorkspaceSession> require_open_workspace(const OpenWorkspaceRegistry& registry,
                                                std::string_view workspace_id) {
  std::shared_ptr<WorkspaceSession> found;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(std::string(workspace_id));
    if (it == registry.entries.end()) return workspace_not_open_error();
    // Sharing ownership keeps the session alive once the mutex is released, even if its entry is
    // erased meanwhile.
    found = it->second;
  }
  WorkspaceSession copy = *found;
  if (!workspace_is_active(copy)) return workspace_not_active_error();
  return copy;
}

Result<WorkspaceRootGuard> lock_active_workspace(const std::shared_ptr<std::atomic<bool>>& active,
                                                 const std::shared_ptr<RootLock>& root_lock) {
  if (!active) return workspace_not_active_error();
  // A waiter of a session closed meanwhile gives up at once: the holder may
  // wait in the kernel on a mount that never answers.
  if (!root_lock->lock_while_active(*active)) return workspace_not_active_error();
  // lock_while_active has already taken the lock, so the guard only adopts it. From here every
  // return releases it, including the refusal for a flag cleared just after the wait ended.
  std::unique_lock lock(*root_lock, std::adopt_lock);
  if (!active->load()) return workspace_not_active_error();
  return WorkspaceRootGuard(root_lock, std::move(lock));
}

Result<WorkspaceRootGuard> lock_active_workspace(const WorkspaceSession& session) {
  return lock_active_workspace(session.active, session.root_lock);
}

Result<WorkspaceRootGuard> lock_active_workspace_to_read(const WorkspaceSession& session) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(session));
  // Marked only once the lock is held, so a waiting caller cannot change the mark of the operation
  // it waits for.
  session.root_lock->mark_reading();
  return guard;
}

Result<WorkspaceRootGuard> lock_active_workspace_to_write(const WorkspaceSession& session) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(session));
  session.root_lock->mark_writing();
  return guard;
}

Status require_write_access(const AppState& state, std::string_view workspace_id,
                            PermissionMode permission_mode) {
  {
    const ComputerLocationAccessMap& access = *state.computer_access;
    // The block ends before the other mutexes are needed, so this one is never held together with
    // them.
    std::lock_guard lock(access.mutex);
    auto it = access.entries.find(std::string(workspace_id));
    // A "read" entry wins over every permission mode, full included. A workspace without an entry
    // is not limited here.
    if (it != access.entries.end() && it->second == "read") {
      return new_api_error("computer_location_read_only",
                           "This computer-task location was granted for reading only.");
    }
  }
  if (permission_mode != PermissionMode::kFull) return ok_status();
  // Looked up before the grants, so a closed workspace is reported as not open even if its grant
  // is still listed.
  ZARIM_TRY(require_open_workspace(*state.open_workspaces, workspace_id));
  const FullAccessGrants& grants = *state.full_access;
  std::lock_guard lock(grants.mutex);
  if (!grants.workspace_ids.contains(std::string(workspace_id))) {
    return new_api_error("full_access_not_granted",
                         "Full access has not been granted for this workspace generation.");
  }
  return ok_status();
}

}  // namespace zarim
