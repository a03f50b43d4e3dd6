/*
 * Resolves a requested folder path to its canonical form, opens a directory handle on it, and can
 * later tell whether the path still leads to that handle. open_workspace_root cleans and checks
 * the text, then passes the canonical path to open_root_directory, which opens it and has
 * verify_root_directory_handle compare path and handle. The first check that fails decides the
 * error the caller sees, so the order of checks is part of the behaviour. Nothing is remembered
 * between calls: path, handle and identity travel together in OpenedRoot.
 */
#include "desktop/src/workspace_fs/workspace_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/workspace_fs/file_identity.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "platform/fs/fs_calls.h"

namespace zarim {
namespace {

// A path with a zero byte cannot be handed to the system at all.
ApiError nul_in_path_error(std::string_view context) {
  return io_api_error(context, IoFailure::program("InvalidInput",
                                                  "file name contained an unexpected NUL byte"));
}

// Callers test this before using c_str(), because the system reads a path only up to its first
// zero byte: "/a\0b" would be taken as "/a".
bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// realpath into an owned path, or the errno.
Result<std::filesystem::path> canonicalize(const std::string& path, std::string_view context) {
  if (holds_nul(path)) return nul_in_path_error(context);
  // Given a null buffer, realpath allocates the result itself, so the deleter must be free. A
  // missing component makes it return null with errno set.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return io_api_error_errno(context, errno);
  return std::filesystem::path(resolved.get());
}

Result<struct stat> stat_path(const std::filesystem::path& path, std::string_view context) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return io_api_error_errno(context, errno);
  return status;
}

// Components read as text (lossy), the root "/" first.
std::vector<std::string> text_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& component : path) out.push_back(path_text(component));
  return out;
}

