/*
 * Deletes a file or an empty directory in stages: check the opened object, rename it to a private
 * name, check it again there, unlink it, flush the directory. The open descriptor ties the stages
 * together, since a name can come to mean another object between two calls while a descriptor
 * keeps its own. The two request functions do the first checks under the root lock and hand over
 * to isolated_delete. A failure between the rename and the unlink goes through
 * restore_isolated_object; a failed flush does not, as the object is gone by then.
 */
#include "desktop/src/fs_mutation/isolated_delete.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "desktop/src/fs_mutation/mutation_checks.h"
#include "desktop/src/fs_mutation/pinned_rename.h"
#include "desktop/src/fs_mutation/private_names.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/anchored_directory.h"
#include "desktop/src/workspace_fs/read_bounded.h"

namespace zarim {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The checks after isolation (steps that, on failure, put the object back).
Status check_isolated_object(int directory, const std::string& isolation_name, int pinned,
                             const std::optional<std::string>& expected_digest, bool is_directory,
                             FsOps& ops, std::uint64_t max_bytes) {
  if (is_directory) {
    // ensure_directory_empty closes the handle it is given, so it gets a duplicate and pinned
    // stays open for the identity check below.
    ZARIM_ASSIGN_OR_RETURN(UniqueFd clone, clone_directory_handle(pinned, ops));
    ZARIM_ASSIGN_OR_RETURN(bool empty, ensure_directory_empty(std::move(clone), ops));
    if (!empty) {
      return new_api_error("directory_not_empty",
                           "The isolated directory is no longer empty; deletion was not applied.");
    }
  }
  ZARIM_TRY(validate_rename_component(isolation_name, "deletion recovery name"));
  ZARIM_TRY(verify_named_identity(directory, isolation_name, pinned, "source_identity_changed",
                                  "The isolated deletion source no longer names the pinned object.",
                                  ops));
  // The digest is read through pinned, which was just matched to the object under isolation_name.
  // Without an expected digest the file is not hashed.
  if (!is_directory && expected_digest.has_value()) {
    ZARIM_ASSIGN_OR_RETURN(std::string actual, sha256_bounded(pinned, max_bytes));
    if (actual != *expected_digest) {
      return api_error_with_details(
          "file_changed",
          "The isolated file no longer matches expectedSha256; deletion was not applied.",
          Json{{"actualSha256", std::move(actual)}});
    }
  }
  return ok_status();
}

}  // namespace

Result<UniqueFd> clone_directory_handle(int handle, FsOps& ops) {
  UniqueFd clone(ops.dup_cloexec(handle));
  if (!clone) return io_api_error_errno("Unable to clone workspace directory handle", errno);
  return clone;
}

Result<bool> ensure_directory_empty(UniqueFd handle, FsOps& ops) {
  // A fresh descriptor of the same directory: reading it never moves the
  // position of a handle someone else holds.
  UniqueFd fresh(
      ops.open_at(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fresh) return io_api_error_errno("Unable to enumerate workspace directory", errno);
  // fresh keeps ownership until fdopendir succeeds, so a failure here still closes the descriptor.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fresh.get()));
  if (!dir) return io_api_error_errno("Unable to enumerate workspace directory", errno);
  fresh.release();  // owned by the DIR stream now
  while (true) {
    // A null from readdir means the end only if errno is still 0; otherwise a read error would
    // pass for an empty directory. The loop stops at the first real entry, so a full directory is
    // not read through.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return io_api_error_errno("Unable to inspect workspace directory contents", errno);
      }
      return true;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      return false;
    }
  }
}

ApiError restore_isolated_object(int directory, const std::string& isolation_name,
                                 const std::string& name, int pinned, ApiError failure,
                                 FsOps& ops) {
  // Replace is off so that an object which has meanwhile taken the old name is not overwritten.
  // The restore then fails, and the record tells the caller where the isolated object waits.
  Status restore = rename_pinned_object(directory, isolation_name, pinned, directory, name,
                                        /*replace=*/false, ops);
  // The failure keeps its code and message; only its details change. The old details are nested
  // before the assignment below overwrites them. A changed file that was put back gives
  // "file_changed" with restored true, restoreCode null and the actual digest under causeDetails.
  Json record = Json::object();
  record["restored"] = restore.ok();
  record["restoreCode"] = restore.ok() ? Json(nullptr) : Json(restore.error().code);
  record["recoveryName"] = isolation_name;
  record["causeDetails"] = details_or_null(failure);
  failure.details = std::move(record);
  return failure;
}

