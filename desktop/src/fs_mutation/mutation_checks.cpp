/*
 * Compares what a mutation is about to touch with what was approved, and opens directories for
 * mutation without following links. Identities are read from open handles and not from paths, so a
 * path replaced meanwhile cannot satisfy a check. Mismatches return both identities in the
 * details. The last two helpers shape errors for callers that wrap them.
 */
#include "desktop/src/fs_mutation/mutation_checks.h"

#include <fcntl.h>

#include <cerrno>

namespace zarim {

Status check_parent_identity(int directory, const FileIdentity& expected, std::string_view code) {
  ZARIM_ASSIGN_OR_RETURN(FileIdentity actual, file_identity_of_handle(directory));
  if (actual == expected) return ok_status();
  return api_error_with_details(
      code, "The destination parent directory was replaced after native approval.",
      Json{{"expectedIdentity", expected}, {"actualIdentity", actual}});
}

Status ensure_destination_absent(const WorkspaceFileTarget& target, FsOps& ops) {
  struct stat status {};
  // c_str() ends at the first NUL, so "a\0b" would be looked up as "a".
  if (name_holds_nul(target.file_name)) {
    return io_api_error_errno("Unable to inspect the workspace destination", EINVAL);
  }
  // Following links would report ENOENT for a dangling one and make a taken name look free.
  if (ops.stat_at(target.directory.fd(), target.file_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
      0) {
    return new_api_error("destination_exists",
                         "The destination already exists; overwrite is never allowed for this "
                         "operation.");
  }
  // Only ENOENT shows that the name is free; an error such as EACCES leaves it unknown and is
  // reported.
  if (errno == ENOENT) return ok_status();
  return io_api_error_errno("Unable to inspect the workspace destination", errno);
}

Result<UniqueFd> open_mutation_directory(const WorkspaceFileTarget& target, FsOps& ops) {
  // Without O_DIRECTORY, so that a file or link is told apart from a refused
  // open; non-blocking, so that a FIFO is refused instead of waited on (a
  // directory ignores the flag).
  UniqueFd handle;
  // This value remains when a name with a NUL skips the open, and it supplies the "kind" below.
  int open_error = EINVAL;
  if (!name_holds_nul(target.file_name)) {
    handle.reset(ops.open_at(target.directory.fd(), target.file_name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0));
    // Saved at once, since later calls may overwrite errno.
    open_error = errno;
  }
  if (!handle) {
    if (open_error == ENOENT) {
      return new_api_error("directory_not_found", "The workspace directory does not exist.");
    }
    return api_error_with_details("reparse_point_or_directory_rejected",
                                  "The workspace directory could not be opened for mutation "
                                  "without following a symlink or reparse point.",
                                  Json{{"kind", io_error_kind_name(open_error)}});
  }
  struct stat status {};
  if (ops.fstat_fd(handle.get(), &status) != 0) {
    return io_api_error_errno("Unable to inspect workspace directory handle", errno);
  }
  // O_NOFOLLOW has already refused links, so what fails here is a file, FIFO or other
  // non-directory.
  if (!S_ISDIR(status.st_mode)) {
    return new_api_error("reparse_point_or_directory_rejected",
                         "The source must be a real directory, not a file, symlink, or reparse "
                         "point.");
  }
  return handle;
}

Status check_pinned_identity(int handle, const FileIdentity& expected) {
  ZARIM_ASSIGN_OR_RETURN(FileIdentity actual, file_identity_of_handle(handle));
  if (actual == expected) return ok_status();
  return api_error_with_details(
      "source_identity_changed",
      "The source object was replaced after native approval; the operation was not applied.",
      Json{{"expectedIdentity", expected}, {"actualIdentity", actual}});
}

ApiError move_failed_error(ApiError error) {
  // A taken name keeps its own code, so callers can tell it from a move that failed for other
  // reasons.
  if (error.code == "destination_exists") return error;
  return api_error_with_details("move_failed",
                                "The handle-rooted workspace move could not be committed.",
                                Json{{"causeCode", error.code}});
}

Json details_or_null(const ApiError& error) {
  return error.details.has_value() ? *error.details : Json(nullptr);
}

}  // namespace zarim
