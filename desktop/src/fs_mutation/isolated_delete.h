#pragma once
// Deletion that never removes by name: the pinned object is first renamed to
// a private name in its own directory (".zarim-delete-<pid>-<uuid>.tmp"),
// proven to still be the approved object there, and only then unlinked. Any
// failure after the isolating rename puts it back and says whether that
// worked.

#include <optional>
#include <string>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/workspace_fs/file_identity.h"

namespace zarim {

struct WorkspaceSession;

// Deletes `name` in `directory`, pinned by `pinned` (a regular file opened
// without following links, or a real directory). A file with an
// `expected_digest` must still have it; a directory must be empty.
//   errors of the isolating rename: nothing was deleted;
//   "io_error", "directory_not_empty", "source_identity_changed",
//   "existing_file_too_large", "file_changed", "file_delete_failed",
//   "directory_delete_failed": details {"restored", "restoreCode",
//   "recoveryName", "causeDetails"}; when "restored" is false the object
//   waits under "recoveryName";
//   "file_delete_durability_unconfirmed" / "directory_delete_durability_unconfirmed"
//   {"causeCode"}: deleted, the directory flush failed.
// `max_bytes` bounds the re-read of a file (8 MiB unless a write hands its own limit).
Status isolated_delete(int directory, const std::string& name, int pinned,
                       const std::optional<std::string>& expected_digest, bool is_directory,
                       FsOps& ops = system_fs_ops(), std::uint64_t max_bytes = 8388608);

// A close-on-exec duplicate ("io_error" "Unable to clone workspace directory handle").
Result<UniqueFd> clone_directory_handle(int handle, FsOps& ops = system_fs_ops());

// Whether the directory has any entry besides "." and "..", read through a
// fresh descriptor so the handle's position is untouched. The handle is
// consumed (closed when done).
Result<bool> ensure_directory_empty(UniqueFd handle, FsOps& ops = system_fs_ops());

// Puts an isolated object back under `name` and turns the failure into its
// restore record.
ApiError restore_isolated_object(int directory, const std::string& isolation_name,
                                 const std::string& name, int pinned, ApiError failure,
                                 FsOps& ops = system_fs_ops());

// Flushes the directory after the unlink.
Status sync_after_delete(int directory, bool is_directory, FsOps& ops = system_fs_ops());

struct DeleteFileRequest {
  std::string path;
  FileIdentity expected_source_identity;
  std::string expected_sha256;
};

struct DeleteDirectoryRequest {
  std::string path;
  FileIdentity expected_source_identity;
};

// Under the workspace's root lock: resolves and opens the file without
// following links, checks its identity ("source_identity_changed" with
// {"expectedIdentity","actualIdentity"}) and digest ("file_changed"), then
// isolated_delete.
Status delete_workspace_file_isolated(const WorkspaceSession& workspace,
                                      const DeleteFileRequest& request,
                                      FsOps& ops = system_fs_ops());

// Under the workspace's root lock: opens the real directory, checks its
// identity and emptiness ("directory_not_empty"), then isolated_delete (which
// checks emptiness again after isolation).
Status delete_empty_directory_isolated(const WorkspaceSession& workspace,
                                       const DeleteDirectoryRequest& request,
                                       FsOps& ops = system_fs_ops());

}  // namespace zarim
