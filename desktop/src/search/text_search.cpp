#include "desktop/src/search/text_search.h"

#include <algorithm>

#include "desktop/src/files/source_text.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/literal_matcher.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/read_bounded.h"

namespace zarim {
namespace {

struct LiteralSearchState {
  LiteralMatcher matcher;
  std::uint64_t max_results;
  std::uint64_t max_file_bytes;
  SearchOutcome outcome;
};

// Searches one file; true when the whole search must stop.
bool search_file_literal(LiteralSearchState& state, SearchFile& file) {
  auto text = read_search_file_text(file, state.max_file_bytes);
  file.handle.reset();
  if (!text) {
    state.outcome.files_skipped = saturating_add(state.outcome.files_skipped, 1);
    return false;
  }
  state.outcome.files_scanned = saturating_add(state.outcome.files_scanned, 1);
  state.matcher.search(*text, [&](const LiteralHit& hit) {
    state.outcome.matches.push_back(
        SearchMatch{file.path_text, hit.line, hit.column,
                    preview_line(trim_unicode_white_space(hit.line_text))});
    if (state.outcome.matches.size() >= state.max_results) {
      state.outcome.truncated = true;
      return false;
    }
    return true;
  });
  return state.outcome.truncated;
}

}  // namespace

std::uint64_t effective_max_results(std::optional<std::uint64_t> requested) {
  if (!requested) return kDefaultMaxResults;
  return std::clamp<std::uint64_t>(*requested, 1, kMaxMaxResults);
}

std::uint64_t effective_max_file_bytes(std::optional<std::uint64_t> requested) {
  if (!requested) return kDefaultMaxFileBytes;
  return std::clamp<std::uint64_t>(*requested, kMinMaxFileBytes, kMaxMaxFileBytes);
}

std::optional<std::string> read_search_file_text(SearchFile& file, std::uint64_t max_file_bytes) {
  if (file.size > max_file_bytes) return std::nullopt;
  auto bytes = read_bounded(file.handle.get(), max_file_bytes);
  if (!bytes.ok()) return std::nullopt;
  auto decoded = decode_source_text(*bytes);
  if (!decoded) return std::nullopt;
  return std::move(decoded->text);
}

Result<SearchOutcome> search_workspace_blocking(const WorkspaceSession& workspace,
                                                const SearchWorkspaceRequest& request) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(workspace));
  const std::string_view query = trim_unicode_white_space(request.query);
  if (query.empty()) return new_api_error("empty_search_query", "Search query must not be empty.");
  if (scalar_count(query) > kMaxSearchQueryChars) {
    return new_api_error("search_query_too_long", "Search query is limited to 512 characters.");
  }
  LiteralSearchState state{LiteralMatcher(query, request.case_sensitive.value_or(false)),
                           effective_max_results(request.max_results),
                           effective_max_file_bytes(request.max_file_bytes),
                           {}};
  ZARIM_ASSIGN_OR_RETURN(std::uint64_t walk_skipped,
                         search_each_scope_file(workspace, request.path_prefix,
                                                [&state](SearchFile& file) {
                                                  return search_file_literal(state, file);
                                                }));
  state.outcome.files_skipped = saturating_add(state.outcome.files_skipped, walk_skipped);
  return std::move(state.outcome);
}

}  // namespace zarim
