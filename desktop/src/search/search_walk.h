#pragma once
// What a text or regex search covers: the scope named by the request (the
// root, a directory or one file) and the walk that hands each eligible
// regular file of a directory scope to a per-file step. Runs on a blocking
// worker under the workspace's root lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/search/search_results.h"
#include "desktop/src/workspace_fs/anchored_directory.h"

namespace zarim {

struct WorkspaceSession;

// Directories 64 levels below the scope are counted but not entered.
inline constexpr int kMaxSearchDepth = 63;

// One regular file ready to be searched; owns its read-only handle.
struct SearchFile {
  std::string path_text;  // relative_path_text of its relative path, once made
  UniqueFd handle;
  std::uint64_t size = 0;  // from fstat of the handle
  // What path() makes path_text of, while it is empty: the directory's
  // relative_path_text and the file's own name (bytes). Most files have no
  // match and never need their path written out.
  std::string_view directory_text;
  std::string_view name;

  const std::string& path();
};

struct SearchScope {
  enum class Kind { kRoot, kDirectory, kFile };
  Kind kind = Kind::kRoot;
  std::optional<SearchFile> file;  // for kFile
};

// Resolves "pathPrefix": absent or blank gives the root; otherwise a safe
// relative path whose last name, looked at without following a link, is a
// directory (or missing: the directory open then fails) or a regular file.
//   codes of the path checks and of the anchored opens,
//   "io_error" "Unable to inspect the workspace search scope",
//   "reparse_point_or_file_rejected" "The search scope must not be a symlink or reparse point.",
//   "not_a_file" "The search scope is neither a regular file nor a directory.",
//   "io_error" "Unable to inspect workspace search file handle"
Result<SearchScope> resolve_search_scope(const WorkspaceSession& workspace,
                                         const std::optional<std::string>& path_prefix);

struct WalkTally {
  std::uint64_t directories = 0;
  std::uint64_t links_skipped = 0;
  std::uint64_t sensitive_skipped = 0;
  std::uint64_t ignored = 0;
  bool truncated = false;

  // The walk's share of "filesSkipped" (saturating).
  std::uint64_t skipped_entries() const;
};

// The per-file step: searches the file and answers whether the whole search
// must stop.
using SearchFileStep = std::function<bool(SearchFile&)>;

// One file as a worker leaves it for the merge.
struct SearchedFile {
  SearchFile file;  // the handle is closed once searched, unless a step keeps it
  bool text = false;  // read and decoded
  std::vector<SearchMatch> matches;
};

// A search split for the parallel walk: `search` runs on a pool worker
// (index below the thread count) for each file, in any order and
// concurrently; `merge` runs on the calling thread in walk order and answers
// whether the whole search stops there. Files after a stop are never merged,
// and the walk's counters are those of the entries before it.
struct ParallelSearchSteps {
  std::function<void(std::size_t worker, SearchedFile&)> search;
  std::function<bool(SearchedFile&)> merge;
};

// Walks the scope directory depth-first in enumeration order, leaving out
// sensitive entries, links, noise directories, ignored entries and anything
// that is not a regular file or directory when re-opened. Files are opened
// and searched on `threads` workers (0: the usable processors; 1: none, all on
// the calling thread) and merged in walk order, so that the answer is the
// sequential walk's whatever the thread count.
//   "workspace_not_open" when the workspace is closed during the walk,
//   "io_error" of loading the ignore rules along the scope path.
Result<WalkTally> walk_search_scope_parallel(const WorkspaceSession& workspace,
                                             const AnchoredDirectory& directory,
                                             const ParallelSearchSteps& steps,
                                             std::size_t threads);

// The sequential walk: `step` gets each file, still open, in walk order.
Result<WalkTally> walk_search_scope(const WorkspaceSession& workspace,
                                    const AnchoredDirectory& directory, const SearchFileStep& step);

// Runs the steps over the one file a "pathPrefix" names, or over every file
// of the directory it names (the root when absent); returns how many entries
// the walk skipped (0 for a single file). Errors as resolve_search_scope,
// open_workspace_directory and walk_search_scope.
Result<std::uint64_t> search_each_scope_file(const WorkspaceSession& workspace,
                                             const std::optional<std::string>& path_prefix,
                                             const ParallelSearchSteps& steps,
                                             std::size_t threads);

// Saturating addition of the counters.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace zarim
