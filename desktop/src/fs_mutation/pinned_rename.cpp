#include "desktop/src/fs_mutation/pinned_rename.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "desktop/src/workspace_fs/file_identity.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "desktop/src/workspace_fs/read_bounded.h"

namespace zarim {

namespace {

constexpr std::string_view kReplaceNotUndone =
    "A replacing rename is not undone: the object it replaced is gone, so the new object stays "
    "under the destination name.";

// The rollback record once the undo was tried (`undo_error`: its errno, 0
// when it was done; the two directories are then flushed).
Json undo_record(int undo_error, int first_dir, int second_dir, const std::string& source_name,
                 const std::string& destination_name, FsOps& ops) {
  Json record = Json::object();
  if (undo_error != 0) {
    record["rolledBack"] = false;
    record["restoreError"] = IoFailure::from_errno(undo_error).describe();
    record["rollbackSyncCode"] = nullptr;
  } else {
    Status flushed = sync_directory_pair(first_dir, second_dir, ops);
    record["rolledBack"] = true;
    record["restoreError"] = nullptr;
    record["rollbackSyncCode"] = flushed.ok() ? Json(nullptr) : Json(flushed.error().code);
  }
  record["sourceName"] = utf8_lossy(source_name);
  record["destinationName"] = utf8_lossy(destination_name);
  return record;
}

// The rollback record of a failed post-check or flush. Without `replace` the
// reverse rename is exclusive, so it never overwrites whatever took the
// source name in the meantime.
Json roll_back(int source_dir, const std::string& source_name, int destination_dir,
               const std::string& destination_name, bool replace, FsOps& ops) {
  if (replace) {
    Json record = Json::object();
    record["rolledBack"] = false;
    record["restoreError"] = kReplaceNotUndone;
    record["rollbackSyncCode"] = nullptr;
    record["sourceName"] = utf8_lossy(source_name);
    record["destinationName"] = utf8_lossy(destination_name);
    return record;
  }
  const int undo =
      renameat_nofollow(destination_dir, destination_name, source_dir, source_name, false, ops);
  return undo_record(undo, destination_dir, source_dir, source_name, destination_name, ops);
}

int exchange_names(int directory, const std::string& first, const std::string& second,
                   FsOps& ops) {
  if (name_holds_nul(first) || name_holds_nul(second)) return EINVAL;
  if (ops.rename_at(directory, first.c_str(), directory, second.c_str(), RENAME_EXCHANGE) != 0) {
    return errno;
  }
  return 0;
}

// Exchanging back is the undo: it moves nothing over anything that was not
// already there.
Json exchange_back(int directory, const std::string& first, const std::string& second,
                   FsOps& ops) {
  return undo_record(exchange_names(directory, second, first, ops), directory, directory, first,
                     second, ops);
}

}  // namespace

Status validate_rename_component(std::string_view name, std::string_view label) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return api_error_from_message(
        "platform_mutation_not_verified",
        "The " + std::string(label) + " must be one validated workspace path component.");
  }
  if (name.find('\0') != std::string_view::npos) {
    return api_error_from_message("platform_mutation_not_verified",
                                  "The " + std::string(label) + " contains an invalid NUL byte.");
  }
  return ok_status();
}

