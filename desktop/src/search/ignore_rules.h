#pragma once
// Ignore rules: the ".gitignore" and ".ignore" files of the directories a walk
// passes through, read through no-follow handles, and the decision whether
// one entry is excluded by them.
//
// File format (gitignore line syntax): UTF-8 (a leading byte-order mark is
// dropped), at most 512 KiB, one pattern per line (LF, optional CR before
// it). "#" starts a comment; trailing white space is removed unless the line
// ends in "\ "; a leading "!" re-includes; a leading "/" (after "!") anchors
// the pattern to the file's directory; a trailing "/" restricts it to
// directories; "\!" and "\#" stand for the literal characters. A pattern
// without "/" matches at any depth. Within one file the last matching line
// decides; a deeper file (and ".ignore" after ".gitignore") overrides.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/search/glob_pattern.h"
#include "desktop/src/search/ignore_matcher.h"
#include "desktop/src/workspace_fs/directory_entries.h"
#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::size_t kMaxIgnoreFileBytes = 524288;

// The compiled content of one ignore file.
struct IgnoreRuleSet {
  // The holding directory's relative path ("/"-joined bytes, "" for the root);
  // candidates are matched relative to it.
  std::string base_relative;
  std::filesystem::path base_directory;  // root path joined with it
  std::filesystem::path origin;          // base_directory joined with the file name
  std::vector<IgnorePattern> patterns;
  // Compiled from `patterns`; a set whose matcher does not cover them (built
  // by hand) is matched line by line.
  IgnoreMatcher matcher;
};

// Root first, then each directory down to the current one, ".gitignore"
// before ".ignore". Copied per entered directory; the sets are shared.
using IgnoreRuleList = std::vector<std::shared_ptr<const IgnoreRuleSet>>;

// The patterns of one ignore file's bytes; nullopt when the file is unusable
// (not UTF-8 after the byte-order mark, or no line accepted although the text
// is not blank). A line whose pattern does not compile is dropped alone.
std::optional<std::vector<IgnorePattern>> parse_ignore_file(std::string_view bytes);

// Appends the rule sets of the directory's ".gitignore" and ".ignore" (each
// opened without following a link and without waiting on a FIFO) and returns
// how many of them were present but unusable (0 to 2). Never fails. Given
// the directory's listing, a name it does not hold is taken as absent
// without asking the filesystem (most directories have neither file).
std::size_t load_directory_ignore_files(IgnoreRuleList& list,
                                        const std::filesystem::path& root_path, int directory_fd,
                                        const RelativePath& relative_dir,
                                        const std::vector<DirectoryEntry>* listing = nullptr);

// The rule list of a directory: the ignore files of the root and of every
// directory on the way down to it, with the unusable count.
//   "io_error" "Unable to clone workspace root capability"
//   "io_error" "Unable to load ignore rules through a no-follow workspace handle"
Result<std::pair<IgnoreRuleList, std::size_t>> load_ignore_rules_along(
    const WorkspaceSession& workspace, const RelativePath& relative_dir);

// Whether the entry at `relative_path` ("/"-joined bytes from the workspace
// root) is excluded. Only the entry's own path is matched; directory-only
// patterns apply when `is_directory`.
bool is_ignored_by_rules(const IgnoreRuleList& list, std::string_view relative_path,
                         bool is_directory);

// "/"-joined bytes of a relative path (no replacement of invalid UTF-8).
std::string relative_path_bytes(const RelativePath& path);

}  // namespace zarim
