#pragma once
// A fresh look at an open workspace: its description with the git facts found
// again, and the statistics of a bounded scan (5000 files, 32 levels). Changes
// nothing: neither the registry's description nor anything on disk.

#include "desktop/src/git/git_facts.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/search/workspace_scan.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

inline constexpr std::uint64_t kInspectMaxFiles = 5000;
inline constexpr std::uint64_t kInspectMaxDepth = 32;

struct WorkspaceInspection {
  WorkspaceInfo workspace;  // the session's, with refreshed git fields
  ScanStatistics statistics;
};

// Scans under the root lock, then asks git after the lock is released.
//   The errors of the scan ("workspace_not_open" when closed meanwhile, ...);
//   "workspace_not_open" too when a close or revocation ended git's runs.
Result<WorkspaceInspection> inspect_workspace_blocking(const WorkspaceSession& workspace, const GitRunner& git);

// The two steps, for a caller that reads on a reader (AsyncRuntime::run_reading)
// and runs git on a blocking worker: the scan's statistics, then the
// inspection with git's facts.
Result<ScanStatistics> scan_for_inspection(const WorkspaceSession& workspace);
Result<WorkspaceInspection> inspect_with_git(const WorkspaceSession& workspace, const ScanStatistics& statistics,
                                             const GitRunner& git);

// {"workspace": ..., "statistics": {...}}
Json workspace_inspection_json(const WorkspaceInspection& inspection);

}  // namespace zarim
