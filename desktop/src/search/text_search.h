#pragma once
// Literal text search over an open workspace: the request, its bounds, the
// per-file step and the blocking body. Runs on a blocking worker.

#include <cstdint>
#include <optional>
#include <string>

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
Result<SearchOutcome> search_workspace_blocking(const WorkspaceSession& workspace,
                                                const SearchWorkspaceRequest& request);

// Reads and decodes one file for a search: its text, or nullopt when the file
// is to be counted as skipped (over the size bound, unreadable, not text).
std::optional<std::string> read_search_file_text(SearchFile& file, std::uint64_t max_file_bytes);

}  // namespace zarim