Status verify_named_identity(int directory, const std::string& name, int pinned,
                             std::string_view code, std::string_view message, FsOps& ops) {
  struct stat status {};
  if (name_holds_nul(name)) {
    return io_api_error_errno("Unable to verify the renamed workspace object", EINVAL);
  }
  if (ops.stat_at(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return io_api_error_errno("Unable to verify the renamed workspace object", errno);
  }
  ZARIM_ASSIGN_OR_RETURN(FileIdentity pinned_identity, file_identity_of_handle(pinned));
  if (file_identity_of_stat(status) != pinned_identity) return new_api_error(code, message);
  return ok_status();
}

int renameat_nofollow(int from_dir, const std::string& from_name, int to_dir,
                      const std::string& to_name, bool replace, FsOps& ops) {
  // Single names relative to held handles: no link is resolved on either side.
  if (name_holds_nul(from_name) || name_holds_nul(to_name)) return EINVAL;
  const unsigned flags = replace ? 0u : RENAME_NOREPLACE;
  if (ops.rename_at(from_dir, from_name.c_str(), to_dir, to_name.c_str(), flags) != 0) {
    return errno;
  }
  return 0;
}

int fsync_retrying(int fd, FsOps& ops) {
  while (ops.fsync_fd(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Status fsync_directory(int directory, FsOps& ops) {
  if (int e = fsync_retrying(directory, ops); e != 0) {
    return io_api_error_errno("Unable to flush workspace directory metadata", e);
  }
  return ok_status();
}

Status sync_directory_pair(int first, int second, FsOps& ops) {
  ZARIM_TRY(fsync_directory(first, ops));
  if (second != first) ZARIM_TRY(fsync_directory(second, ops));
  return ok_status();
}

Status rename_pinned_object(int source_dir, const std::string& source_name, int pinned,
                            int destination_dir, const std::string& destination_name, bool replace,
                            FsOps& ops) {
  ZARIM_TRY(validate_rename_component(source_name, "source name"));
  ZARIM_TRY(validate_rename_component(destination_name, "destination name"));
  ZARIM_TRY(verify_named_identity(
      source_dir, source_name, pinned, "source_identity_changed",
      "The workspace mutation source no longer names the pinned object.", ops));

  if (int e = renameat_nofollow(source_dir, source_name, destination_dir, destination_name, replace,
                                ops);
      e != 0) {
    const std::string_view code =
        (!replace && e == EEXIST) ? "destination_exists" : "atomic_commit_failed";
    const IoFailure failure = IoFailure::from_errno(e);
    return api_error_with_owned_message(
        code, "Unable to atomically rename the workspace object: " + failure.describe(),
        Json{{"kind", failure.kind_name()}});
  }

  if (Status moved = verify_named_identity(
          destination_dir, destination_name, pinned, "post_commit_identity_changed",
          "The renamed workspace object did not preserve the approved identity.", ops);
      !moved.ok()) {
    ApiError error = moved.take_error();
    error.details =
        roll_back(source_dir, source_name, destination_dir, destination_name, replace, ops);
    return error;
  }

  if (Status flushed = sync_directory_pair(source_dir, destination_dir, ops); !flushed.ok()) {
    Json record =
        roll_back(source_dir, source_name, destination_dir, destination_name, replace, ops);
    record["causeCode"] = flushed.error().code;
    return api_error_with_details(
        "namespace_sync_failed",
        "The rename could not be durably flushed and was rolled back when possible.",
        std::move(record));
  }
  return ok_status();
}

Status exchange_pinned_objects(int directory, const std::string& first, int first_pinned,
                               const std::string& second, int second_pinned, FsOps& ops) {
  ZARIM_TRY(validate_rename_component(first, "source name"));
  ZARIM_TRY(validate_rename_component(second, "destination name"));
  constexpr std::string_view kChanged = "The workspace mutation source no longer names the pinned object.";
  ZARIM_TRY(verify_named_identity(directory, first, first_pinned, "source_identity_changed", kChanged, ops));
  ZARIM_TRY(verify_named_identity(directory, second, second_pinned, "source_identity_changed", kChanged, ops));

  if (int e = exchange_names(directory, first, second, ops); e != 0) {
    const IoFailure failure = IoFailure::from_errno(e);
    const bool unsupported = e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
    return api_error_with_owned_message(
        unsupported ? "rename_exchange_unsupported" : "atomic_commit_failed",
        "Unable to atomically rename the workspace object: " + failure.describe(),
        Json{{"kind", failure.kind_name()}});
  }

  constexpr std::string_view kMoved = "The renamed workspace object did not preserve the approved identity.";
  Status moved = verify_named_identity(directory, second, first_pinned, "post_commit_identity_changed",
                                       kMoved, ops);
  if (moved.ok()) {
    moved = verify_named_identity(directory, first, second_pinned, "post_commit_identity_changed",
                                  kMoved, ops);
  }
  if (!moved.ok()) {
    ApiError error = moved.take_error();
    error.details = exchange_back(directory, first, second, ops);
    return error;
  }

  if (Status flushed = fsync_directory(directory, ops); !flushed.ok()) {
    Json record = exchange_back(directory, first, second, ops);
    record["causeCode"] = flushed.error().code;
    return api_error_with_details(
        "namespace_sync_failed",
        "The rename could not be durably flushed and was rolled back when possible.",
        std::move(record));
  }
  return ok_status();
}

Result<std::string> check_expected_sha256(int handle, std::uint64_t max_bytes) {
  Result<std::string> digest = sha256_bounded(handle, max_bytes);
  if (!digest.ok()) {
    if (digest.error().code == "existing_file_too_large") {
      return api_error_with_details(
          "file_too_large_for_cas",
          "Destructive file operations are limited to files no larger than 8 MiB in v1.",
          Json{{"maxBytes", max_bytes}});
    }
    return digest.take_error();
  }
  return digest;
}

ApiError file_changed_error(std::string actual_sha256) {
  return api_error_with_details(
      "file_changed",
      "The file no longer matches expectedSha256; the destructive operation was not applied.",
      Json{{"actualSha256", std::move(actual_sha256)}});
}

}  // namespace zarim
