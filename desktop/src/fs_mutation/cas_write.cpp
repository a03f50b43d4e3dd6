#include "desktop/src/fs_mutation/cas_write.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "desktop/src/fs_mutation/isolated_delete.h"
#include "desktop/src/fs_mutation/mutation_checks.h"
#include "desktop/src/fs_mutation/pinned_rename.h"
#include "desktop/src/fs_mutation/private_names.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/anchored_directory.h"
#include "desktop/src/workspace_fs/read_bounded.h"

namespace zarim {

namespace {

// Where the commit found the target and what it must keep of it.
struct CommitPlan {
  int parent = -1;
  const std::string* file_name = nullptr;
  WriteTempFile* temp = nullptr;
  int old_handle = -1;  // -1 for a creation
  mode_t old_mode = 0;
  const CasWriteRequest* request = nullptr;
  const std::atomic<bool>* active = nullptr;
  // Every re-read of the old, temporary or published file: at least 8 MiB,
  // and as much as the write's own limits allow.
  std::uint64_t digest_bound = kMaxCasWriteBytes;
};

Json code_or_null(const Status& status) {
  return status.ok() ? Json(nullptr) : Json(status.error().code);
}

ApiError with_rolled_back_details(ApiError error) {
  error.details = Json{{"rolledBack", true}, {"causeDetails", details_or_null(error)}};
  return error;
}

Status write_all(int fd, const std::string& content, FsOps& ops) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ops.write_fd(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_api_error_errno("Unable to write temporary file", errno);
    }
    if (n == 0) {
      return io_api_error("Unable to write temporary file",
                          IoFailure::program("WriteZero", "failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

// The digest of a pinned handle, compared with `expected`; a mismatch is
// `mismatch(actual)`, a failed read is its own error.
template <class MakeError>
Status digest_must_equal(const CommitPlan& plan, int handle, const std::string& expected, MakeError mismatch) {
  ZARIM_ASSIGN_OR_RETURN(std::string actual, check_expected_sha256(handle, plan.digest_bound));
  if (actual != expected) return mismatch(std::move(actual));
  return ok_status();
}

ApiError temporary_file_changed(std::string actual) {
  return api_error_with_details("temporary_file_changed",
                                "The temporary file changed before it could be published.",
                                Json{{"actualSha256", std::move(actual)}});
}

// The published file's digest through the temporary handle: nullopt when it
// is the content's; otherwise the failure E and the digest the rollback
// deletion must expect (the content's own when none could be read).
struct PublishedCheck {
  ApiError failure;
  std::string rollback_digest;
};
std::optional<PublishedCheck> check_published(const CommitPlan& plan, std::string_view message) {
  Result<std::string> digest = check_expected_sha256(plan.temp->handle.get(), plan.digest_bound);
  if (digest.ok() && *digest == plan.request->content_sha256) return std::nullopt;
  if (!digest.ok()) return PublishedCheck{digest.take_error(), plan.request->content_sha256};
  std::string actual = *digest;
  return PublishedCheck{api_error_with_details("post_commit_verification_failed", message,
                                               Json{{"actualSha256", std::move(*digest)}}),
                        std::move(actual)};
}

Status move_old_back(const CommitPlan& plan, const std::string& tombstone, FsOps& ops) {
  return rename_pinned_object(plan.parent, tombstone, plan.old_handle, plan.parent, *plan.file_name,
                              /*replace=*/false, ops);
}

// A check between tombstoning and publishing failed: the old file goes back;
// if it cannot, it is named.
ApiError restore_or_name_tombstone(const CommitPlan& plan, const std::string& tombstone,
                                   ApiError failure, std::string_view code,
                                   std::string_view message, std::string_view failure_member,
                                   FsOps& ops) {
  Status restore = move_old_back(plan, tombstone, ops);
  if (restore.ok()) return failure;
  return api_error_with_details(code, message,
                                Json{{failure_member, failure.code},
                                     {"restoreCode", restore.error().code},
                                     {"recoveryName", tombstone}});
}

// Deletes the published file (pinned by the temporary handle) and, only if
// that worked, puts the old one back. Gives the two codes for the details.
struct UndoCodes {
  bool complete = false;
  Json remove_new_code;
  Json restore_old_code;
};
UndoCodes undo_publish(const CommitPlan& plan, const std::string& tombstone,
                       const std::string& new_digest, FsOps& ops) {
  UndoCodes codes;
  Status removed = isolated_delete(plan.parent, *plan.file_name, plan.temp->handle.get(),
                                   new_digest, /*is_directory=*/false, ops, plan.digest_bound);
  codes.remove_new_code = code_or_null(removed);
  if (!removed.ok()) {
    codes.restore_old_code = "cas_new_version_cleanup_failed";
    return codes;
  }
  Status restored = move_old_back(plan, tombstone, ops);
  codes.restore_old_code = code_or_null(restored);
  codes.complete = restored.ok();
  return codes;
}

Status commit_creation(const CommitPlan& plan, FsOps& ops) {
  const int temp = plan.temp->handle.get();
  ZARIM_TRY(digest_must_equal(plan, temp, plan.request->content_sha256, temporary_file_changed));
  ZARIM_TRY(rename_pinned_object(plan.parent, plan.temp->name, temp, plan.parent, *plan.file_name,
                                 /*replace=*/false, ops));

  std::optional<PublishedCheck> bad =
      check_published(plan, "The published file changed immediately after creation.");
  if (!bad) return ok_status();
  Status removed = isolated_delete(plan.parent, *plan.file_name, temp, bad->rollback_digest,
                                   /*is_directory=*/false, ops, plan.digest_bound);
  if (removed.ok()) return with_rolled_back_details(std::move(bad->failure));
  return api_error_with_details(
      "post_commit_recovery_required",
      "The created file failed verification and could not be removed automatically.",
      Json{{"validationCode", bad->failure.code}, {"removeNewCode", removed.error().code}});
}

bool is_durability_unconfirmed(const ApiError& error) {
  return error.code == "file_delete_durability_unconfirmed";
}

// The new file is under the name and the old one under `tombstone`: verify
// the new one, then delete the old one; every failure undoes the write or
// names where each version is.
Status finish_replacement(const CommitPlan& plan, const std::string& tombstone, FsOps& ops) {
  const std::string& expected = *plan.request->expected_sha256;
  if (std::optional<PublishedCheck> bad = check_published(
          plan, "The published file changed before the original could be deleted.")) {
    UndoCodes undo = undo_publish(plan, tombstone, bad->rollback_digest, ops);
    if (undo.complete) return with_rolled_back_details(std::move(bad->failure));
    return api_error_with_details(
        "post_commit_recovery_required",
        "The published file failed verification and automatic rollback could not complete.",
        Json{{"validationCode", bad->failure.code},
             {"removeNewCode", undo.remove_new_code},
             {"restoreOldCode", undo.restore_old_code},
             {"recoveryName", tombstone}});
  }

  Status cleanup = digest_must_equal(plan, plan.old_handle, expected, file_changed_error);
  if (cleanup.ok()) {
    cleanup = isolated_delete(plan.parent, tombstone, plan.old_handle, expected,
                              /*is_directory=*/false, ops, plan.digest_bound);
  }
  if (cleanup.ok()) return ok_status();
  // The tombstone was unlinked and only its directory flush is unconfirmed:
  // the old version is gone, so undoing the write now would delete the only
  // version left. The new file is published, flushed and verified.
  if (is_durability_unconfirmed(cleanup.error())) return ok_status();

  const std::string cleanup_code = cleanup.error().code;
  UndoCodes undo = undo_publish(plan, tombstone, plan.request->content_sha256, ops);
  if (undo.complete) {
    return api_error_with_details(
        "cas_cleanup_failed_rolled_back",
        "The write was rolled back because the old CAS tombstone could not be deleted.",
        Json{{"cleanupCode", cleanup_code}});
  }
  return api_error_with_details(
      "cas_cleanup_recovery_required",
      "CAS cleanup could not complete; no unverified file was overwritten and manual recovery "
      "may be required.",
      Json{{"cleanupCode", cleanup_code},
           {"removeNewCode", undo.remove_new_code},
           {"restoreOldCode", undo.restore_old_code},
           {"recoveryName", tombstone}});
}

// Today's order, for filesystems that cannot exchange two names: the old
// file goes to its tombstone first, so the name is empty until the publish.
Status commit_replacement_by_tombstone(const CommitPlan& plan, FsOps& ops) {
  const std::string& expected = *plan.request->expected_sha256;
  const int temp = plan.temp->handle.get();
  const std::string tombstone = new_tombstone_name();

  ZARIM_TRY(rename_pinned_object(plan.parent, *plan.file_name, plan.old_handle, plan.parent,
                                 tombstone, /*replace=*/false, ops));

  if (Status old_ok = digest_must_equal(plan, plan.old_handle, expected, file_changed_error);
      !old_ok.ok()) {
    return restore_or_name_tombstone(
        plan, tombstone, old_ok.take_error(), "cas_validation_and_restore_failed",
        "The existing file changed during commit and remains in a recovery tombstone.",
        "validationCode", ops);
  }
  if (Status temp_ok =
          digest_must_equal(plan, temp, plan.request->content_sha256, temporary_file_changed);
      !temp_ok.ok()) {
    return restore_or_name_tombstone(
        plan, tombstone, temp_ok.take_error(), "temp_validation_and_restore_failed",
        "The temporary file failed verification and the original remains in a recovery "
        "tombstone.",
        "validationCode", ops);
  }
  if (Status published = rename_pinned_object(plan.parent, plan.temp->name, temp, plan.parent,
                                              *plan.file_name, /*replace=*/false, ops);
      !published.ok()) {
    return restore_or_name_tombstone(
        plan, tombstone, published.take_error(), "cas_commit_and_restore_failed",
        "The new content was not committed and the verified original remains in a recovery "
        "tombstone.",
        "commitCode", ops);
  }

  return finish_replacement(plan, tombstone, ops);
}

// The new file and the old one swap names in one step, so the name always
// holds one of them; the old one then moves on to its tombstone. The checks
// that the tombstone order makes after moving the old file aside come first
// here, while nothing has changed yet, so their failures leave the name as
// it was.
Status commit_replacement(const CommitPlan& plan, FsOps& ops) {
  const std::string& expected = *plan.request->expected_sha256;
  const int temp = plan.temp->handle.get();
  ZARIM_TRY(digest_must_equal(plan, plan.old_handle, expected, file_changed_error));
  ZARIM_TRY(digest_must_equal(plan, temp, plan.request->content_sha256, temporary_file_changed));

  Status exchanged = exchange_pinned_objects(plan.parent, plan.temp->name, temp, *plan.file_name,
                                             plan.old_handle, ops);
  if (!exchanged.ok() && exchanged.error().code == "rename_exchange_unsupported") {
    return commit_replacement_by_tombstone(plan, ops);
  }
  ZARIM_TRY(std::move(exchanged));

  // The old file is under the temporary name now. If it cannot move on to a
  // tombstone it waits where it is: that name is then the recovery name.
  std::string tombstone = new_tombstone_name();
  if (!rename_pinned_object(plan.parent, plan.temp->name, plan.old_handle, plan.parent, tombstone,
                            /*replace=*/false, ops)
           .ok() &&
      !verify_named_identity(plan.parent, tombstone, plan.old_handle, "source_identity_changed", "",
                             ops)
           .ok()) {
    tombstone = plan.temp->name;
  }
  return finish_replacement(plan, tombstone, ops);
}

Status commit_cas_write(const CommitPlan& plan, FsOps& ops) {
  const CasWriteRequest& request = *plan.request;
  if (request.content.size() > request.write_limit) {
    return new_api_error("write_too_large", "The requested file exceeds the write limit.");
  }
  const int temp = plan.temp->handle.get();
  ZARIM_TRY(write_all(temp, request.content, ops));
  if (int e = fsync_retrying(temp, ops); e != 0) {
    return io_api_error_errno("Unable to flush temporary file", e);
  }
  const bool replacing = plan.old_handle >= 0;
  if (replacing) {
    if (ops.fchmod_fd(temp, plan.old_mode) != 0) {
      return io_api_error_errno("Unable to preserve file permissions", errno);
    }
    if (int e = fsync_retrying(temp, ops); e != 0) {
      return io_api_error_errno("Unable to flush preserved file permissions", e);
    }
  }
  if (!plan.active->load()) return workspace_not_active_error();
  return replacing ? commit_replacement(plan, ops) : commit_creation(plan, ops);
}

// Removes what is left under the temporary name after a failed commit, but
// only while that name still denotes our temporary file: a foreign object
// swapped in there is never deleted by name.
void remove_leftover_temp(int parent, const WriteTempFile& temp, FsOps& ops) {
  if (verify_named_identity(parent, temp.name, temp.handle.get(), "temporary_file_changed", "", ops)
          .ok()) {
    (void)ops.unlink_at(parent, temp.name.c_str(), 0);
  }
}

}  // namespace

Result<WriteTempFile> create_write_temp_file(int directory, FsOps& ops) {
  for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    WriteTempFile temp{new_write_temp_name(), UniqueFd()};
    temp.handle.reset(ops.open_at(directory, temp.name.c_str(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (temp.handle) return temp;
    if (errno != EEXIST) {
      return io_api_error_errno("Unable to create capability-contained temporary file", errno);
    }
  }
  return new_api_error("temporary_file_collision",
                       "Unable to allocate a unique temporary file name.");
}

Result<CasWriteOutcome> compare_and_swap_write(const WorkspaceSession& workspace,
                                               const CasWriteRequest& request, FsOps& ops) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_write(workspace));
  // Missing parents are made by a walk of their own, whose folders the
  // calls here do not see: told to the ops, so a failure after it is never
  // taken for one that changed nothing.
  Result<WorkspaceFileTarget> resolved = resolve_workspace_file_target(workspace, request.path, false);
  if (!resolved.ok() && request.create_parent_directories &&
      resolved.error().code == "parent_directory_missing") {
    ops.changed_outside();
    resolved = resolve_workspace_file_target(workspace, request.path, true);
  }
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget target, std::move(resolved));
  const int parent = target.directory.fd();

  CasWriteOutcome outcome;
  UniqueFd old_handle;
  mode_t old_mode = 0;
  Result<UniqueFd> opened = open_workspace_file_nofollow(target);
  if (!opened.ok()) {
    if (opened.error().code != "file_not_found") return opened.take_error();
    if (request.expected_sha256.has_value()) {
      return new_api_error("expected_file_missing",
                           "expectedSha256 was supplied, but the destination file does not exist.");
    }
    outcome.created = true;
  } else {
    old_handle = std::move(*opened);
    ZARIM_ASSIGN_OR_RETURN(std::string previous, sha256_bounded(old_handle.get(), request.read_bound));
    struct stat status {};
    if (ops.fstat_fd(old_handle.get(), &status) != 0) {
      return io_api_error_errno("Unable to inspect current file permissions", errno);
    }
    old_mode = status.st_mode & 07777;
    if (!request.expected_sha256.has_value()) {
      return new_api_error("expected_hash_required",
                           "expectedSha256 is required when replacing an existing file.");
    }
    if (previous != *request.expected_sha256) {
      return api_error_with_details(
          "file_changed", "The file changed after it was read; the write was not applied.",
          Json{{"actualSha256", previous}});
    }
    outcome.previous_sha256 = std::move(previous);
  }

  ZARIM_ASSIGN_OR_RETURN(WriteTempFile temp, create_write_temp_file(parent, ops));
  const CommitPlan plan{.parent = parent,
                        .file_name = &target.file_name,
                        .temp = &temp,
                        .old_handle = old_handle.get(),
                        .old_mode = old_mode,
                        .request = &request,
                        .active = workspace.active.get(),
                        .digest_bound = std::max({kMaxCasWriteBytes, request.read_bound, request.write_limit})};
  if (Status committed = commit_cas_write(plan, ops); !committed.ok()) {
    remove_leftover_temp(parent, temp, ops);
    return committed.take_error();
  }

  // Read back through a fresh open of the name. The bound covers at least
  // what was just written, so a bound below the new size cannot turn a
  // completed write into a failure.
  ZARIM_ASSIGN_OR_RETURN(UniqueFd fresh, open_workspace_file_nofollow(target));
  const std::uint64_t bound = std::max<std::uint64_t>(request.read_bound, request.content.size());
  ZARIM_ASSIGN_OR_RETURN(std::string actual, sha256_bounded(fresh.get(), bound));
  if (actual != request.content_sha256) {
    return api_error_with_details("post_commit_verification_failed",
                                  "The destination changed immediately after the atomic commit.",
                                  Json{{"actualSha256", std::move(actual)}});
  }
  ZARIM_ASSIGN_OR_RETURN(outcome.result_identity, file_identity_of_handle(fresh.get()));
  outcome.new_sha256 = request.content_sha256;
  outcome.bytes_written = request.content.size();
  return outcome;
}

Json permission_mode_text(PermissionMode mode) {
  return Json(std::string(permission_mode_name(mode)));
}

}  // namespace zarim
