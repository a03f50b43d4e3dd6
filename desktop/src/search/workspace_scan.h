#pragma once
// The workspace scan: a bounded, recursive list of the regular files under
// the root with counters of what was left out and why. Runs on a blocking
// worker under the workspace's root lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/workspace_fs/directory_entries.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::uint64_t kDefaultScanMaxFiles = 5000;
inline constexpr std::uint64_t kMaxScanMaxFiles = 20000;
inline constexpr std::uint64_t kDefaultScanMaxDepth = 32;
inline constexpr std::uint64_t kMaxScanMaxDepth = 64;

struct ScanStatistics {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t symlinks_skipped = 0;
  std::uint64_t sensitive_paths_skipped = 0;
  std::uint64_t ignored_entries = 0;
  std::uint64_t total_bytes = 0;  // saturating
  bool truncated = false;
};

struct WorkspaceScan {
  std::vector<WorkspaceEntry> files;
  ScanStatistics statistics;
};

struct ScanWorkspaceRequest {
  std::string workspace_id;
  std::optional<std::uint64_t> max_files;
  std::optional<std::uint64_t> max_depth;
};

// Applies the request's defaults and bounds and scans.
Result<WorkspaceScan> scan_workspace_body(const WorkspaceSession& workspace,
                                          const ScanWorkspaceRequest& request);

// Bounds already valid: max_files 1..20000, max_depth 1..64. Files are
// re-opened and inspected on `threads` workers (0: the usable processors) and
// taken in walk order, so the answer is the same for any count.
//   "workspace_not_open", the codes of opening the root, "io_error" of
//   loading the root's ignore rules.
Result<WorkspaceScan> scan_workspace_tree(const WorkspaceSession& workspace,
                                          std::uint64_t max_files, std::uint64_t max_depth,
                                          std::size_t threads = 0);

// {"files":[...],"statistics":{...}}
Json workspace_scan_json(const WorkspaceScan& scan);
// The same, as compact JSON text appended to `out`.
void append_workspace_scan_json(std::string& out, const WorkspaceScan& scan);

}  // namespace zarim
