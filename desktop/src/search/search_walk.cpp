#include "desktop/src/search/search_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/directory_prefetch.h"
#include "desktop/src/search/ignore_rules.h"
#include "desktop/src/search/ordered_pipeline.h"
#include "desktop/src/search/walk_support.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/directory_entries.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {
namespace {

// A directory whose files are in the pipeline: its handle stays open until
// the last of them has been opened.
struct DirectoryShare {
  explicit DirectoryShare(std::atomic<std::size_t>* held) : held(held) {}
  HeldCount held;
  // The handle, when read in place, or shared with the read-ahead; both
  // empty for the scope directory, which the caller holds.
  UniqueFd owned;
  std::shared_ptr<UniqueFd> shared;
  int fd = -1;
  std::string text;  // relative_path_text
};

struct FileJob {
  std::shared_ptr<const DirectoryShare> directory;
  std::string name;
  WalkTally before;  // the walk's counters before this entry
};

struct FileOutput {
  bool opened = false;  // re-opened as a regular file
  SearchedFile searched;
};

using FilePipeline = OrderedPipeline<FileJob, FileOutput>;

// Matches searched and not yet merged past which the walk merges before it
// hands over another file: the pipeline's wide window must not hold the
// matches of hundreds of files (each up to the result limit).
inline constexpr std::uint64_t kMaxBufferedMatches = 8192;

// What the walk bounds while the pipeline works; outlives the pipeline and
// the read-ahead, whose threads and held directories count in it.
struct WalkBounds {
  std::atomic<std::size_t> held_directories{0};
  std::atomic<std::uint64_t> buffered_matches{0};
};

struct WalkContext {
  const WorkspaceSession& workspace;
  WalkTally& tally;
  FilePipeline& pipeline;
  DirectoryPrefetch* prefetch;  // null on one thread
  WalkBounds& bounds;
};

using Entries = Result<std::vector<DirectoryEntry>>;

// One directory of the walk; its subdirectories are walked as they are met,
// its files handed to the pipeline in order.
Status walk_search_directory(WalkContext& ctx, std::shared_ptr<const DirectoryShare> directory,
                             const RelativePath& relative, const std::string& relative_bytes,
                             int depth, const IgnoreRuleList& rules, Entries entries,
                             std::vector<std::shared_ptr<DirectoryPrefetch::Ticket>> tickets) {
  if (!entries.ok()) {
    ++ctx.tally.ignored;  // an unreadable directory is passed over
    return ok_status();
  }
  // Read ahead of the walk, unless the read of this directory already asked.
  if (ctx.prefetch != nullptr && depth < kMaxSearchDepth && tickets.empty()) {
    tickets = ctx.prefetch->request_subdirectories(
        directory, directory->fd, relative, std::make_shared<const IgnoreRuleList>(rules),
        *entries, static_cast<std::size_t>(kMaxSearchDepth - depth - 1));
  }
  EntryPathBuilder paths(relative_bytes);
  EntrySensitivity sensitivity;
  for (std::size_t index = 0; index < entries->size(); ++index) {
    DirectoryEntry& entry = (*entries)[index];
    if (!ctx.workspace.active->load()) return workspace_not_active_error();
    if (sensitivity.is_sensitive(entry.name)) {
      ++ctx.tally.sensitive_skipped;
      continue;
    }
    const bool listed_directory = entry.listed_type == ObjectKind::kDirectory;
    if (entry.listed_type == ObjectKind::kSymlink) {
      ++ctx.tally.links_skipped;
      continue;
    }
    if (listed_directory && is_noise_directory(entry.name)) {
      ++ctx.tally.ignored;
      continue;
    }
    const std::string_view entry_bytes = paths.path_of(entry.name);
    if (is_ignored_by_rules(rules, entry_bytes, listed_directory)) {
      ++ctx.tally.ignored;
      continue;
    }
    if (entry.listed_type == ObjectKind::kRegularFile) {
      auto& buffered = ctx.bounds.buffered_matches;
      if (buffered.load(std::memory_order_relaxed) > kMaxBufferedMatches &&
          !ctx.pipeline.merge_while([&buffered] {
            return buffered.load(std::memory_order_relaxed) > kMaxBufferedMatches / 2;
          })) {
        return ok_status();
      }
      // Opened, checked and searched on a worker.
      if (!ctx.pipeline.submit(FileJob{directory, std::move(entry.name), ctx.tally})) {
        return ok_status();
      }
      continue;
    }
    std::optional<DirectoryRead> read;
    if (index < tickets.size() && tickets[index]) read.emplace(ctx.prefetch->take(tickets[index]));
    EntryInspection inspection =
        read ? std::move(read->inspection)
             : inspect_directory_entry(directory->fd, entry.name, entry.listed_type);
    if (inspection.kind != EntryInspection::Kind::kDirectory) {
      ++ctx.tally.ignored;
      continue;
    }
    ++ctx.tally.directories;
    if (depth >= kMaxSearchDepth) continue;  // counted, not entered
    const RelativePath child = relative.join(entry.name);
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
      child_entries = enumerate_directory(inspection.handle.get());
      unusable = load_directory_ignore_files(child_rules, ctx.workspace.root,
                                             inspection.handle.get(), child,
                                             child_entries.ok() ? &*child_entries : nullptr);
    }
    ctx.tally.ignored = saturating_add(ctx.tally.ignored, unusable);
    if (!make_room_for_directory(ctx.pipeline, ctx.bounds.held_directories)) return ok_status();
    auto share = std::make_shared<DirectoryShare>(&ctx.bounds.held_directories);
    if (read && read->handle) {
      share->fd = read->handle->get();
      share->shared = std::move(read->handle);
    } else {
      share->fd = inspection.handle.get();
      share->owned = std::move(inspection.handle);
    }
    share->text = directory->text.empty() ? utf8_lossy(entry.name)
                                          : directory->text + "/" + utf8_lossy(entry.name);
    ZARIM_TRY(walk_search_directory(ctx, std::move(share), child, std::string(entry_bytes),
                                    depth + 1, child_rules, std::move(child_entries),
                                    std::move(grandchildren)));
    if (ctx.pipeline.stopped()) return ok_status();
  }
  return ok_status();
}

