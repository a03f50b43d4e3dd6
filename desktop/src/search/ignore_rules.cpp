/*
 * Loads ignore files into compiled rule sets and decides paths against them. The walk in
 * load_ignore_rules_along goes down from the root by descriptor; each directory can add up to two
 * sets, which load_one opens, size-checks and hands to parse_ignore_file. List order is
 * precedence: is_ignored_by_rules runs front to back and a later decision replaces an earlier one,
 * so sets must be appended root first.
 */
#include "desktop/src/search/ignore_rules.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/file_metadata.h"
#include "desktop/src/workspace_fs/read_bounded.h"

namespace zarim {
namespace {

// Load order is precedence: ".ignore" comes second, so its decisions replace those of ".gitignore"
// in the same directory.
constexpr std::string_view kIgnoreFileNames[] = {".gitignore", ".ignore"};

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
           return lower(x) == lower(y);
         });
}

// Removes trailing Unicode white space.
std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx), so a whole character is decoded and
    // cut, never part of one.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!is_unicode_white_space(utf8_next(text, p))) break;
    end = start;
  }
  return text.substr(0, end);
}

// One line of an ignore file: nullopt when the line is accepted without a
// pattern (comment, blank), a pattern when it compiles, and `false` in
// `accepted` when its pattern does not compile.
std::optional<IgnorePattern> parse_line(std::string_view line, bool& accepted) {
  accepted = true;
  if (line.starts_with("#")) return std::nullopt;
  if (!line.ends_with("\\ ")) line = trim_end_white_space(line);
  if (line.empty()) return std::nullopt;

  IgnorePattern pattern;
  bool anchored = false;
  // An escaped first character skips the "!" and "/" handling below, so "\!x" becomes the plain
  // name "!x".
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  } else {
    if (line.starts_with("!")) {
      pattern.negated = true;
      line.remove_prefix(1);
    }
    if (line.starts_with("/")) {
      anchored = true;
      line.remove_prefix(1);
    }
  }
  // Must precede the search for "/" below: "build2/" then still counts as a bare name and matches
  // at any depth. For "dir\/" the backslash left dangling goes too, giving "dir".
  if (line.ends_with("/")) {
    pattern.directory_only = true;
    line.remove_suffix(1);
    if (line.ends_with("\\")) line.remove_suffix(1);
  }
  std::string glob(line);
  if (!anchored && glob.find('/') == std::string::npos && glob != "**") {
    glob.insert(0, "**/");
  }
  if (glob.ends_with("/**")) glob += "/*";
  auto compiled = GlobPattern::compile(glob);
  if (!compiled) {
    accepted = false;
    return std::nullopt;
  }
  pattern.glob = std::move(*compiled);
  return pattern;
}

// One ignore file of a directory: its rule set, nothing when it is absent, or
// `unusable`.
std::shared_ptr<const IgnoreRuleSet> load_one(const std::filesystem::path& root_path,
                                              int directory_fd, const RelativePath& relative_dir,
                                              std::string_view name, bool& unusable) {
  unusable = false;
  // Looked at before it is opened and opened non-blocking: a FIFO or device
  // is never waited on; a link is refused like any other non-regular kind.
  KindCheckedOpen opened = open_name_expecting(directory_fd, name, ObjectKind::kRegularFile);
  if (!opened.fd) {
    // Only a plain ENOENT means absent. A wrong kind, a failed stat or any other error counts as
    // unusable, so the caller can report it.
    unusable = !(opened.error == ENOENT && !opened.kind_mismatch && !opened.stat_failed);
    return nullptr;
  }
  if (opened.status.st_size < 0 ||
      static_cast<std::uint64_t>(opened.status.st_size) > kMaxIgnoreFileBytes) {
    unusable = true;
    return nullptr;
  }
  // The limit is applied again because the file can grow after its size was taken.
  auto bytes = read_bounded(opened.fd.get(), kMaxIgnoreFileBytes);
  if (!bytes.ok()) {
    unusable = true;
    return nullptr;
  }
  auto patterns = parse_ignore_file(*bytes);
  if (!patterns) {
    unusable = true;
    return nullptr;
  }
  auto set = std::make_shared<IgnoreRuleSet>();
  set->base_relative = relative_path_bytes(relative_dir);
  set->base_directory = root_path;
  for (const std::string& component : relative_dir.components) set->base_directory /= component;
  set->origin = set->base_directory / std::string(name);
  set->patterns = std::move(*patterns);
  // Built after the patterns are in place: is_ignored_by_rules uses the matcher only if its
  // pattern count equals theirs.
  set->matcher = IgnoreMatcher(set->patterns);
  return set;
}

}  // namespace

