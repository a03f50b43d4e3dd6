/*
 * Walks the workspace tree on one thread while workers re-open and inspect the files it finds. The
 * walk counts what it skips, descends into subdirectories and submits each regular file to an
 * ordered pipeline, whose merge step collects the results in walk order. Because the walk runs
 * ahead of the merge, every job carries a copy of the counters as they stood before its file; when
 * the file bound is passed, that copy replaces the walk's own totals. With more than one thread, a
 * read-ahead also opens and lists subdirectories before the walk reaches them.
 */
#include "desktop/src/search/workspace_scan.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/sort_by_key.h"
#include "desktop/src/search/directory_prefetch.h"
#include "desktop/src/search/ignore_rules.h"
#include "desktop/src/search/ordered_pipeline.h"
#include "desktop/src/search/search_walk.h"
#include "desktop/src/search/walk_support.h"
#include "desktop/src/search/workspace_listing.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/anchored_directory.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {
namespace {

// A directory whose files are in the pipeline: its handle stays open until
// the last of them has been opened.
struct ScanDirectory {
  // The count rises with the object's construction and falls with its destruction. HeldCount
  // cannot be copied, so neither can this struct; it is passed around by shared pointer.
  explicit ScanDirectory(std::atomic<std::size_t>* held) : held(held) {}
  HeldCount held;
  // The handle, when read in place, or shared with the read-ahead; both
  // empty for the root, which the caller holds.
  UniqueFd owned;
  std::shared_ptr<UniqueFd> shared;
  // Borrowed from `owned`, `shared` or, for the root, the caller's handle; it is valid only as
  // long as that owner lives.
  int fd = -1;
  RelativePath relative;
  std::string text;  // relative_path_text of `relative`
};

// The shared pointer is what keeps the directory's handle open while the job waits; `name` is the
// raw name, looked up relative to that handle.
struct ScanJob {
  std::shared_ptr<const ScanDirectory> directory;
  std::string name;
  ScanStatistics before;  // the walk's counters before this entry
};

struct ScanOutput {
  bool opened = false;  // re-opened as a regular file
  WorkspaceEntry entry;
  std::string sort_key;  // made here, on a worker, rather than on the walk's thread
};

using ScanPipeline = OrderedPipeline<ScanJob, ScanOutput>;

// Holds references and a raw pointer into the locals of scan_workspace_tree, and is shared by all
// levels of the recursion.
struct ScanContext {
  const WorkspaceSession& workspace;
  std::uint64_t max_depth;
  ScanStatistics& statistics;
  ScanPipeline& pipeline;
  DirectoryPrefetch* prefetch;  // null on one thread
  std::atomic<std::size_t>& held_directories;  // outlives the pipeline
};

using Entries = Result<std::vector<DirectoryEntry>>;

// Works from its job alone and fills its own output, so calls for different files share no
// changing state. A file that has vanished or is no longer a regular file returns with `opened`
// false, which the merge counts as an ignored entry. The raw name is used to open the file; the
// lossy UTF-8 form serves only for the reported path, name and sort key.
ScanOutput inspect_scanned_file(ScanJob& job) {
  ScanOutput out;
  EntryInspection inspection =
      inspect_directory_entry(job.directory->fd, job.name, ObjectKind::kRegularFile);
  if (inspection.kind != EntryInspection::Kind::kRegularFile) return out;
  out.opened = true;
  std::string name_text = utf8_lossy(job.name);
  const std::string& directory_text = job.directory->text;
  std::string path_text;
  path_text.reserve(directory_text.size() + 1 + name_text.size());
  path_text = directory_text;
  if (!path_text.empty()) path_text += '/';
  path_text += name_text;
  append_lowercase_sort_key(out.sort_key, path_text);
  out.entry = workspace_entry_from_metadata(std::move(path_text), std::move(name_text), false,
                                            metadata_of_stat(inspection.status));
  return out;
}

// One level of the walk, depth-first and pre-order; files go to the pipeline
// in walk order. Stops early once the pipeline has stopped.
Status walk_scan_directory(ScanContext& ctx, std::shared_ptr<const ScanDirectory> directory,
                           const std::string& relative_bytes, std::uint64_t depth,
                           const IgnoreRuleList& rules, Entries entries,
                           std::vector<std::shared_ptr<DirectoryPrefetch::Ticket>> tickets) {
  // The root has depth 0, so a maximum of 1 lists the root's own files; its subdirectories are
  // still counted below but not entered.
  if (depth >= ctx.max_depth) return ok_status();
  ScanStatistics& stats = ctx.statistics;
  // A directory that cannot be listed costs one ignored entry and does not fail the scan.
  if (!entries.ok()) {
    stats.ignored_entries = saturating_add(stats.ignored_entries, 1);
    return ok_status();
  }
  // Read ahead of the walk, unless the read of this directory already asked.
  if (ctx.prefetch != nullptr && depth + 1 < ctx.max_depth && tickets.empty()) {
    tickets = ctx.prefetch->request_subdirectories(
        directory, directory->fd, directory->relative,
        std::make_shared<const IgnoreRuleList>(rules), *entries, ctx.max_depth - depth - 2);
  }
  EntryPathBuilder paths(relative_bytes);
  EntrySensitivity sensitivity;
  for (std::size_t index = 0; index < entries->size(); ++index) {
    DirectoryEntry& entry = (*entries)[index];
    if (!ctx.workspace.active->load()) return workspace_not_active_error();
    // Each skipped entry raises one counter, that of the first test it meets: a sensitive name
    // that is also a symlink counts as sensitive only.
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
    // A view into the builder's buffer, which the next path_of call overwrites; the recursion
    // below therefore receives a copy.
    const std::string_view entry_bytes = paths.path_of(entry.name);
    if (is_ignored_by_rules(rules, entry_bytes, listed_directory)) {
      ++stats.ignored_entries;
      continue;
    }
    if (entry.listed_type == ObjectKind::kRegularFile) {
      // The counters are copied before anything about this file is known. A refused submit means
      // that the pipeline has stopped, which is no failure of the walk: the caller learns the
      // reason from what the merge recorded.
      if (!ctx.pipeline.submit(ScanJob{directory, std::move(entry.name), stats})) {
        return ok_status();
      }
      continue;
    }
    std::optional<DirectoryRead> read;
    // Tickets are matched to entries by position, so `entries` must not be reordered or shortened
    // once they were requested. An entry without a ticket is inspected in place.
    if (index < tickets.size() && tickets[index]) read.emplace(ctx.prefetch->take(tickets[index]));
    EntryInspection inspection =
        read ? std::move(read->inspection)
             : inspect_directory_entry(directory->fd, entry.name, entry.listed_type);
    // Special files and entries of unknown type get this far too; whatever does not open as a
    // directory is counted as ignored.
    if (inspection.kind != EntryInspection::Kind::kDirectory) {
      ++stats.ignored_entries;
      continue;
    }
    ++stats.directories;
    if (depth + 1 < ctx.max_depth) {
      // Room is made before the child exists, because constructing it already raises the held
      // count.
      if (!make_room_for_directory(ctx.pipeline, ctx.held_directories)) return ok_status();
      auto child = std::make_shared<ScanDirectory>(&ctx.held_directories);
      child->relative = directory->relative.join(entry.name);
      child->text = directory->text.empty() ? utf8_lossy(entry.name)
                                            : directory->text + "/" + utf8_lossy(entry.name);
      // A copy for each child: rules found in one directory apply below it and must not reach its
      // siblings.
      IgnoreRuleList child_rules = rules;
      std::size_t unusable = 0;
      Entries child_entries = std::vector<DirectoryEntry>();
      std::vector<std::shared_ptr<DirectoryPrefetch::Ticket>> grandchildren;
      if (read) {
        child_rules.insert(child_rules.end(), read->own_rules.begin(), read->own_rules.end());
        unusable = read->unusable_ignore_files;
        child_entries = std::move(read->entries);
        grandchildren = std::move(read->children);
      } else {
        // The listing comes first because the loading of ignore files is handed it, or null when
        // it failed.
        child_entries = enumerate_directory(inspection.handle.get());
        unusable = load_directory_ignore_files(child_rules, ctx.workspace.root,
                                               inspection.handle.get(), child->relative,
                                               child_entries.ok() ? &*child_entries : nullptr);
      }
      stats.ignored_entries = saturating_add(stats.ignored_entries, unusable);
      if (read && read->handle) {
        // The descriptor is read before the handle is moved, since a moved-from handle no longer
        // gives it.
        child->fd = read->handle->get();
        child->shared = std::move(read->handle);
      } else {
        child->fd = inspection.handle.get();
        child->owned = std::move(inspection.handle);
      }
      // The walk gives up its own reference here, so once the call returns only waiting jobs and
      // the read-ahead can keep the child's handle open.
      ZARIM_TRY(walk_scan_directory(ctx, std::move(child), std::string(entry_bytes), depth + 1,
                                    child_rules, std::move(child_entries),
                                    std::move(grandchildren)));
      if (ctx.pipeline.stopped()) return ok_status();
    }
  }
  return ok_status();
}

}  // namespace

