#pragma once
// One level of one directory of an open workspace for the file tree: real
// directories and regular files only, at most a chosen number, directories
// first. Also the JSON form of entry lists, which the scan writes too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/workspace_fs/directory_entries.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::uint64_t kDefaultMaxListEntries = 500;
inline constexpr std::uint64_t kMaxListEntries = 5000;

struct WorkspaceListing {
  std::string directory;  // relative_path_text of the listed directory, "" for the root
  std::vector<WorkspaceEntry> entries;
  bool truncated = false;  // at least one more entry qualified
};

// Absent: 500; 0 becomes 1; at most 5000.
std::uint64_t effective_max_entries(std::optional<std::uint64_t> requested);

//   "workspace_not_open", the codes of the directory open and of the
//   enumeration.
Result<WorkspaceListing> list_workspace_files_blocking(const WorkspaceSession& workspace,
                                                       const std::optional<std::string>& directory,
                                                       std::optional<std::uint64_t> max_entries);

// {"path","name","kind","sizeBytes"?,"modifiedAt"?,"isSymlink"}: absent
// members are left out, never null.
Json workspace_entry_json(const WorkspaceEntry& entry);

// Writes `key` with the array of entries as the next member of `object`.
void serialize_workspace_entries(Json& object, std::string_view key,
                                 const std::vector<WorkspaceEntry>& entries);

// {"directory","entries","truncated"}
Json workspace_listing_json(const WorkspaceListing& listing);

// Compact JSON text, the same as json_dump of the values above but written
// straight into `out` (a scan returns up to 20000 entries).
void append_json_string(std::string& out, std::string_view text);
void append_workspace_entries_json(std::string& out, const std::vector<WorkspaceEntry>& entries);

// The sort key of names and paths: the full Unicode lowercase form (ASCII
// text lowered directly).
std::string lowercase_sort_key(std::string_view text);
// The same key appended to `out`.
void append_lowercase_sort_key(std::string& out, std::string_view text);

}  // namespace zarim
