#include "desktop/src/search/workspace_scan.h"

#include <algorithm>

#include "desktop/src/search/ignore_rules.h"
#include "desktop/src/search/search_walk.h"
#include "desktop/src/search/walk_support.h"
#include "desktop/src/search/workspace_listing.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/anchored_directory.h"

namespace zarim {
namespace {

struct ScanContext {
  const WorkspaceSession& workspace;
  std::uint64_t max_depth;
  std::uint64_t max_files;
  ScanStatistics& statistics;
  std::vector<WorkspaceEntry>& files;
};

// One level of the walk, depth-first and pre-order. Returns whether the walk
// stopped at the file bound.
Result<bool> walk_scan_directory(ScanContext& ctx, int directory_fd, const RelativePath& relative,
                                 const std::string& relative_bytes, std::uint64_t depth,
                                 const IgnoreRuleList& rules) {
  if (depth >= ctx.max_depth) return false;
  auto entries = enumerate_directory(directory_fd);
  if (!entries.ok()) {
    ctx.statistics.ignored_entries = saturating_add(ctx.statistics.ignored_entries, 1);
    return false;
  }
  ScanStatistics& stats = ctx.statistics;
  EntryPathBuilder paths(relative_bytes);
  EntrySensitivity sensitivity;
  for (const DirectoryEntry& entry : *entries) {
    if (!ctx.workspace.active->load()) return workspace_not_active_error();
    if (sensitivity.is_sensitive(entry.name)) {
      ++stats.sensitive_paths_skipped;
      continue;
    }
    if (entry.listed_type == ObjectKind::kSymlink) {
      ++stats.symlinks_skipped;
      continue;
    }
    const bool listed_directory = entry.listed_type == ObjectKind::kDirectory;
    if (listed_directory && is_noise_directory(entry.name)) {
      ++stats.ignored_entries;
      continue;
    }
    const std::string_view entry_bytes = paths.path_of(entry.name);
    if (is_ignored_by_rules(rules, entry_bytes, listed_directory)) {
      ++stats.ignored_entries;
      continue;
    }
    EntryInspection inspection =
        inspect_directory_entry(directory_fd, entry.name, entry.listed_type);
    if (inspection.kind == EntryInspection::Kind::kSkip) {
      ++stats.ignored_entries;
      continue;
    }
    if (inspection.kind == EntryInspection::Kind::kDirectory) {
      ++stats.directories;
      if (depth + 1 < ctx.max_depth) {
        const RelativePath child = relative.join(entry.name);
        IgnoreRuleList child_rules = rules;
        stats.ignored_entries = saturating_add(
            stats.ignored_entries, load_directory_ignore_files(child_rules, ctx.workspace.root,
                                                               inspection.handle.get(), child));
        ZARIM_ASSIGN_OR_RETURN(
            bool stopped, walk_scan_directory(ctx, inspection.handle.get(), child,
                                              std::string(entry_bytes), depth + 1, child_rules));
        if (stopped) return true;
      }
      continue;
    }
    if (ctx.files.size() >= ctx.max_files) {
      stats.truncated = true;
      return true;
    }
    ctx.files.push_back(workspace_entry_from_metadata(relative.join(entry.name), entry.name, false,
                                                      metadata_of_stat(inspection.status)));
  }
  return false;
}

}  // namespace

Result<WorkspaceScan> scan_workspace_body(const WorkspaceSession& workspace,
                                          const ScanWorkspaceRequest& request) {
  if (!workspace.active->load()) return workspace_not_active_error();
  const std::uint64_t max_files =
      request.max_files ? std::clamp<std::uint64_t>(*request.max_files, 1, kMaxScanMaxFiles)
                        : kDefaultScanMaxFiles;
  const std::uint64_t max_depth =
      request.max_depth ? std::clamp<std::uint64_t>(*request.max_depth, 1, kMaxScanMaxDepth)
                        : kDefaultScanMaxDepth;
  return scan_workspace_tree(workspace, max_files, max_depth);
}

Result<WorkspaceScan> scan_workspace_tree(const WorkspaceSession& workspace,
                                          std::uint64_t max_files, std::uint64_t max_depth) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(workspace));
  ZARIM_ASSIGN_OR_RETURN(AnchoredDirectory root, open_workspace_directory(workspace, "", false));
  if (!workspace.active->load()) return workspace_not_active_error();
  ZARIM_ASSIGN_OR_RETURN(auto loaded, load_ignore_rules_along(workspace, root.relative_path));

  WorkspaceScan scan;
  scan.statistics.ignored_entries = loaded.second;
  ScanContext ctx{workspace, max_depth, max_files, scan.statistics, scan.files};
  ZARIM_TRY(
      walk_scan_directory(ctx, root.fd(), root.relative_path, std::string(), 0, loaded.first));

  scan.statistics.files = scan.files.size();
  for (const WorkspaceEntry& file : scan.files) {
    scan.statistics.total_bytes =
        saturating_add(scan.statistics.total_bytes, file.size_bytes.value_or(0));
  }
  // By lowercase path, bytewise ("." before "/"); equal keys keep walk order.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(scan.files.size());
  for (std::size_t i = 0; i < scan.files.size(); ++i) {
    keys.emplace_back(lowercase_sort_key(scan.files[i].path), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<WorkspaceEntry> sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys) sorted.push_back(std::move(scan.files[key.second]));
  scan.files = std::move(sorted);
  return scan;
}

namespace {
Json statistics_json(const ScanStatistics& s) {
  Json statistics = Json::object();
  statistics["files"] = s.files;
  statistics["directories"] = s.directories;
  statistics["symlinksSkipped"] = s.symlinks_skipped;
  statistics["sensitivePathsSkipped"] = s.sensitive_paths_skipped;
  statistics["ignoredEntries"] = s.ignored_entries;
  statistics["totalBytes"] = s.total_bytes;
  statistics["truncated"] = s.truncated;
  return statistics;
}
}  // namespace

Json workspace_scan_json(const WorkspaceScan& scan) {
  Json out = Json::object();
  serialize_workspace_entries(out, "files", scan.files);
  out["statistics"] = statistics_json(scan.statistics);
  return out;
}

void append_workspace_scan_json(std::string& out, const WorkspaceScan& scan) {
  out += "{\"files\":";
  append_workspace_entries_json(out, scan.files);
  out += ",\"statistics\":";
  out += json_dump(statistics_json(scan.statistics));
  out += '}';
}

}  // namespace zarim
