/*
 * Carries out an approved directory creation or move in a fixed order: take the workspace lock,
 * resolve the paths to open parent directories, compare identities, check that the destination is
 * free, then act. The checks and the change both work on the same open handles, so a path swapped
 * in between does not redirect them. Whether the workspace is still active is asked again late,
 * since it may be closed while the work runs. A failure after the change reports what was left
 * behind or undone.
 */
#include "desktop/src/fs_mutation/directory_mutation.h"

#include <fcntl.h>

#include <cerrno>

#include "desktop/src/fs_mutation/mutation_checks.h"
#include "desktop/src/fs_mutation/pinned_rename.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/anchored_directory.h"

namespace zarim {

namespace {

// Step 8 of a file move: the moved file must still have the approved digest,
// else it goes back under its source name.
Result<std::optional<std::string>> verify_moved_file(const WorkspaceFileTarget& source,
                                                     const WorkspaceFileTarget& destination,
                                                     int handle, const std::string& expected,
                                                     FsOps& ops) {
  // Hashed through the handle pinned before the rename, so the digest is that of the moved object
  // whatever the destination name now points to.
  Result<std::string> digest = check_expected_sha256(handle);
  if (digest.ok() && *digest == expected) return std::optional<std::string>(std::move(*digest));
  ApiError failure = digest.ok() ? file_changed_error(std::move(*digest)) : digest.take_error();

  // The undo does not replace either: if another file has taken the source name meanwhile, the
  // undo fails and that file is kept.
  Status undo =
      rename_pinned_object(destination.directory.fd(), destination.file_name, handle,
                           source.directory.fd(), source.file_name, /*replace=*/false, ops);
  if (undo.ok()) {
    // The first failure keeps its code and its details move one level down: {"actualSha256": X}
    // becomes {"rolledBack": true, "causeDetails": {"actualSha256": X}}.
    failure.details = Json{{"rolledBack", true}, {"causeDetails", details_or_null(failure)}};
    return failure;
  }
  return api_error_with_details(
      "post_move_recovery_required",
      "The moved file failed verification and could not be restored automatically.",
      Json{{"validationCode", failure.code}, {"rollbackCode", undo.error().code}});
}

}  // namespace

Result<FileIdentity> create_workspace_directory_exact(const WorkspaceSession& workspace,
                                                      const CreateDirectoryRequest& request,
                                                      FsOps& ops, bool* made) {
  // Cleared before the first check, so that every early return reports that nothing was made.
  if (made != nullptr) *made = false;
  // The guard lives until the function returns, so the checks, the creation and the reopening all
  // happen under one lock.
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_write(workspace));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget target,
                         resolve_workspace_file_target(workspace, request.path, false));
  const int parent = target.directory.fd();
  ZARIM_TRY(
      check_parent_identity(parent, request.expected_parent_identity, "parent_directory_changed"));
  // This catches a taken name early; one taken after this point is caught by EEXIST from mkdir
  // below.
  ZARIM_TRY(ensure_destination_absent(target, ops));

  const char* name = target.file_name.c_str();
  // c_str() would end at an embedded NUL, so "a\0b" would create "a". Such a name skips the call
  // and fails below with the preset EINVAL.
  int mkdir_error = EINVAL;
  if (!name_holds_nul(target.file_name)) {
    mkdir_error = ops.mkdir_at(parent, name, 0777) == 0 ? 0 : errno;
  }
  if (mkdir_error == EEXIST) {
    return new_api_error("destination_exists",
                         "The destination already exists; directory creation is create-only.");
  }
  if (mkdir_error != 0) {
    const IoFailure failure = IoFailure::from_errno(mkdir_error);
    return api_error_with_owned_message(
        "directory_create_failed",
        "Unable to create the workspace directory: " + failure.describe(),
        Json{{"kind", failure.kind_name()}});
  }
  // Set before the flush, because each failure from here on leaves the directory in place.
  if (made != nullptr) *made = true;
  // The new entry lives in the parent's metadata: flush it before anyone is
  // told the directory exists.
  ZARIM_TRY(fsync_directory(parent, ops));

  if (!workspace.active->load()) return workspace_not_active_error();

  // O_NOFOLLOW and O_DIRECTORY make this fail if a symlink or a plain file has taken the name
  // since mkdir.
  UniqueFd created(ops.open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!created) {
    return api_error_with_details(
        "post_create_verification_failed",
        "The newly created directory could not be reopened without following reparse points.",
        Json{{"kind", io_error_kind_name(errno)}});
  }
  struct stat status {};
  if (ops.fstat_fd(created.get(), &status) != 0) {
    return io_api_error_errno("Unable to inspect created directory", errno);
  }
  if (!S_ISDIR(status.st_mode)) {
    return new_api_error("post_create_verification_failed",
                         "The created path is not the expected real directory.");
  }
  return file_identity_of_stat(status);
}

Result<std::optional<std::string>> move_pinned_object(const WorkspaceSession& workspace,
                                                      const MoveRequest& request, FsOps& ops) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_write(workspace));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget source,
                         resolve_workspace_file_target(workspace, request.source_path, false));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget destination,
                         resolve_workspace_file_target(workspace, request.destination_path, false));
  ZARIM_TRY(check_parent_identity(destination.directory.fd(),
                                  request.expected_destination_parent_identity,
                                  "destination_parent_changed"));
  ZARIM_TRY(ensure_destination_absent(destination, ops));

  UniqueFd handle;
  std::string expected;
  if (request.kind == MoveKind::kDirectory) {
    ZARIM_ASSIGN_OR_RETURN(handle, open_mutation_directory(source, ops));
    ZARIM_TRY(check_pinned_identity(handle.get(), request.expected_source_identity));
  } else {
    ZARIM_ASSIGN_OR_RETURN(handle, open_workspace_file_nofollow(source));
    // Identity comes before the digest, so a replaced file is reported as replaced even when its
    // content is the same.
    ZARIM_TRY(check_pinned_identity(handle.get(), request.expected_source_identity));
    ZARIM_ASSIGN_OR_RETURN(std::string actual, check_expected_sha256(handle.get()));
    // A file request without an approved digest is refused as well, with the actual digest in the
    // error.
    if (!request.expected_sha256.has_value() || actual != *request.expected_sha256) {
      return file_changed_error(std::move(actual));
    }
    expected = std::move(actual);
  }
  // Hashing a large file takes time, so this is asked as late as possible, just before the rename.
  if (!workspace.active->load()) return workspace_not_active_error();

  // The handle goes along with the names so that the rename concerns the object checked above, and
  // replace=false keeps a destination that appeared since the check.
  if (Status moved = rename_pinned_object(source.directory.fd(), source.file_name, handle.get(),
                                          destination.directory.fd(), destination.file_name,
                                          /*replace=*/false, ops);
      !moved.ok()) {
    return move_failed_error(moved.take_error());
  }
  // A directory has no digest to verify, so its move ends here with an empty optional.
  if (request.kind == MoveKind::kDirectory) return std::optional<std::string>();
  return verify_moved_file(source, destination, handle.get(), expected, ops);
}

}  // namespace zarim
