/*
 * Runs a regular expression over the files in a workspace's scope and collects where each match
 * starts, with its line, column and preview. Worker threads read and match whole files into their
 * own result, so matching shares no mutable state with the counters. A merge step then takes the
 * results in walk order, spends the file and time budget and adds to the outcome. Pattern and
 * limits are settled before the walk starts, while the workspace's read guard is held, so a bad
 * pattern costs no file access.
 */
#include "desktop/src/search/regex_search.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/ordered_pipeline.h"
#include "desktop/src/search/regex_pattern.h"
#include "desktop/src/search/search_walk.h"
#include "desktop/src/search/text_search.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {
namespace {

// Touched only by the merge step once the walk has begun. It holds the clock by reference, so the
// caller's function must outlive the search.
struct RegexSearchState {
  std::uint64_t max_results;
  const SteadyNow& now;
  std::chrono::steady_clock::time_point started;
  std::uint64_t files_visited = 0;
  SearchOutcome outcome;
};

bool budget_spent(const RegexSearchState& state) {
  // The file count is tested first, so the clock is not read once the count has run out.
  if (state.files_visited >= kRegexMaxFilesVisited) return true;
  // The cast drops fractions: 4.9 s counts as 4 and the search goes on, 5.0 s ends it.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(state.now() - state.started);
  return elapsed >= kRegexTimeBudget;
}

// What one worker uses alone.
struct RegexWorker {
  std::unique_ptr<CompiledRegex> copy;  // made on the worker's first file
  SearchReadBuffer buffer;

  // Worker 0 matches with the compiled expression itself, the others each
  // with a copy of their own (the shared one if a copy cannot be made).
  const CompiledRegex& regex_for(std::size_t worker, const CompiledRegex& compiled) {
    if (worker == 0) return compiled;
    if (!copy) copy = compiled.copy();
    return copy ? *copy : compiled;
  }
};

// Searches one file on a worker; at most max_results matches are kept.
void regex_search_file(const CompiledRegex& regex, std::uint64_t max_results,
                       std::uint64_t max_file_bytes, SearchReadBuffer& buffer,
                       SearchedFile& searched) {
  SearchFile& file = searched.file;
  auto text = read_search_text(file, max_file_bytes, buffer);
  // The handle is let go once the text is read, so it is not kept through matching or while the
  // result waits to be merged.
  file.handle.reset();
  if (!text) return;
  searched.text = true;
  const std::string_view all = text->text;
  std::size_t line_start = 0;
  std::uint64_t line_number = 0;
  bool full = false;
  while (line_start < all.size() && !full) {
    // Lines wholly before the first possible match are only counted.
    const std::size_t possible = regex.first_possible_match(all, line_start);
    // No later line can match, so the remaining lines need no counting.
    if (possible == std::string_view::npos) return;
    const char* const base = all.data();
    const char* const stop = base + std::min(possible, all.size());
    for (const char* lf = base + line_start;
         (lf = static_cast<const char*>(
              std::memchr(lf, '\n', static_cast<std::size_t>(stop - lf)))) != nullptr;
         ++lf) {
      line_start = static_cast<std::size_t>(lf - base) + 1;
      ++line_number;
    }
    // A possible match behind the final line end, such as offset 3 in "ab\n", belongs to no line.
    if (line_start >= all.size()) return;
    const std::size_t lf = all.find('\n', line_start);
    std::string_view line = all.substr(line_start, lf - line_start);
    // The start moves on before matching, so a line that only seemed to match cannot be visited
    // twice.
    line_start = lf == std::string_view::npos ? all.size() : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_number;
    std::optional<std::string> preview;  // one per line, made at its first match
    regex.for_each_match(line, [&](std::size_t start) {
      if (!preview) preview = preview_line(trim_unicode_white_space(line));
      // The column counts characters of the untrimmed line: "é" in "café" starts at byte 3 and is
      // column 4.
      searched.matches.push_back(SearchMatch{
          file.path(), line_number, 1 + count_chars(line.substr(0, start)), *preview});
      full = searched.matches.size() >= max_results;
      return !full;
    });
  }
}

// The budget is looked at only between files, in walk order: a file once
// started is searched to its end.
bool merge_regex_file(RegexSearchState& state, SearchedFile& searched) {
  // Tested before counting: exactly 5000 files leave the outcome uncut, and the 5001st marks it
  // truncated.
  if (budget_spent(state)) {
    state.outcome.truncated = true;
    return true;
  }
  ++state.files_visited;
  return merge_searched_file(state.outcome, state.max_results, searched);
}

}  // namespace

Result<SearchOutcome> regex_search_workspace_blocking(const WorkspaceSession& workspace,
                                                      const RegexSearchWorkspaceRequest& request,
                                                      const SteadyNow& now,
                                                      std::size_t threads) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_read(workspace));
  const std::string& pattern = request.pattern;
  // The length is in characters, not bytes. The explicit size 3 keeps the leading NUL in the
  // searched set.
  if (pattern.empty() || scalar_count(pattern) > kMaxRegexPatternChars ||
      pattern.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return new_api_error("invalid_regex_pattern",
                         "Regular expression must be one bounded line of at most 256 characters.");
  }
  auto regex = CompiledRegex::compile(pattern, request.case_sensitive.value_or(false));
  if (!regex) {
    return new_api_error("invalid_regex_pattern",
                         "Regular expression is invalid or exceeds the safe complexity limit.");
  }
  const std::uint64_t max_results = effective_max_results(request.max_results);
  const std::uint64_t max_file_bytes = effective_max_file_bytes(request.max_file_bytes);
  RegexSearchState state{max_results, now, now(), 0, {}};
  const std::size_t thread_count = effective_walk_threads(threads);
  // One slot for each worker index, so workers need no lock between them.
  std::vector<RegexWorker> workers(thread_count);
  const ParallelSearchSteps steps{
      [&](std::size_t worker, SearchedFile& searched) {
        RegexWorker& own = workers[worker];
        regex_search_file(own.regex_for(worker, *regex), max_results, max_file_bytes, own.buffer,
                          searched);
      },
      [&state](SearchedFile& searched) { return merge_regex_file(state, searched); }};
  ZARIM_ASSIGN_OR_RETURN(std::uint64_t walk_skipped,
                         search_each_scope_file(workspace, request.path_prefix, steps, thread_count));
  state.outcome.files_skipped = saturating_add(state.outcome.files_skipped, walk_skipped);
  // A member of a local is not moved implicitly on return, so this spares a copy of the matches.
  return std::move(state.outcome);
}

}  // namespace zarim