// The separate error codes let a caller tell this case, where the object is already gone, from
// failures that left it in place.
Status sync_after_delete(int directory, bool is_directory, FsOps& ops) {
  if (Status flushed = fsync_directory(directory, ops); !flushed.ok()) {
    return api_error_with_details(
        is_directory ? "directory_delete_durability_unconfirmed"
                     : "file_delete_durability_unconfirmed",
        "The workspace object was deleted, but directory metadata could not be flushed.",
        Json{{"causeCode", flushed.error().code}});
  }
  return ok_status();
}

Status isolated_delete(int directory, const std::string& name, int pinned,
                       const std::optional<std::string>& expected_digest, bool is_directory,
                       FsOps& ops, std::uint64_t max_bytes) {
  const std::string isolation_name = new_isolation_name();
  ZARIM_TRY(rename_pinned_object(directory, name, pinned, directory, isolation_name,
                                 /*replace=*/false, ops));

  // Once the rename has succeeded, each early exit up to the unlink has to go through
  // restore_isolated_object, or the object would stay under its private name.
  if (Status checked = check_isolated_object(directory, isolation_name, pinned, expected_digest,
                                             is_directory, ops, max_bytes);
      !checked.ok()) {
    return restore_isolated_object(directory, isolation_name, name, pinned, checked.take_error(),
                                   ops);
  }

  // With AT_REMOVEDIR the kernel refuses a directory that has entries, which covers one added
  // after the check above.
  if (ops.unlink_at(directory, isolation_name.c_str(), is_directory ? AT_REMOVEDIR : 0) != 0) {
    // Saved at once, because building the error below may change errno.
    const int e = errno;
    // ENOTEMPTY gets the same code as the failed emptiness check, so callers can handle both
    // alike.
    const std::string_view code = !is_directory    ? "file_delete_failed"
                                  : e == ENOTEMPTY ? "directory_not_empty"
                                                   : "directory_delete_failed";
    const IoFailure failure = IoFailure::from_errno(e);
    ApiError error = api_error_with_owned_message(
        code, "Unable to delete the isolated workspace object: " + failure.describe(),
        Json{{"kind", failure.kind_name()}, {"recoveryName", isolation_name}});
    return restore_isolated_object(directory, isolation_name, name, pinned, std::move(error), ops);
  }

  return sync_after_delete(directory, is_directory, ops);
}

Status delete_workspace_file_isolated(const WorkspaceSession& workspace,
                                      const DeleteFileRequest& request, FsOps& ops) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_write(workspace));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget target,
                         resolve_workspace_file_target(workspace, request.path, false));
  ZARIM_ASSIGN_OR_RETURN(UniqueFd handle, open_workspace_file_nofollow(target));
  // Identity comes before the digest, so a different object is refused without hashing its
  // contents.
  ZARIM_TRY(check_pinned_identity(handle.get(), request.expected_source_identity));
  ZARIM_ASSIGN_OR_RETURN(std::string actual, check_expected_sha256(handle.get()));
  if (actual != request.expected_sha256) return file_changed_error(std::move(actual));
  // Last look at the active flag before the first change to the directory, since hashing may have
  // taken a while. Nothing has been renamed yet, so leaving here needs no restore.
  if (!workspace.active->load()) return workspace_not_active_error();
  return isolated_delete(target.directory.fd(), target.file_name, handle.get(),
                         request.expected_sha256, /*is_directory=*/false, ops);
}

Status delete_empty_directory_isolated(const WorkspaceSession& workspace,
                                       const DeleteDirectoryRequest& request, FsOps& ops) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_write(workspace));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget target,
                         resolve_workspace_file_target(workspace, request.path, false));
  ZARIM_ASSIGN_OR_RETURN(UniqueFd handle, open_mutation_directory(target, ops));
  ZARIM_TRY(check_pinned_identity(handle.get(), request.expected_source_identity));
  // Only the duplicate is consumed; handle must stay open because isolated_delete uses it as
  // pinned.
  ZARIM_ASSIGN_OR_RETURN(UniqueFd clone, clone_directory_handle(handle.get(), ops));
  ZARIM_ASSIGN_OR_RETURN(bool empty, ensure_directory_empty(std::move(clone), ops));
  if (!empty) {
    return new_api_error("directory_not_empty",
                         "The directory is no longer empty; recursive deletion is not available.");
  }
  if (!workspace.active->load()) return workspace_not_active_error();
  // A directory has no digest to compare, hence nullopt. isolated_delete receives bare descriptor
  // numbers, so target and handle must stay in scope until it returns.
  return isolated_delete(target.directory.fd(), target.file_name, handle.get(), std::nullopt,
                         /*is_directory=*/true, ops);
}

}  // namespace zarim
