/*
 * Builds a fresh index for one workspace while holding a mutex kept per root digest. Each scanned
 * file is either copied from the previous index or read and indexed anew, and both ways draw on
 * the same running budgets of documents, lines and preview characters. Running out of budget marks
 * the index truncated, whereas an oversized or unreadable file is only counted as skipped. The
 * file on disk is published before the cache is touched, so a refresh that fails earlier leaves
 * the cached copy as it was.
 */
#include "desktop/src/project_index/index_refresh.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "desktop/src/files/workspace_reads.h"
#include "desktop/src/project_index/index_format.h"
#include "desktop/src/project_index/index_store.h"
#include "desktop/src/project_index/line_indexer.h"
#include "desktop/src/search/search_results.h"
#include "desktop/src/search/workspace_listing.h"
#include "desktop/src/search/workspace_scan.h"

namespace zarim {
namespace {

ApiError inactive_workspace() {
  return new_api_error("workspace_not_open",
                       "The workspace is no longer active in this application session.");
}

// The table's mutex is held only for the lookup, so a long refresh of one root does not block
// another root. Callers with the same digest get the same mutex, and the shared_ptr keeps it alive
// while they wait.
std::shared_ptr<std::mutex> refresh_lock_of(ProjectIndexRefreshLocks& locks,
                                            const std::string& digest) {
  std::lock_guard table(locks.mutex);
  auto& slot = locks.entries[digest];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Counted in characters, not bytes, so that a reused document can be charged to the preview
// budget.
std::uint64_t preview_chars_of(const IndexedDocument& doc) {
  std::uint64_t total = 0;
  for (const IndexedLine& line : doc.lines) total += count_chars(line.preview);
  return total;
}

// Stable sort by the lower-cased path compared as bytes.
void sort_documents(std::vector<IndexedDocument>& documents) {
  // Each key is computed once, not at every comparison. Only the key is compared, so "A.ts" and
  // "a.ts" tie and keep the order they came in.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    keys.emplace_back(lowercase_sort_key(documents[i].path), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<IndexedDocument> sorted;
  sorted.reserve(documents.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(documents[i]));
  documents = std::move(sorted);
}

}  // namespace

Result<ProjectIndexStatus> refresh_project_index_blocking(
    const WorkspaceSession& session, bool force, ProjectIndexCache& cache,
    ProjectIndexRefreshLocks& locks, const std::optional<std::filesystem::path>& directory,
    const RefreshEnvironment& environment) {
  if (!workspace_is_active(session)) return inactive_workspace();
  const std::string digest = workspace_root_digest(session.info.root);
  const std::shared_ptr<std::mutex> refresh_lock = refresh_lock_of(locks, digest);
  // Declared after `refresh_lock`, so it unlocks before that pointer lets go of the mutex.
  std::lock_guard refreshing(*refresh_lock);
  // Checked again because the wait for the lock may be long and the workspace may have closed
  // meanwhile.
  if (!workspace_is_active(session)) return inactive_workspace();

  SharedProjectIndex previous;
  // Keys and pointers refer into `previous`, which must stay loaded for as long as this map is
  // used. With `force` the map stays empty and no file is reused.
  std::unordered_map<std::string_view, const IndexedDocument*> reusable;
  if (!force) {
    previous = load_project_index(cache, directory, digest);
    if (previous) {
      reusable.reserve(previous->index.documents.size());
      for (const IndexedDocument& doc : previous->index.documents) reusable.emplace(doc.path, &doc);
    }
  }

  ScanWorkspaceRequest scan_request{session.info.id, kMaxScanMaxFiles, kMaxScanMaxDepth};
  ZARIM_ASSIGN_OR_RETURN(WorkspaceScan scan, scan_workspace_body(session, scan_request));
  ZARIM_ASSIGN_OR_RETURN(SymbolExpression symbols, SymbolExpression::compile());

  ProjectIndex index;
  index.workspace_root_digest = digest;
  index.truncated = scan.statistics.truncated;
  std::uint64_t total_lines = 0;
  std::uint64_t total_chars = 0;
  index.documents.reserve(scan.files.size());

  for (const WorkspaceEntry& file : scan.files) {
    // Reached only with a file still to place, so filling a budget exactly with the last file does
    // not mark truncation. It also keeps the subtractions passed to index_text above zero.
    if (index.documents.size() >= kIndexMaxDocuments || total_lines >= kIndexMaxLines ||
        total_chars >= kIndexMaxPreviewChars) {
      index.truncated = true;
      break;
    }
    const std::uint64_t size = file.size_bytes.value_or(0);
    if (size > kIndexMaxFileBytes) {
      ++index.files_skipped;
      continue;
    }
    // Contents are not compared; equal size and time are enough, and the old hash and lines are
    // carried over.
    if (auto it = reusable.find(file.path); it != reusable.end() &&
                                             it->second->size_bytes == size &&
                                             it->second->modified_at == file.modified_at) {
      const IndexedDocument& doc = *it->second;
      const std::uint64_t lines = total_lines + doc.lines.size();
      const std::uint64_t chars_here = preview_chars_of(doc);
      // Saturates instead of wrapping, so a huge sum still fails the limit check.
      const std::uint64_t chars =
          total_chars > UINT64_MAX - chars_here ? UINT64_MAX : total_chars + chars_here;
      // A reused document goes in whole or ends the loop: with 10 lines of budget left, an
      // unchanged 12-line document stops here, while a changed file is indexed with 10 as its
      // limit.
      if (lines > kIndexMaxLines || chars > kIndexMaxPreviewChars) {
        index.truncated = true;
        break;
      }
      // Copied, not moved, because the previous index is shared and read-only here.
      index.documents.push_back(doc);
      total_lines = lines;
      total_chars = chars;
      ++index.files_reused;
      continue;
    }
    ReadWorkspaceFileRequest read_request{session.info.id, file.path, kIndexMaxFileBytes};
    auto text = read_workspace_text_file(session, read_request);
    // One failed or cut-off read costs only that file, not the refresh.
    if (!text.ok() || text->truncated) {
      ++index.files_skipped;
      continue;
    }
    IndexedText indexed =
        index_text(text->content, kIndexMaxLines - total_lines,
                   kIndexMaxPreviewChars - total_chars, symbols);
    IndexedDocument doc;
    doc.path = std::move(text->path);
    // Size and time come from the read, not the scan, so the next refresh compares against the
    // values reported with this content.
    doc.size_bytes = text->size_bytes;
    doc.modified_at = std::move(text->modified_at);
    doc.sha256 = std::move(text->sha256);
    doc.lines = std::move(indexed.lines);
    total_lines += doc.lines.size();
    total_chars += indexed.preview_chars;
    index.truncated = index.truncated || indexed.cut;
    index.documents.push_back(std::move(doc));
  }
  scan.files.clear();
  // The map goes before the index its keys point into.
  reusable.clear();
  previous.reset();

  sort_documents(index.documents);
  index.updated_at = format_index_time(environment.now());

  bool published = false;
  Status stored = persist_project_index(index, directory.value_or(std::filesystem::path()),
                                        published, *environment.ops);
  // Returns with the cache untouched only if the new file was not put in place.
  if (!stored.ok() && !published) return std::move(stored).error();
  auto entry = std::make_shared<ProjectIndexCacheEntry>(make_project_index_entry(std::move(index)));
  // Taken before `entry` is moved into the cache.
  ProjectIndexStatus status = project_index_status_of(entry->index);
  // Once the file is in place the cache follows it, even when the directory
  // flush then failed and the refresh reports that.
  insert_project_index(cache, std::move(entry));
  if (!stored.ok()) return std::move(stored).error();
  return status;
}

}  // namespace zarim
