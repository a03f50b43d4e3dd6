#pragma once
// Where index files live, how a new one is published and how one is loaded
// into the cache. Publishing writes a private temporary file beside the old
// index, flushes it, renames it over the old one and flushes the directory:
// a publish that fails or is cut short keeps the previous index.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/project_index/project_index.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

using SharedProjectIndex = std::shared_ptr<const ProjectIndexCacheEntry>;

// Lowercase hex SHA-256 of the root text, nothing added.
std::string workspace_root_digest(std::string_view root_text);

// `directory`/"<digest>.json".
std::filesystem::path project_index_file_name(const std::filesystem::path& directory,
                                              std::string_view digest);

// Encodes and publishes `index` as its root's file under `directory`
// (created 0700 with its missing parents; the file is 0600).
//   "project_index_store_failed" (no parent directory), "project_index_too_large",
//   "io_error" with the context of the failed step. `published` is set once
//   the new file has replaced the old one (a failure after that is the
//   directory flush).
Status persist_project_index(const ProjectIndex& index, const std::filesystem::path& directory,
                             bool& published, FsOps& ops = system_fs_ops());

// The cached index of `digest`, else the accepted file (inserted into the
// cache), else nothing: a missing, unreadable, oversized or unusable file is
// no index. `directory` absent: only the cache answers.
SharedProjectIndex load_project_index(ProjectIndexCache& cache,
                                      const std::optional<std::filesystem::path>& directory,
                                      const std::string& digest);

// Replaces the cache entry of the index's root.
void insert_project_index(ProjectIndexCache& cache, std::shared_ptr<ProjectIndexCacheEntry> index);

}  // namespace zarim
