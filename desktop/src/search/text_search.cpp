#include "desktop/src/search/text_search.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "desktop/src/files/source_text.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/literal_matcher.h"
#include "desktop/src/search/ordered_pipeline.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {
namespace {

struct LiteralWorker {
  LiteralMatcher matcher;
  SearchReadBuffer buffer;
};

// Searches one file on a worker; at most max_results matches are kept, as no
// more can be used.
void search_file_literal(LiteralWorker& worker, std::uint64_t max_results,
                         std::uint64_t max_file_bytes, SearchedFile& searched) {
  SearchFile& file = searched.file;
  auto text = read_search_text(file, max_file_bytes, worker.buffer);
  file.handle.reset();
  if (!text) return;
  searched.text = true;
  worker.matcher.search(
      text->text,
      [&](const LiteralHit& hit) {
        searched.matches.push_back(SearchMatch{file.path(), hit.line, hit.column,
                                               preview_line(trim_unicode_white_space(hit.line_text))});
        return searched.matches.size() < max_results;
      },
      text->ascii);
}

}  // namespace

bool merge_searched_file(SearchOutcome& outcome, std::uint64_t max_results,
                         SearchedFile& searched) {
  if (!searched.text) {
    outcome.files_skipped = saturating_add(outcome.files_skipped, 1);
    return false;
  }
  outcome.files_scanned = saturating_add(outcome.files_scanned, 1);
  for (SearchMatch& match : searched.matches) {
    outcome.matches.push_back(std::move(match));
    if (outcome.matches.size() >= max_results) {
      outcome.truncated = true;
      return true;
    }
  }
  return false;
}

std::uint64_t effective_max_results(std::optional<std::uint64_t> requested) {
  if (!requested) return kDefaultMaxResults;
  return std::clamp<std::uint64_t>(*requested, 1, kMaxMaxResults);
}

std::uint64_t effective_max_file_bytes(std::optional<std::uint64_t> requested) {
  if (!requested) return kDefaultMaxFileBytes;
  return std::clamp<std::uint64_t>(*requested, kMinMaxFileBytes, kMaxMaxFileBytes);
}

std::optional<SourceTextView> read_search_text(SearchFile& file, std::uint64_t max_file_bytes,
                                               SearchReadBuffer& buffer) {
  if (file.size > max_file_bytes) return std::nullopt;
  // One byte past the bound tells "exactly the bound" from "more".
  const std::uint64_t limit = max_file_bytes + 1;
  std::size_t capacity = static_cast<std::size_t>(std::min(limit, file.size + 1));
  if (buffer.bytes.size() < capacity) buffer.bytes.resize(capacity);
  std::size_t have = 0;
  for (;;) {
    if (have == capacity) {
      if (have >= limit) break;
      // Longer than it was: grow geometrically, never past the bound.
      capacity = static_cast<std::size_t>(
          std::min<std::uint64_t>(limit, have + std::max<std::size_t>(have, 65536)));
      if (buffer.bytes.size() < capacity) buffer.bytes.resize(capacity);
    }
    const ssize_t n = ::pread(file.handle.get(), buffer.bytes.data() + have, capacity - have,
                              static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have == file.size && have < capacity) break;  // as long as it said: at its end
  }
  if (have > max_file_bytes) return std::nullopt;
  return decode_source_text_view(std::string_view(buffer.bytes.data(), have), buffer.decoded);
}

Result<SearchOutcome> search_workspace_blocking(const WorkspaceSession& workspace,
                                                const SearchWorkspaceRequest& request,
                                                std::size_t threads) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_read(workspace));
  const std::string_view query = trim_unicode_white_space(request.query);
  if (query.empty()) return new_api_error("empty_search_query", "Search query must not be empty.");
  if (scalar_count(query) > kMaxSearchQueryChars) {
    return new_api_error("search_query_too_long", "Search query is limited to 512 characters.");
  }
  const std::uint64_t max_results = effective_max_results(request.max_results);
  const std::uint64_t max_file_bytes = effective_max_file_bytes(request.max_file_bytes);
  const bool case_sensitive = request.case_sensitive.value_or(false);
  const std::size_t thread_count = effective_walk_threads(threads);
  std::vector<std::unique_ptr<LiteralWorker>> workers;
  for (std::size_t i = 0; i < thread_count; ++i) {
    workers.emplace_back(new LiteralWorker{LiteralMatcher(query, case_sensitive), {}});
  }
  SearchOutcome outcome;
  const ParallelSearchSteps steps{
      [&](std::size_t worker, SearchedFile& searched) {
        search_file_literal(*workers[worker], max_results, max_file_bytes, searched);
      },
      [&](SearchedFile& searched) { return merge_searched_file(outcome, max_results, searched); }};
  ZARIM_ASSIGN_OR_RETURN(std::uint64_t walk_skipped,
                         search_each_scope_file(workspace, request.path_prefix, steps, thread_count));
  outcome.files_skipped = saturating_add(outcome.files_skipped, walk_skipped);
  return outcome;
}

}  // namespace zarim
