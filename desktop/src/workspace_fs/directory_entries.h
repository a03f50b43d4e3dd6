#pragma once
// Enumeration of a directory through its handle, the noise-directory list,
// the listed entry record and the re-inspection of one listed entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/workspace_fs/file_metadata.h"
#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {

// One entry of an enumerated directory: its name (bytes, never "." or "..")
// and the type the listing reported (asked of fstatat without following a
// link when the listing does not say). Callers decide after re-opening it.
struct DirectoryEntry {
  std::string name;
  ObjectKind listed_type = ObjectKind::kUnknown;
};

// Every entry of the directory, read through a fresh descriptor of "." so the
// handle's own position is never used, sorted by case_folded_name byte order
// (stable: equal keys keep the listing's order).
//   "io_error" "Unable to enumerate workspace directory handle" / "Unable to read workspace directory entry"
Result<std::vector<DirectoryEntry>> enumerate_directory(int directory_fd);

// ".git", "node_modules", "build", ... (15 names), compared ASCII-case-insensitively.
bool is_noise_directory(std::string_view name);

// The listed form of one object; written as JSON by the listing.
struct WorkspaceEntry {
  std::string path;                       // relative_path_text
  std::string name;
  std::string kind;                       // "directory" | "file"
  std::optional<std::uint64_t> size_bytes;  // files only
  std::optional<std::string> modified_at;   // RFC 3339 UTC, millis, "Z"
  bool is_symlink = false;                  // links are never listed
};

WorkspaceEntry workspace_entry_from_metadata(const RelativePath& path, std::string_view name,
                                             bool is_directory, const FileMetadata& metadata);
// The same from the path already rendered by relative_path_text and the
// name's text (invalid UTF-8 replaced), for walks that keep their
// directory's text and so need not rebuild it for every entry.
WorkspaceEntry workspace_entry_from_metadata(std::string path_text, std::string name_text,
                                             bool is_directory, const FileMetadata& metadata);

// The outcome of re-opening one listed entry: a regular file or a directory
// with its open handle and status, or skip.
struct EntryInspection {
  enum class Kind { kSkip, kRegularFile, kDirectory };
  Kind kind = Kind::kSkip;
  UniqueFd handle;
  struct stat status {};

  bool skipped() const { return kind == Kind::kSkip; }
};

// Re-opens `name` relative to the directory handle expecting the listed type
// (regular file or directory; any other type is skipped without an open).
// Never fails and never waits on a FIFO: every problem gives skip.
EntryInspection inspect_directory_entry(int directory_fd, std::string_view name,
                                        ObjectKind listed_type);

}  // namespace zarim