// Compares whole components, so {"/", "a"} is a prefix of {"/", "a", "b"} but not of {"/", "ab"}.
// Equal lists count as prefixes of each other.
bool starts_with_components(const std::vector<std::string>& whole,
                            const std::vector<std::string>& prefix) {
  if (prefix.size() > whole.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (whole[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<OpenedRoot> open_workspace_root(std::string_view requested_path,
                                       const std::filesystem::path& app_data_dir) {
  const std::string text = utf8_lossy(requested_path);
  const std::string trimmed(trim_unicode_white_space(text));
  if (trimmed.empty()) {
    return new_api_error("invalid_workspace_path", "Workspace path must not be empty.");
  }
  // The limit applies to the converted and trimmed text, not to the bytes received: a lone invalid
  // byte has by now grown to the three bytes of U+FFFD.
  if (trimmed.size() > kMaxWorkspacePathBytes) {
    return new_api_error("invalid_workspace_path", "Workspace path is too long.");
  }
  // No shell expansion takes place, so "~/project" is refused here. The empty check above must
  // stay first, since front() needs at least one character.
  if (trimmed.front() != '/') {
    return new_api_error("workspace_path_must_be_absolute", "Workspace path must be absolute.");
  }
  // From here on links, "." and ".." are resolved, so the checks below judge the real location and
  // not its spelling.
  ZARIM_ASSIGN_OR_RETURN(std::filesystem::path canonical,
                         canonicalize(trimmed, "Unable to resolve workspace path"));
  ZARIM_ASSIGN_OR_RETURN(struct stat status,
                         stat_path(canonical, "Unable to inspect workspace path"));
  if (!S_ISDIR(status.st_mode)) {
    return new_api_error("workspace_not_directory", "Workspace path must point to a directory.");
  }
  // Testing the resolved path also catches other spellings of the root, such as "//" or "/usr/..".
  if (canonical == canonical.root_path()) {
    return new_api_error("workspace_root_too_broad",
                         "A filesystem root cannot be opened as a workspace.");
  }
  // Resolved like the workspace, since comparing components means something only between two
  // canonical paths. If this fails the request is refused; the overlap check is not skipped.
  ZARIM_ASSIGN_OR_RETURN(
      std::filesystem::path data_dir,
      canonicalize(app_data_dir.native(), "Unable to resolve protected product data path"));
  const auto workspace_components = text_components(canonical);
  const auto data_components = text_components(data_dir);
  // Both directions count: a workspace inside the data directory, and a workspace that contains
  // it.
  if (starts_with_components(workspace_components, data_components) ||
      starts_with_components(data_components, workspace_components)) {
    return new_api_error("workspace_overlaps_product_data",
                         "The selected workspace overlaps zarim Code private application data.");
  }
  return open_root_directory(canonical);
}

Result<OpenedRoot> open_root_directory(const std::filesystem::path& canonical_path) {
  constexpr std::string_view kContext = "Unable to open workspace capability";
  if (holds_nul(canonical_path.native())) return nul_in_path_error(kContext);
  int fd;
  do {
    // A signal can interrupt the open before it completes; only that error is retried.
    fd = ::open(canonical_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_api_error_errno(kContext, errno);
  // Owned before the verification, so that the early return on a mismatch closes the descriptor.
  UniqueFd owned(fd);
  ZARIM_ASSIGN_OR_RETURN(FileIdentity identity, verify_root_directory_handle(owned.get(), canonical_path));
  return OpenedRoot{canonical_path, std::make_shared<const UniqueFd>(std::move(owned)), std::move(identity)};
}

Result<FileIdentity> verify_root_directory_handle(int fd, const std::filesystem::path& path) {
  const DescriptorPath kernel = descriptor_path(fd);
  if (kernel.error != 0) {
    return io_api_error_errno("Unable to resolve the workspace directory capability", kernel.error);
  }
  if (!kernel.terminated) {
    return new_api_error("workspace_root_changed",
                         "macOS returned an unterminated workspace directory path.");
  }
  ZARIM_ASSIGN_OR_RETURN(std::filesystem::path expected,
                         canonicalize(path.native(), "Unable to canonicalize the selected workspace"));
  ZARIM_ASSIGN_OR_RETURN(
      std::filesystem::path actual,
      canonicalize(kernel.path, "Unable to canonicalize the workspace directory capability"));
  // Both sides have been through realpath, so a path that reaches the folder through a link still
  // matches. A folder renamed after it was opened gives its new path as actual.
  if (expected != actual) {
    return api_error_with_details(
        "workspace_root_changed", "The workspace path changed while its capability handle was opened.",
        Json{{"expected", path_text(expected)}, {"actual", path_text(actual)}});
  }
  ZARIM_ASSIGN_OR_RETURN(struct stat status,
                         stat_path(expected, "Unable to inspect the selected workspace"));
  ZARIM_ASSIGN_OR_RETURN(FileIdentity handle_identity, file_identity_of_handle(fd));
  // Equal paths are not enough: the name may by now belong to a different directory, which only
  // the identity tells apart.
  if (file_identity_of_stat(status) != handle_identity) return root_name_changed_error();
  return handle_identity;
}

ApiError root_name_changed_error() {
  return new_api_error("workspace_root_changed",
                       "The selected workspace no longer names the opened directory capability.");
}

bool root_name_leads_to_handle(const OpenedRoot& root) {
  const std::string& path = root.canonical_root.native();
  // A path shorter than two bytes has nothing left once its leading "/" is skipped for the walk
  // below, as "/home/u" becomes "home/u".
  if (!root.handle || !*root.handle || path.size() < 2 || path.front() != '/' || holds_nul(path)) return false;
  const UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return false;
  // The canonical path holds no "..", so beneath "/" is the whole machine.
  const UniqueFd named(open_beneath(top.get(), path.c_str() + 1, O_PATH | O_DIRECTORY,
                                    RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
  // A walk that failed for whatever reason, a link on the way included, gives false just like a
  // different folder does.
  return named && same_object(named.get(), root.handle->get());
}

}  // namespace zarim
