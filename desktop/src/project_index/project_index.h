#pragma once
// The project index: per workspace root, the indexed text files with their
// non-empty lines trimmed to bounded previews and the symbol names found in
// them. Built by the refresh, shared read-only between the cache and every
// reader; never changed after it is built.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarim {

inline constexpr std::uint32_t kProjectIndexVersion = 1;
inline constexpr std::uint64_t kIndexMaxDocuments = 20000;
inline constexpr std::uint64_t kIndexMaxLines = 200000;
inline constexpr std::uint64_t kIndexMaxPreviewChars = 25165824;  // 0x1800000
inline constexpr std::uint64_t kIndexMaxLinePreviewChars = 480;
inline constexpr std::size_t kIndexMaxLineSymbols = 32;
inline constexpr std::uint64_t kIndexMaxFileBytes = 1000000;
inline constexpr std::uint64_t kIndexMaxStoredBytes = 67108864;  // 64 MiB, read and written

struct IndexedLine {
  std::uint64_t number = 0;  // 1-based line number in the file
  std::string preview;       // trimmed, at most 480 characters
  std::vector<std::string> symbols;
};

struct IndexedDocument {
  std::string path;  // workspace-relative, "/"-joined
  std::uint64_t size_bytes = 0;
  std::optional<std::string> modified_at;  // the scan's text form
  std::string sha256;
  std::vector<IndexedLine> lines;
};

struct ProjectIndex {
  std::uint32_t version = kProjectIndexVersion;
  std::string workspace_root_digest;
  std::string updated_at;
  std::uint64_t files_reused = 0;
  std::uint64_t files_skipped = 0;
  bool truncated = false;
  std::vector<IndexedDocument> documents;
};

// What the cache holds for one root: the index and the lower-case copy of its
// previews that case-insensitive searches scan. Immutable once built.
struct ProjectIndexCacheEntry {
  ProjectIndex index;
  // Every preview lower-cased (full Unicode mapping), each followed by "\n";
  // line i of the whole index occupies [line_start[i], line_start[i + 1] - 1).
  std::string lowered;
  std::vector<std::uint64_t> line_start;     // one per line, plus the end
  std::vector<std::uint32_t> document_line;  // first line of each document, plus the end
  std::vector<bool> line_ascii;              // the preview is ASCII (lowered byte for byte)
};

// Builds the lower-case copy of `index`'s previews beside it.
ProjectIndexCacheEntry make_project_index_entry(ProjectIndex index);

}  // namespace zarim
