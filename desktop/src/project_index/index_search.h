#pragma once
// Text, reference and symbol search over a loaded project index: only the
// stored previews and symbols are read, never the workspace's files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/project_index/index_store.h"
#include "desktop/src/search/search_results.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

inline constexpr std::uint64_t kIndexQueryMaxChars = 256;
inline constexpr std::uint64_t kIndexDefaultResults = 100;
inline constexpr std::uint64_t kIndexMaxResults = 500;

enum class ProjectIndexQueryKind { kText, kReference, kSymbol };

struct SearchProjectIndexRequest {
  std::string workspace_id;
  std::string query;
  ProjectIndexQueryKind kind = ProjectIndexQueryKind::kText;
  bool case_sensitive = false;
  std::optional<std::string> path_prefix;
  std::optional<std::uint64_t> max_results;
};

// The 1-based character column of the first occurrence of `needle` in
// `preview`; without case sensitivity both are lower-cased first (full
// Unicode mapping) and the column counts in the lower-cased preview.
std::optional<std::uint64_t> find_text_column(std::string_view preview, std::string_view needle,
                                              bool case_sensitive);

// Whether `haystack` contains `needle`; an empty needle always.
bool text_contains(std::string_view needle, std::string_view haystack);

// The search over an index already loaded.
//   "invalid_index_query", the codes of validate_relative_path.
Result<SearchOutcome> search_loaded_index(const ProjectIndexCacheEntry& index,
                                          const SearchProjectIndexRequest& request);

//   "workspace_not_open", the codes above, "project_index_unavailable".
Result<SearchOutcome> search_project_index_blocking(
    const WorkspaceSession& session, const SearchProjectIndexRequest& request,
    ProjectIndexCache& cache, const std::optional<std::filesystem::path>& directory);

}  // namespace zarim