// Out-of-range values are clamped, not refused: a request for 0 files becomes 1 and one for 50000
// becomes 20000, while an absent value takes the default.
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
                                          std::uint64_t max_files, std::uint64_t max_depth,
                                          std::size_t threads) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_read(workspace));
  // Declared before the pipeline and the read-ahead, and so destroyed after them: both may use
  // this descriptor to the end.
  ZARIM_ASSIGN_OR_RETURN(AnchoredDirectory root, open_workspace_directory(workspace, "", false));
  if (!workspace.active->load()) return workspace_not_active_error();
  ZARIM_ASSIGN_OR_RETURN(auto loaded, load_ignore_rules_along(workspace, root.relative_path));

  WorkspaceScan scan;
  // Entries are large: growing the list move-copies every one of them again.
  scan.files.reserve(static_cast<std::size_t>(std::min(max_files, kMaxScanMaxFiles)));
  ScanStatistics walked;
  walked.ignored_entries = loaded.second;
  // What the merge learns, in walk order: files that did not re-open as
  // regular files, and the counters before the file past the bound.
  std::uint64_t open_skips = 0;
  std::optional<ScanStatistics> cut;
  // Jobs still waiting when the pipeline is destroyed release their directories and lower this
  // count, so it has to be declared first.
  std::atomic<std::size_t> held_directories{0};
  SortKeys sort_keys;
  sort_keys.reserve(scan.files.capacity());
  ScanPipeline pipeline(
      effective_walk_threads(threads),
      [](std::size_t, ScanJob& job) { return inspect_scanned_file(job); },
      [&](ScanJob& job, ScanOutput& out) {
        if (!out.opened) {
          open_skips = saturating_add(open_skips, 1);
          return false;
        }
        // Only a file that did open gets here, so exactly `max_files` files are not a truncation.
        // With a bound of 2, the third opened file sets `cut` to the counters before it and stops
        // the pipeline, which discards what the walk counted further on.
        if (scan.files.size() >= max_files) {
          cut = job.before;
          return true;
        }
        // Entry and key are added together, so that both lists agree by index when they are
        // sorted.
        scan.files.push_back(std::move(out.entry));
        sort_keys.add(out.sort_key);
        return false;
      });
  auto top = std::make_shared<ScanDirectory>(&held_directories);
  top->fd = root.fd();
  top->relative = root.relative_path;
  top->text = relative_path_text(root.relative_path);
  const std::size_t thread_count = effective_walk_threads(threads);
  std::optional<DirectoryPrefetch> prefetch;
  // With a single thread there is no read-ahead, and the walk opens and lists each directory
  // itself.
  if (thread_count > 1) prefetch.emplace(prefetch_threads(thread_count), workspace.root);
  ScanContext ctx{workspace, max_depth, walked, pipeline, prefetch ? &*prefetch : nullptr,
                  held_directories};
  // The status is kept and not returned at once, because files submitted before a failure may
  // still reach the bound.
  const Status status = walk_scan_directory(ctx, std::move(top), std::string(), 0, loaded.first,
                                            enumerate_directory(root.fd()), {});
  // A stop before the point where the walk failed wins, as it would have
  // ended the sequential walk there.
  pipeline.finish();
  // `cut`, `open_skips` and the file list are final only after the pipeline has finished, so none
  // of them may be read earlier.
  if (!cut && !status.ok()) return status.error();
  scan.statistics = cut ? *cut : walked;
  scan.statistics.truncated = cut.has_value();
  // Kept apart from the walk's counters because a job's copy is taken before anyone knows whether
  // its file will open.
  scan.statistics.ignored_entries = saturating_add(scan.statistics.ignored_entries, open_skips);

  // Both totals come from the files kept, not from the walk, which may have seen more; a file
  // without a size adds 0.
  scan.statistics.files = scan.files.size();
  for (const WorkspaceEntry& file : scan.files) {
    scan.statistics.total_bytes =
        saturating_add(scan.statistics.total_bytes, file.size_bytes.value_or(0));
  }
  // By lowercase path, bytewise ("." before "/"); equal keys keep walk order.
  sort_keys.sort(scan.files);
  return scan;
}

namespace {
// Shared by both output forms, so that their statistics cannot drift apart.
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
  // Only the long file list is written directly; the few counters still go through a Json value.
  out += "{\"files\":";
  append_workspace_entries_json(out, scan.files);
  out += ",\"statistics\":";
  out += json_dump(statistics_json(scan.statistics));
  out += '}';
}

}  // namespace zarim