FileOutput open_and_search(const ParallelSearchSteps& steps, std::size_t worker, FileJob& job) {
  FileOutput out;
  EntryInspection inspection =
      inspect_directory_entry(job.directory->fd, job.name, ObjectKind::kRegularFile);
  if (inspection.kind != EntryInspection::Kind::kRegularFile) return out;
  out.opened = true;
  SearchFile& file = out.searched.file;
  file.directory_text = job.directory->text;
  file.name = job.name;
  file.size = static_cast<std::uint64_t>(inspection.status.st_size);
  file.handle = std::move(inspection.handle);
  steps.search(worker, out.searched);
  return out;
}

}  // namespace

const std::string& SearchFile::path() {
  if (path_text.empty() && !name.empty()) {
    path_text.reserve(directory_text.size() + 1 + name.size());
    path_text = directory_text;
    if (!path_text.empty()) path_text += '/';
    path_text += utf8_lossy(name);
  }
  return path_text;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t WalkTally::skipped_entries() const {
  return saturating_add(saturating_add(links_skipped, sensitive_skipped), ignored);
}

Result<SearchScope> resolve_search_scope(const WorkspaceSession& workspace,
                                         const std::optional<std::string>& path_prefix) {
  SearchScope scope;
  if (!path_prefix) return scope;
  const std::string_view trimmed = trim_unicode_white_space(*path_prefix);
  if (trimmed.empty()) return scope;
  ZARIM_TRY(validate_safe_relative_path(trimmed));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget target,
                         resolve_workspace_file_target(workspace, trimmed, false));
  struct stat status {};
  if (::fstatat(target.directory.fd(), target.file_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
      0) {
    const int error = errno;
    if (error == ENOENT) {  // the directory open that follows reports it
      scope.kind = SearchScope::Kind::kDirectory;
      return scope;
    }
    return io_api_error_errno("Unable to inspect the workspace search scope", error);
  }
  switch (object_kind_of_mode(status.st_mode)) {
    case ObjectKind::kSymlink:
      return new_api_error("reparse_point_or_file_rejected",
                           "The search scope must not be a symlink or reparse point.");
    case ObjectKind::kDirectory:
      scope.kind = SearchScope::Kind::kDirectory;
      return scope;
    case ObjectKind::kRegularFile: {
      ZARIM_ASSIGN_OR_RETURN(UniqueFd handle, open_workspace_file_nofollow(target));
      struct stat opened {};
      if (::fstat(handle.get(), &opened) != 0) {
        return io_api_error_errno("Unable to inspect workspace search file handle", errno);
      }
      SearchFile file;
      file.path_text = relative_path_text(target.relative_path);
      file.size = static_cast<std::uint64_t>(opened.st_size);
      file.handle = std::move(handle);
      scope.kind = SearchScope::Kind::kFile;
      scope.file = std::move(file);
      return scope;
    }
    default:
      return new_api_error("not_a_file",
                           "The search scope is neither a regular file nor a directory.");
  }
}

Result<std::uint64_t> search_each_scope_file(const WorkspaceSession& workspace,
                                             const std::optional<std::string>& path_prefix,
                                             const ParallelSearchSteps& steps,
                                             std::size_t threads) {
  ZARIM_ASSIGN_OR_RETURN(SearchScope scope, resolve_search_scope(workspace, path_prefix));
  if (scope.kind == SearchScope::Kind::kFile) {
    SearchedFile searched;
    searched.file = std::move(*scope.file);
    steps.search(0, searched);
    steps.merge(searched);
    return std::uint64_t{0};
  }
  ZARIM_ASSIGN_OR_RETURN(AnchoredDirectory directory,
                         open_workspace_directory(workspace, path_prefix.value_or(""), false));
  ZARIM_ASSIGN_OR_RETURN(WalkTally tally,
                         walk_search_scope_parallel(workspace, directory, steps, threads));
  return tally.skipped_entries();
}

Result<WalkTally> walk_search_scope_parallel(const WorkspaceSession& workspace,
                                             const AnchoredDirectory& directory,
                                             const ParallelSearchSteps& steps,
                                             std::size_t threads) {
  if (!workspace.active->load()) return workspace_not_active_error();
  ZARIM_ASSIGN_OR_RETURN(auto loaded, load_ignore_rules_along(workspace, directory.relative_path));
  WalkTally walked;
  walked.ignored = loaded.second;
  // What the merge learns, in walk order: files that did not re-open as
  // regular files, and the counters before the file that stopped the search.
  std::uint64_t open_skips = 0;
  std::optional<WalkTally> cut;
  WalkBounds bounds;
  FilePipeline pipeline(
      effective_walk_threads(threads),
      [&steps, &bounds](std::size_t worker, FileJob& job) {
        FileOutput out = open_and_search(steps, worker, job);
        bounds.buffered_matches.fetch_add(out.searched.matches.size(), std::memory_order_relaxed);
        return out;
      },
      [&](FileJob& job, FileOutput& out) {
        bounds.buffered_matches.fetch_sub(out.searched.matches.size(), std::memory_order_relaxed);
        if (!out.opened) {
          open_skips = saturating_add(open_skips, 1);
          return false;
        }
        // The job has moved since the worker had it: the views follow it.
        out.searched.file.directory_text = job.directory->text;
        out.searched.file.name = job.name;
        if (!steps.merge(out.searched)) return false;
        cut = job.before;
        return true;
      });
  const std::size_t thread_count = effective_walk_threads(threads);
  std::optional<DirectoryPrefetch> prefetch;
  if (thread_count > 1) prefetch.emplace(prefetch_threads(thread_count), workspace.root);
  WalkContext ctx{workspace, walked, pipeline, prefetch ? &*prefetch : nullptr, bounds};
  auto scope = std::make_shared<DirectoryShare>(&ctx.bounds.held_directories);
  scope->fd = directory.fd();
  scope->text = relative_path_text(directory.relative_path);
  const Status status = walk_search_directory(ctx, std::move(scope), directory.relative_path,
                                              relative_path_bytes(directory.relative_path), 0,
                                              loaded.first, enumerate_directory(directory.fd()), {});
  // A stop before the point where the walk failed wins, as it would have
  // ended the sequential walk there.
  pipeline.finish();
  if (!cut && !status.ok()) return status.error();
  WalkTally tally = cut ? *cut : walked;
  tally.truncated = cut.has_value();
  tally.ignored = saturating_add(tally.ignored, open_skips);
  return tally;
}

Result<WalkTally> walk_search_scope(const WorkspaceSession& workspace,
                                    const AnchoredDirectory& directory,
                                    const SearchFileStep& step) {
  const ParallelSearchSteps steps{[](std::size_t, SearchedFile&) {},
                                  [&step](SearchedFile& searched) { return step(searched.file); }};
  return walk_search_scope_parallel(workspace, directory, steps, 1);
}

}  // namespace zarim