std::string relative_path_bytes(const RelativePath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.components.size(); ++i) {
    if (i > 0) out += '/';
    out += path.components[i];
  }
  return out;
}

std::optional<std::vector<IgnorePattern>> parse_ignore_file(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  std::vector<IgnorePattern> patterns;
  // Counts comments and blank lines too: "[z-a]" alone makes the file unusable, while a comment
  // beside it yields an empty pattern list.
  std::size_t accepted_lines = 0;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with("\r")) line.remove_suffix(1);
    bool accepted = false;
    auto pattern = parse_line(line, accepted);
    if (!accepted) continue;
    ++accepted_lines;
    if (pattern) patterns.push_back(std::move(*pattern));
  }
  if (accepted_lines == 0 && !trim_unicode_white_space(bytes).empty()) return std::nullopt;
  return patterns;
}

std::size_t load_directory_ignore_files(IgnoreRuleList& list,
                                        const std::filesystem::path& root_path, int directory_fd,
                                        const RelativePath& relative_dir,
                                        const std::vector<DirectoryEntry>* listing) {
  std::size_t unusable_count = 0;
  for (std::string_view name : kIgnoreFileNames) {
    // Compared without ASCII case: on a case-folding directory the open
    // finds ".GitIgnore" under this name.
    if (listing != nullptr &&
        std::none_of(listing->begin(), listing->end(), [name](const DirectoryEntry& entry) {
          return ascii_equal_ignoring_case(entry.name, name);
        })) {
      continue;
    }
    bool unusable = false;
    auto set = load_one(root_path, directory_fd, relative_dir, name, unusable);
    // A bad file is counted and skipped; the other one is still loaded.
    if (unusable) ++unusable_count;
    if (set) list.push_back(std::move(set));
  }
  return unusable_count;
}

Result<std::pair<IgnoreRuleList, std::size_t>> load_ignore_rules_along(
    const WorkspaceSession& workspace, const RelativePath& relative_dir) {
  // Works on a duplicate, so replacing `current` during the walk leaves the workspace's own
  // descriptor open. The minimum of 3 keeps it clear of the standard streams.
  UniqueFd current(::fcntl(workspace.directory->get(), F_DUPFD_CLOEXEC, 3));
  if (!current) return io_api_error_errno("Unable to clone workspace root capability", errno);
  IgnoreRuleList list;
  RelativePath walked;
  std::size_t unusable = load_directory_ignore_files(list, workspace.root, current.get(), walked);
  for (const std::string& component : relative_dir.components) {
    // Opens one component at a time from its parent's handle, since no-follow on a longer path
    // would guard only the last component.
    NameOpen next = open_name_nofollow(current.get(), component, O_RDONLY | O_DIRECTORY);
    if (!next.fd) {
      return io_api_error_errno("Unable to load ignore rules through a no-follow workspace handle",
                                next.error);
    }
    current = std::move(next.fd);
    // Extended before loading, because `walked` becomes the base that the new sets match against.
    walked.components.push_back(component);
    unusable += load_directory_ignore_files(list, workspace.root, current.get(), walked);
  }
  return std::make_pair(std::move(list), unusable);
}

bool is_ignored_by_rules(const IgnoreRuleList& list, std::string_view relative_path,
                         bool is_directory) {
  bool ignored = false;
  for (const auto& set : list) {
    if (set->patterns.empty()) continue;
    std::string_view candidate = relative_path;
    const std::string& base = set->base_relative;
    if (!base.empty()) {
      // A set only speaks for what lies below its own directory.
      if (candidate.size() <= base.size() || candidate[base.size()] != '/' ||
          std::memcmp(candidate.data(), base.data(), base.size()) != 0) {
        continue;
      }
      candidate.remove_prefix(base.size() + 1);
    }
    if (set->matcher.pattern_count() == set->patterns.size()) {
      // An empty result means no pattern decided, so the verdict of earlier sets stands.
      if (auto decided = set->matcher.decide(candidate, is_directory)) ignored = *decided;
      continue;
    }
    // Runs backwards so the first hit is the last matching line: with "*.log" then "!keep.log",
    // "keep.log" hits the negated line and is not ignored.
    for (auto it = set->patterns.rbegin(); it != set->patterns.rend(); ++it) {
      if (it->directory_only && !is_directory) continue;
      if (it->glob.matches(candidate)) {
        ignored = !it->negated;
        break;
      }
    }
  }
  return ignored;
}

}  // namespace zarim
