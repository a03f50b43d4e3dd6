#pragma once
// The registry of open workspaces: the session of one opening, its
// description, registration (generation check, capacity, shared root locks),
// lookup, the root lock of a filesystem operation and the write-access check.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/permission_mode.h"
#include "desktop/src/workspace_fs/file_identity.h"
#include "desktop/src/workspace_fs/workspace_root.h"

namespace zarim {

inline constexpr std::size_t kMaxOpenWorkspaces = 256;

// What the git inspection found about a root: the repository's canonical top
// level and, when known, the branch and the head commit.
struct GitRepositoryFacts {
  std::filesystem::path git_root;
  std::optional<std::string> branch;
  std::optional<std::string> head;
};

// The description returned to the web interface.
struct WorkspaceInfo {
  std::string id;  // fresh UUID v4 per opening; also the workspace generation
  std::string root;
  std::string name;
  bool is_git_repository = false;
  std::optional<std::string> git_root;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::string opened_at;  // RFC 3339 UTC with millis and "Z"

  bool operator==(const WorkspaceInfo&) const = default;
};

// {"id","root","name","isGitRepository","gitRoot"?,"branch"?,"head"?,"openedAt"}:
// optional members left out when absent.
Json serialize_workspace_info(const WorkspaceInfo& info);

// One opening of a workspace. Copies share the handle, the flag and the lock.
struct WorkspaceSession {
  WorkspaceInfo info;
  std::filesystem::path root;  // canonical root path as opened
  RootDirectoryHandle directory;
  // The directory's, as checked when it was opened (OpenedRoot): receipts
  // and the root lock table name the folder by it, so that nothing asks the
  // folder's mount again.
  FileIdentity root_identity;
  // Cleared when the workspace is closed or revoked; a cleared session is
  // never used again.
  std::shared_ptr<std::atomic<bool>> active;
  // Held for the whole of each filesystem operation; after registration the
  // lock shared by every session of the same root object.
  std::shared_ptr<RootLock> root_lock;
};

// A new, unregistered session for an opened root: fresh id, description from
// the root path and the git facts the caller found (resolve them before, on
// the same worker), active, with its own root lock. Never fails.
WorkspaceSession describe_workspace_session(const OpenedRoot& opened_root,
                                            const std::optional<GitRepositoryFacts>& git_facts);

// Registers a session unless a revocation advanced LocalAuthorityGeneration
// past `expected_generation` (read before opening began). Re-verifies the root
// handle against the root path first (the identity it had when opened
// included). Takes RegistrationLock.
//   "workspace_not_open", root verification errors, "local_authority_revoked",
//   and those of register_workspace_session.
Result<WorkspaceSession> register_workspace_if_current(const AppState& state,
                                                       WorkspaceSession session,
                                                       std::uint64_t expected_generation);

// The registration itself, without the generation check (computer-task
// locations). The returned session carries the root lock shared by every open
// session of the same root object.
//   "workspace_not_open", "io_error", "workspace_generation_conflict",
//   "open_workspace_capacity_reached" {"maxOpenWorkspaces":256}
Result<WorkspaceSession> register_workspace_session(const AppState& state,
                                                    WorkspaceSession session);

WorkspaceInfo clone_workspace_info(const WorkspaceInfo& info);

// The session's root identity; a session opened without one is refused,
// never identified by asking its folder now.
//   "io_error" "Unable to identify workspace filesystem object: …"
Result<FileIdentity> session_root_identity(const WorkspaceSession& session);

// Whether the session is still active: not closed or revoked since it was
// opened.
bool workspace_is_active(const WorkspaceSession& session);

// A copy of the open, active session.
//   "workspace_not_open" "The workspace is not open in this application session."
//   "workspace_not_open" "The workspace is no longer active in this application session."
Result<WorkspaceSession> require_open_workspace(const OpenWorkspaceRegistry& registry,
                                                std::string_view workspace_id);

// The held root lock of one filesystem operation. Keeps the lock alive for as
// long as it is held, so it stays valid after the session is closed.
class WorkspaceRootGuard {
 public:
  WorkspaceRootGuard(std::shared_ptr<RootLock> root_lock, std::unique_lock<RootLock> lock)
      : root_lock_(std::move(root_lock)), lock_(std::move(lock)) {}
  WorkspaceRootGuard(WorkspaceRootGuard&&) noexcept = default;
  // Not assignable: replacing the lock before the old one is released could
  // destroy a lock that is still held.
  WorkspaceRootGuard& operator=(WorkspaceRootGuard&&) = delete;

  bool owns_lock() const { return lock_.owns_lock(); }
  void unlock() { lock_.unlock(); }

 private:
  std::shared_ptr<RootLock> root_lock_;  // declared first: outlives the lock
  std::unique_lock<RootLock> lock_;
};

// Takes the root lock (waiting for the operation that holds it, unless the
// session is deactivated meanwhile), then checks the active flag under it.
//   "workspace_not_open" "The workspace is no longer active in this application session."
Result<WorkspaceRootGuard> lock_active_workspace(const std::shared_ptr<std::atomic<bool>>& active,
                                                 const std::shared_ptr<RootLock>& root_lock);
Result<WorkspaceRootGuard> lock_active_workspace(const WorkspaceSession& session);

// The same, for an operation that only reads the folder from here to the
// guard's release: a close or a revocation of its workspace is answered
// without waiting for it (RootLock). Its caller answers "workspace_not_open"
// when the workspace was closed before the answer (unless_closed_while_reading).
Result<WorkspaceRootGuard> lock_active_workspace_to_read(const WorkspaceSession& session);

// The same, for an operation that changes the folder: a close or a
// revocation waits for it, but only for a bounded time from here (RootLock).
Result<WorkspaceRootGuard> lock_active_workspace_to_write(const WorkspaceSession& session);

// Checked by every mutating command after require_open_workspace.
//   "computer_location_read_only", errors of require_open_workspace (mode
//   "full"), "full_access_not_granted".
Status require_write_access(const AppState& state, std::string_view workspace_id,
                            PermissionMode permission_mode);

// The shared failures, for the Parts that raise them too.
ApiError workspace_not_open_error();      // "...is not open in this application session."
ApiError workspace_not_active_error();    // "...is no longer active in this application session."

// The result of work on a workspace, unless that workspace was closed or
// revoked while it ran: "workspace_not_open" then, as for a command that came
// after the close.
template <class T>
Result<T> unless_closed_while_reading(Result<T> result, const std::shared_ptr<std::atomic<bool>>& active) {
  if (!active || !active->load(std::memory_order_acquire)) return workspace_not_active_error();
  return result;
}

}  // namespace zarim
