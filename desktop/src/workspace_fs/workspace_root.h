#pragma once
// Workspace roots: a requested folder path turned into a canonical root path
// and one open directory handle that anchors every later access inside it.
// All functions block; run them on a blocking worker.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/workspace_fs/file_identity.h"

namespace zarim {

// The open root directory (read-only, O_DIRECTORY, close-on-exec), shared by
// every copy of a session; closed once, after its last holder is gone. Never
// read or walked directly: the anchored access duplicates it first.
using RootDirectoryHandle = std::shared_ptr<const UniqueFd>;

struct OpenedRoot {
  std::filesystem::path canonical_root;
  RootDirectoryHandle handle;
  // The handle's, as checked against the path when it was opened: what names
  // the folder from then on, looked up nowhere again.
  FileIdentity identity;
};

inline constexpr std::size_t kMaxWorkspacePathBytes = 32000;

// Trims, bounds and resolves a requested path, refuses "/", non-directories and
// any overlap with the application data directory (which must exist), then
// opens and verifies the root handle. Bytes that are not UTF-8 are read as
// U+FFFD.
Result<OpenedRoot> open_workspace_root(std::string_view requested_path,
                                       const std::filesystem::path& app_data_dir);

// Opens a directory handle for an already canonical path and verifies it
// against the path.
Result<OpenedRoot> open_root_directory(const std::filesystem::path& canonical_path);

// Proves that an open directory handle and a path still name the same
// directory: same canonical path as the kernel's path of the handle, same
// FileIdentity, which it returns.
Result<FileIdentity> verify_root_directory_handle(int fd, const std::filesystem::path& path);

// Whether an open root's canonical path still leads to the folder its handle
// holds (same device and inode), walked from "/" without following any link:
// a run of another workspace may exchange the root's name with a link at any
// moment, and a name that leads elsewhere is never followed to find out.
bool root_name_leads_to_handle(const OpenedRoot& root);

// "workspace_root_changed" "The selected workspace no longer names the opened
// directory capability." (no details): the root's name does not lead to its
// held folder.
ApiError root_name_changed_error();

}  // namespace zarim
