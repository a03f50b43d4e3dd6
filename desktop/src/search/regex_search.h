#pragma once
// Regular-expression search over an open workspace: the text search's scope,
// walk, decoding and results with a compiled pattern in place of the needle,
// and a budget of 5000 files and 5 seconds. Runs on a blocking worker.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop/src/lib/result.h"
#include "desktop/src/search/search_results.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::size_t kMaxRegexPatternChars = 256;
inline constexpr std::uint64_t kRegexMaxFilesVisited = 5000;
inline constexpr std::chrono::seconds kRegexTimeBudget{5};

struct RegexSearchWorkspaceRequest {
  std::string workspace_id;
  std::string pattern;
  std::optional<bool> case_sensitive;
  std::optional<std::string> path_prefix;
  std::optional<std::uint64_t> max_results;
  std::optional<std::uint64_t> max_file_bytes;
};

// The clock the budget reads; tests move it forward.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

//   "workspace_not_open", "invalid_regex_pattern" (two messages), the scope's
//   and the walk's errors. Files are searched on `threads` workers (0: the
//   usable processors); the answer, budget cut included, is the same for any
//   count: the clock is read on the calling thread, between files in walk order.
Result<SearchOutcome> regex_search_workspace_blocking(
    const WorkspaceSession& workspace, const RegexSearchWorkspaceRequest& request,
    const SteadyNow& now = std::chrono::steady_clock::now, std::size_t threads = 0);

}  // namespace zarim
