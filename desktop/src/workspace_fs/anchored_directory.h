#pragma once
// Anchored access: every directory and file inside a workspace is reached by
// walking down from a duplicate of the workspace's root handle, one name at a
// time, read-only and without following a link. A link, special file or
// swapped object anywhere on the way is refused. Callers hold the workspace's
// root lock (lock_active_workspace) for the whole operation and run on a
// blocking worker.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {

struct WorkspaceSession;

// A directory reached from the workspace root. Owns every handle of the chain
// (closed when released), which keeps each directory on the way open.
struct AnchoredDirectory {
  std::vector<UniqueFd> handles;  // root duplicate first, the directory itself last
  RelativePath relative_path;     // empty for the root
  // Root path joined with the relative path: for messages and for calls that
  // can only take a path (a process's working directory). Never opened here.
  std::filesystem::path absolute_path;

  // The directory's own handle.
  int fd() const { return handles.back().get(); }
};

// The place of one file: its parent directory and its single name.
struct WorkspaceFileTarget {
  AnchoredDirectory directory;
  std::string file_name;       // the last component, bytes
  RelativePath relative_path;  // the file's normalized relative path
};

// Opens the directory named by request text (empty = the root), creating
// missing components when asked (mkdirat 0777 under the umask; what was
// created stays on failure).
//   "workspace_not_open", path validation codes, "sensitive_path_rejected",
//   "parent_directory_missing", "reparse_point_or_directory_rejected" (with
//   {"kind"} when the open was refused, without when the object is not a
//   directory), "io_error".
Result<AnchoredDirectory> open_workspace_directory(const WorkspaceSession& workspace,
                                                   std::string_view path_text,
                                                   bool create_missing);

// Validates a non-empty file path, refuses sensitive ones, and opens its parent
// (creating it only when `create_parents`). The file itself is not touched.
Result<WorkspaceFileTarget> resolve_workspace_file_target(const WorkspaceSession& workspace,
                                                          std::string_view path_text,
                                                          bool create_parents);

// Opens the target's regular file read-only, positioned at 0. Never waits on a
// FIFO or device.
//   "file_not_found" "The workspace file does not exist."
//   "io_error" "Unable to open workspace file without following reparse points" (a link ends here)
//   "reparse_point_or_file_rejected" "The destination must be a regular file, not a symlink or reparse point."
Result<UniqueFd> open_workspace_file_nofollow(const WorkspaceFileTarget& target);

}  // namespace zarim
