#pragma once
// Literal text search over an open workspace: the request, its bounds, the
// per-file step and the blocking body. Runs on a blocking worker.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/files/source_text.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/search/search_results.h"
#include "desktop/src/search/search_walk.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::size_t kMaxSearchQueryChars = 512;
inline constexpr std::uint64_t kDefaultMaxResults = 200;
inline constexpr std::uint64_t kMaxMaxResults = 1000;
inline constexpr std::uint64_t kDefaultMaxFileBytes = 1048576;
inline constexpr std::uint64_t kMinMaxFileBytes = 1024;
inline constexpr std::uint64_t kMaxMaxFileBytes = 4194304;

struct SearchWorkspaceRequest {
  std::string workspace_id;
  std::string query;
  std::optional<bool> case_sensitive;
  std::optional<std::string> path_prefix;
  std::optional<std::uint64_t> max_results;
  std::optional<std::uint64_t> max_file_bytes;
};

// Absent: 200; 0 becomes 1; at most 1000.
std::uint64_t effective_max_results(std::optional<std::uint64_t> requested);
// Absent: 1 MiB; a given value is clamped into 1 KiB .. 4 MiB.
std::uint64_t effective_max_file_bytes(std::optional<std::uint64_t> requested);

//   "workspace_not_open", "empty_search_query", "search_query_too_long", the
//   scope's and the walk's errors.
//   Files are searched on `threads` workers (0: the usable processors), the
//   answer is the same for any count.
Result<SearchOutcome> search_workspace_blocking(const WorkspaceSession& workspace,
                                                const SearchWorkspaceRequest& request,
                                                std::size_t threads = 0);

// Adds one searched file to the outcome in walk order: a file that was not
// text counts as skipped; matches are taken up to max_results, where the
// search is truncated. True when it must stop.
bool merge_searched_file(SearchOutcome& outcome, std::uint64_t max_results,
                         SearchedFile& searched);

// A worker's buffers, reused from file to file.
struct SearchReadBuffer {
  std::string bytes;
  std::string decoded;  // UTF-16 files only
};

// Reads and decodes one file for a search: its text (viewing `buffer`) and
// whether it is all ASCII, or
// nullopt when the file is to be counted as skipped (over the size bound,
// unreadable, not text). One positional read sized from the file's recorded
// size reaches its end unless the file has grown.
std::optional<SourceTextView> read_search_text(SearchFile& file, std::uint64_t max_file_bytes,
                                               SearchReadBuffer& buffer);

}  // namespace zarim
