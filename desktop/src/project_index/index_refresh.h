#pragma once
// The refresh: walk the workspace, reuse what is unchanged since the previous
// index (same path, size and modification time), read and index the rest,
// sort, publish the file and replace the cached copy. Blocking; one refresh
// per root at a time.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/project_index/index_status.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

// What the refresh reaches outside the workspace, replaceable in tests.
struct RefreshEnvironment {
  FsOps* ops = &system_fs_ops();
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

//   "workspace_not_open", the scan's codes, "project_index_regex_failed",
//   and those of persist_project_index.
Result<ProjectIndexStatus> refresh_project_index_blocking(
    const WorkspaceSession& session, bool force, ProjectIndexCache& cache,
    ProjectIndexRefreshLocks& locks, const std::optional<std::filesystem::path>& directory,
    const RefreshEnvironment& environment = {});

}  // namespace zarim
