#include "desktop/src/search/regex_search.h"

#include <memory>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/regex_pattern.h"
#include "desktop/src/search/search_walk.h"
#include "desktop/src/search/text_search.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {
namespace {

struct RegexSearchState {
  std::unique_ptr<CompiledRegex> regex;
  std::uint64_t max_results;
  std::uint64_t max_file_bytes;
  const SteadyNow& now;
  std::chrono::steady_clock::time_point started;
  std::uint64_t files_visited = 0;
  SearchOutcome outcome;
};

bool budget_spent(const RegexSearchState& state) {
  if (state.files_visited >= kRegexMaxFilesVisited) return true;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(state.now() - state.started);
  return elapsed >= kRegexTimeBudget;
}

// Searches one file; true when the whole search must stop. The budget is
// looked at only between files: a file once started is searched to its end.
bool regex_search_file(RegexSearchState& state, SearchFile& file) {
  if (budget_spent(state)) {
    state.outcome.truncated = true;
    return true;
  }
  ++state.files_visited;
  auto text = read_search_file_text(file, state.max_file_bytes);
  file.handle.reset();
  if (!text) {
    state.outcome.files_skipped = saturating_add(state.outcome.files_skipped, 1);
    return false;
  }
  state.outcome.files_scanned = saturating_add(state.outcome.files_scanned, 1);
  std::string_view rest = *text;
  std::uint64_t line_number = 0;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_number;
    std::optional<std::string> preview;  // one per line, made at its first match
    state.regex->for_each_match(line, [&](std::size_t start) {
      if (!preview) preview = preview_line(trim_unicode_white_space(line));
      state.outcome.matches.push_back(SearchMatch{
          file.path_text, line_number, 1 + count_chars(line.substr(0, start)), *preview});
      if (state.outcome.matches.size() >= state.max_results) {
        state.outcome.truncated = true;
        return false;
      }
      return true;
    });
    if (state.outcome.truncated) return true;
  }
  return false;
}

}  // namespace

Result<SearchOutcome> regex_search_workspace_blocking(const WorkspaceSession& workspace,
                                                      const RegexSearchWorkspaceRequest& request,
                                                      const SteadyNow& now) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(workspace));
  const std::string& pattern = request.pattern;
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
  RegexSearchState state{std::move(regex),
                         effective_max_results(request.max_results),
                         effective_max_file_bytes(request.max_file_bytes),
                         now,
                         now(),
                         0,
                         {}};
  ZARIM_ASSIGN_OR_RETURN(std::uint64_t walk_skipped,
                         search_each_scope_file(workspace, request.path_prefix,
                                                [&state](SearchFile& file) {
                                                  return regex_search_file(state, file);
                                                }));
  state.outcome.files_skipped = saturating_add(state.outcome.files_skipped, walk_skipped);
  return std::move(state.outcome);
}

}  // namespace zarim
