#include "desktop/src/workspace_fs/anchored_directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/file_metadata.h"

namespace zarim {
namespace {

ApiError component_refused(int error_number) {
  return api_error_with_details(
      "reparse_point_or_directory_rejected",
      "The workspace directory could not be opened without following a symlink or reparse point.",
      Json{{"kind", std::string(io_error_kind_name(error_number))}});
}

ApiError component_not_directory() {
  return new_api_error(
      "reparse_point_or_directory_rejected",
      "Every workspace path component must be a real directory, not a symlink or reparse point.");
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY;

// Opens one component below `parent`, creating it first when asked.
Result<UniqueFd> open_component(int parent, const std::string& name, bool create_missing) {
  NameOpen opened = open_name_nofollow(parent, name, kDirectoryFlags);
  if (!opened.fd && opened.error == ENOENT) {
    if (!create_missing) {
      return new_api_error("parent_directory_missing",
                           "The requested workspace directory does not exist.");
    }
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return io_api_error_errno("Unable to create workspace directory", errno);
    }
    // Whatever holds the name now (ours, or an entry that appeared meanwhile)
    // is opened and checked like any other.
    opened = open_name_nofollow(parent, name, kDirectoryFlags);
    if (!opened.fd) {
      return io_api_error_errno(
          "Unable to open the newly created workspace directory without following reparse points",
          opened.error);
    }
  } else if (!opened.fd) {
    return component_refused(opened.error);
  }
  ZARIM_ASSIGN_OR_RETURN(struct stat status,
                         stat_handle(opened.fd.get(), "Unable to inspect workspace directory handle"));
  if (!S_ISDIR(status.st_mode)) return component_not_directory();
  return std::move(opened.fd);
}

// The walk from a duplicate of the root handle along an already normalized
// path.
Result<AnchoredDirectory> open_anchored(const WorkspaceSession& workspace, RelativePath path,
                                        bool create_missing) {
  const int root_fd = workspace.directory ? workspace.directory->get() : -1;
  const int duplicate = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) return io_api_error_errno("Unable to clone the workspace capability", errno);
  AnchoredDirectory anchored;
  anchored.handles.reserve(path.components.size() + 1);
  anchored.handles.emplace_back(duplicate);
  anchored.absolute_path = workspace.root;
  for (const std::string& name : path.components) {
    ZARIM_ASSIGN_OR_RETURN(UniqueFd handle,
                           open_component(anchored.handles.back().get(), name, create_missing));
    anchored.handles.push_back(std::move(handle));
    anchored.absolute_path /= name;
  }
  anchored.relative_path = std::move(path);
  return anchored;
}

}  // namespace

Result<AnchoredDirectory> open_workspace_directory(const WorkspaceSession& workspace,
                                                   std::string_view path_text,
                                                   bool create_missing) {
  if (!workspace_is_active(workspace)) return workspace_not_active_error();
  ZARIM_ASSIGN_OR_RETURN(RelativePath path, validate_relative_path(path_text, true));
  if (!path.empty() && is_sensitive_path(path)) return sensitive_path_rejected_error();
  return open_anchored(workspace, std::move(path), create_missing);
}

Result<WorkspaceFileTarget> resolve_workspace_file_target(const WorkspaceSession& workspace,
                                                          std::string_view path_text,
                                                          bool create_parents) {
  ZARIM_ASSIGN_OR_RETURN(RelativePath path, validate_relative_path(path_text, false));
  if (is_sensitive_path(path)) return sensitive_path_rejected_error();
  if (!workspace_is_active(workspace)) return workspace_not_active_error();
  RelativePath parent = path.parent();
  // The parent is walked as the components already validated: rendering it
  // as text and validating again would trim blanks at the ends of its last
  // component and so name another directory.
  if (!parent.empty() && is_sensitive_path(parent)) return sensitive_path_rejected_error();
  ZARIM_ASSIGN_OR_RETURN(AnchoredDirectory directory,
                         open_anchored(workspace, std::move(parent), create_parents));
  WorkspaceFileTarget target;
  target.directory = std::move(directory);
  target.file_name = std::string(path.file_name());
  target.relative_path = std::move(path);
  return target;
}

Result<UniqueFd> open_workspace_file_nofollow(const WorkspaceFileTarget& target) {
  constexpr std::string_view kOpenContext =
      "Unable to open workspace file without following reparse points";
  KindCheckedOpen opened =
      open_name_expecting(target.directory.fd(), target.file_name, ObjectKind::kRegularFile);
  if (opened.kind_mismatch) {
    // A link as final name is what the no-follow open itself refuses.
    if (opened.actual_kind == ObjectKind::kSymlink) return io_api_error_errno(kOpenContext, ELOOP);
    return new_api_error("reparse_point_or_file_rejected",
                         "The destination must be a regular file, not a symlink or reparse point.");
  }
  if (opened.stat_failed) {
    return io_api_error_errno("Unable to inspect workspace file handle", opened.error);
  }
  if (opened.error == ENOENT) {
    return new_api_error("file_not_found", "The workspace file does not exist.");
  }
  if (!opened.fd) return io_api_error_errno(kOpenContext, opened.error);
  return std::move(opened.fd);
}

}  // namespace zarim
