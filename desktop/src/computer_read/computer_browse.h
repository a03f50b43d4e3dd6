#pragma once
// Read-only browsing of the home folder and the whole disk in the context of
// an open workspace: the roots, directory pages from a live directory
// stream, and file reads through the workspace readers. Nothing is written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/computer_read/computer_path.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

inline constexpr std::size_t kDirectoryPageEntries = 200;
inline constexpr std::chrono::milliseconds kDirectoryPageDeadline{2000};
inline constexpr std::uint64_t kComputerTextMaxBytes = 65536;

enum class ComputerReadKind { kList, kText, kImage, kArtifact };

std::optional<ComputerReadKind> parse_computer_read_kind(std::string_view text);

// "home" (left out when it cannot be canonicalized), then "root" ("/").
std::vector<ComputerRoot> resolve_computer_roots(const std::filesystem::path& home);

// The session through which a root is read: the request workspace's
// description and active flag, the root's directory, handle and identity,
// a private root lock.
WorkspaceSession computer_root_session(const WorkspaceSession& request_workspace, const OpenedRoot& root);

// What every read needs besides the request: the roots, the canonical data
// directory, the canonical home directory when it is a root.
struct ComputerReadContext {
  std::vector<ComputerRoot> roots;
  std::filesystem::path protected_dir;
  std::optional<std::filesystem::path> home;
  // The clock of the listing deadline; tests step it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// One page of the directory at `relative` under the root session: at most
// 200 entries in stream order, stopping early (truncated) at the 2-second
// deadline.
//   "reparse_point_or_directory_rejected" and the other errors of
//   open_workspace_directory, "io_error", "computer_browse_timeout"
Result<Json> list_computer_directory_page(const WorkspaceSession& root_session, const RelativePath& relative,
                                          const std::string& base_text, std::uint64_t cursor,
                                          const ComputerReadContext& context);

// The whole read under the request workspace's root lock; members of every
// reply object in name order.
Result<Json> read_computer_path_blocking(const WorkspaceSession& request_workspace,
                                         const ComputerReadContext& context, const std::string& path,
                                         ComputerReadKind kind);

}  // namespace zarim
