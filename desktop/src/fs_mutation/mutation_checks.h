#pragma once
// The small checks that every approved mutation repeats under the root lock
// before it changes anything: the parent is the approved directory, the
// destination name is free, the source is the approved object.

#include <string_view>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/workspace_fs/anchored_directory.h"
#include "desktop/src/workspace_fs/file_identity.h"

namespace zarim {

// The handle's identity must be `expected`; otherwise `code`
// ("destination_parent_changed" or "parent_directory_changed") with
// "The destination parent directory was replaced after native approval." and
// {"expectedIdentity","actualIdentity"}.
Status check_parent_identity(int directory, const FileIdentity& expected, std::string_view code);

// Nothing at all, not even a dangling link, may be under the target's name.
//   "destination_exists" "The destination already exists; overwrite is never allowed for this
//   operation." "io_error" "Unable to inspect the workspace destination"
Status ensure_destination_absent(const WorkspaceFileTarget& target, FsOps& ops = system_fs_ops());

// Opens the target's name as a real directory without following a link and
// without waiting on a FIFO or device.
//   "directory_not_found", "reparse_point_or_directory_rejected" ({"kind"} when
//   the open failed; none when the object is no directory), "io_error".
Result<UniqueFd> open_mutation_directory(const WorkspaceFileTarget& target,
                                         FsOps& ops = system_fs_ops());

// "source_identity_changed" "The source object was replaced after native
// approval; the operation was not applied." {"expectedIdentity","actualIdentity"}.
Status check_pinned_identity(int handle, const FileIdentity& expected);

// "destination_exists" passes through; anything else becomes "move_failed"
// {"causeCode"}.
ApiError move_failed_error(ApiError error);

// The error's details as they go into a record that wraps it (the cause of a
// rollback or of a restore): null when it has none.
Json details_or_null(const ApiError& error);

}  // namespace zarim
