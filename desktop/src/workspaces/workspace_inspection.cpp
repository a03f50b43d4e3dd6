/*
 * Takes the statistics of a bounded tree scan, joins them with git facts looked up afresh on a
 * copy of the session's description, and writes the result as JSON. A scan error ends the
 * inspection before git is asked.
 */
#include "desktop/src/workspaces/workspace_inspection.h"

#include "desktop/src/git/git_facts.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

Result<WorkspaceInspection> inspect_workspace_blocking(const WorkspaceSession& workspace, const GitRunner& git) {
  ZARIM_ASSIGN_OR_RETURN(ScanStatistics statistics, scan_for_inspection(workspace));
  return inspect_with_git(workspace, statistics, git);
}

Result<ScanStatistics> scan_for_inspection(const WorkspaceSession& workspace) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceScan scan, scan_workspace_tree(workspace, kInspectMaxFiles, kInspectMaxDepth));
  return scan.statistics;
}

Result<WorkspaceInspection> inspect_with_git(const WorkspaceSession& workspace, const ScanStatistics& statistics,
                                             const GitRunner& git) {
  WorkspaceInspection inspection;
  inspection.statistics = statistics;
  inspection.workspace = clone_workspace_info(workspace.info);
  WorkspaceInfo& info = inspection.workspace;
  auto facts = resolve_git_repository_facts(workspace_opened_root(workspace), git);
  // Closed or revoked meanwhile: its runs were ended, and no facts say nothing.
  if (!facts && !workspace_is_active(workspace)) {
    return workspace_not_active_error();
  }
  // With the workspace still active, a failed lookup is no error: the copy says it is no
  // repository, and the root, branch and head cloned from the session are cleared, not left stale.
  info.is_git_repository = facts.has_value();
  info.git_root = facts ? std::optional<std::string>(path_text(facts->git_root)) : std::nullopt;
  info.branch = facts ? facts->branch : std::nullopt;
  info.head = facts ? facts->head : std::nullopt;
  return inspection;
}

Json workspace_inspection_json(const WorkspaceInspection& inspection) {
  // The scan's serializer takes a whole WorkspaceScan, so the statistics travel in an otherwise
  // default one and only that member is kept.
  WorkspaceScan statistics_only;
  statistics_only.statistics = inspection.statistics;
  Json data = Json::object();
  data["workspace"] = serialize_workspace_info(inspection.workspace);
  data["statistics"] = workspace_scan_json(statistics_only)["statistics"];
  return data;
}

}  // namespace zarim
