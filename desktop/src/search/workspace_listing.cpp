/*
 * Builds a one-level listing and writes entry lists as JSON. The listing opens the directory,
 * enumerates it, filters and inspects entry by entry up to the limit, and only then sorts what was
 * kept. Entry lists can be written in two ways, through a Json value or straight into a string,
 * and both have to yield the same members under the same conditions. The lowercase key that orders
 * the names here is also available to other callers.
 */
#include "desktop/src/search/workspace_listing.h"

#include <algorithm>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/literal_matcher.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/anchored_directory.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

std::uint64_t effective_max_entries(std::optional<std::uint64_t> requested) {
  if (!requested) return kDefaultMaxListEntries;
  return std::clamp<std::uint64_t>(*requested, 1, kMaxListEntries);
}

std::string lowercase_sort_key(std::string_view text) {
  std::string key;
  append_lowercase_sort_key(key, text);
  return key;
}

void append_lowercase_sort_key(std::string& out, std::string_view text) {
  // One byte outside ASCII sends the whole text through the Unicode routine, not just that
  // character; plain ASCII text takes the loop below and needs no temporary string.
  if (!is_ascii(text)) {
    out += unicode_lowercase(text);
    return;
  }
  for (const char c : text) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

Result<WorkspaceListing> list_workspace_files_blocking(const WorkspaceSession& workspace,
                                                       const std::optional<std::string>& directory,
                                                       std::optional<std::uint64_t> max_entries) {
  // The guard stays in scope until the function returns, so enumeration, inspection and sorting
  // all run under it.
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_read(workspace));
  ZARIM_ASSIGN_OR_RETURN(AnchoredDirectory opened,
                         open_workspace_directory(workspace, directory.value_or(""), false));
  const std::uint64_t limit = effective_max_entries(max_entries);
  ZARIM_ASSIGN_OR_RETURN(std::vector<DirectoryEntry> names, enumerate_directory(opened.fd()));

  WorkspaceListing listing;
  for (const DirectoryEntry& entry : names) {
    // Asked again for each entry, so a workspace closed midway ends the listing with an error
    // instead of a partial answer.
    if (!workspace.active->load()) return workspace_not_active_error();
    const RelativePath relative = opened.relative_path.join(entry.name);
    if (is_sensitive_path(relative)) continue;
    const bool is_directory = entry.listed_type == ObjectKind::kDirectory;
    if (is_directory) {
      if (is_noise_directory(entry.name)) continue;
    } else if (entry.listed_type != ObjectKind::kRegularFile) {
      continue;  // links, special files, unknown types
    }
    EntryInspection inspection =
        inspect_directory_entry(opened.fd(), entry.name, entry.listed_type);
    if (inspection.skipped()) continue;
    // Tested after every filter, so an entry that would have been left out anyway cannot set the
    // flag. With a limit of 500, a directory with exactly 500 qualifying entries is not truncated;
    // the 501st qualifying one sets the flag and ends the loop.
    if (listing.entries.size() >= limit) {
      listing.truncated = true;
      break;
    }
    listing.entries.push_back(workspace_entry_from_metadata(relative, entry.name, is_directory,
                                                            metadata_of_stat(inspection.status)));
  }

  // Directories first, then by lowercase name; the limit applied above, in
  // enumeration order, decides which entries take part.
  std::vector<std::pair<std::string, std::size_t>> keys;
  // Each key is paired with the index of its entry, so the sort moves short pairs and computes
  // each lowercase form once instead of at every comparison.
  keys.reserve(listing.entries.size());
  for (std::size_t i = 0; i < listing.entries.size(); ++i) {
    keys.emplace_back(lowercase_sort_key(listing.entries[i].name), i);
  }
  // The comparison reads the kinds through the indexes, so the entries must stay in place until
  // the sort is done. "A.txt" and "a.txt" have equal keys and keep their enumeration order,
  // because the sort is stable.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool a_dir = listing.entries[a.second].kind == "directory";
    const bool b_dir = listing.entries[b.second].kind == "directory";
    if (a_dir != b_dir) return a_dir;
    return a.first < b.first;
  });
  std::vector<WorkspaceEntry> sorted;
  sorted.reserve(keys.size());
  // Each index occurs once among the keys, so no entry is moved from twice.
  for (const auto& key : keys) sorted.push_back(std::move(listing.entries[key.second]));
  listing.entries = std::move(sorted);
  listing.directory = relative_path_text(opened.relative_path);
  return listing;
}

Json workspace_entry_json(const WorkspaceEntry& entry) {
  Json out = Json::object();
  out["path"] = entry.path;
  out["name"] = entry.name;
  out["kind"] = entry.kind;
  if (entry.size_bytes) out["sizeBytes"] = *entry.size_bytes;
  if (entry.modified_at) out["modifiedAt"] = *entry.modified_at;
  out["isSymlink"] = entry.is_symlink;
  return out;
}

void serialize_workspace_entries(Json& object, std::string_view key,
                                 const std::vector<WorkspaceEntry>& entries) {
  Json array = Json::array();
  for (const WorkspaceEntry& entry : entries) array.push_back(workspace_entry_json(entry));
  object[std::string(key)] = std::move(array);
}

// Nothing is written before the scan of the text is complete, so the escaped form never follows
// half a plain one. Bytes from 0x80 up are copied as they are, which requires the text to be valid
// UTF-8 already; the cast keeps them from comparing as negative, and so below 0x20, where char is
// signed.
void append_json_string(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      out += json_dump(Json(std::string(text)));  // escapes as every reply does
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void append_workspace_entries_json(std::string& out, const std::vector<WorkspaceEntry>& entries) {
  // Grown once: a scan's reply runs to megabytes, and each doubling copies
  // all of it into fresh pages. The fixed part of an entry is at most 128.
  std::size_t needed = out.size() + 2;
  for (const WorkspaceEntry& e : entries) needed += e.path.size() + e.name.size() + 128;
  // This is an estimate, not a limit: names that need escapes can exceed it, and the string then
  // grows as usual.
  out.reserve(needed);
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const WorkspaceEntry& e = entries[i];
    if (i > 0) out += ',';
    out += "{\"path\":";
    append_json_string(out, e.path);
    out += ",\"name\":";
    append_json_string(out, e.name);
    out += ",\"kind\":";
    append_json_string(out, e.kind);
    // Absent members are left out here just as in workspace_entry_json; a member added or made
    // optional in one place has to follow in the other.
    if (e.size_bytes) {
      out += ",\"sizeBytes\":";
      out += std::to_string(*e.size_bytes);
    }
    if (e.modified_at) {
      out += ",\"modifiedAt\":";
      append_json_string(out, *e.modified_at);
    }
    out += e.is_symlink ? ",\"isSymlink\":true}" : ",\"isSymlink\":false}";
  }
  out += ']';
}

Json workspace_listing_json(const WorkspaceListing& listing) {
  Json out = Json::object();
  out["directory"] = listing.directory;
  serialize_workspace_entries(out, "entries", listing.entries);
  out["truncated"] = listing.truncated;
  return out;
}

}  // namespace zarim
