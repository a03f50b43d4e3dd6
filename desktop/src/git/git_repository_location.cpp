#include "desktop/src/git/git_repository_location.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/workspace_fs/path_text.h"
#include "platform/fs/local_paths.h"
#include "platform/sandbox/run_views.h"

namespace zarim {

namespace fs = std::filesystem;

namespace {

// A `.git` file, `commondir` or `gitdir` names one path; alternates a few.
constexpr std::size_t kMaxLinkFileBytes = 4096;
constexpr std::size_t kMaxAlternatesBytes = 65536;
// The configuration of an absorbed submodule is a few lines; a larger file
// is not read for its work tree.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
// git follows alternates of alternates this deep.
constexpr int kMaxAlternateDepth = 5;

ApiError refused_location() {
  return new_api_error("git_repository_required", "The opened workspace is not a Git repository root.");
}

// Every path below is one the repository names: followed only where no mount
// can hold the application's own process (local_paths.h). A path onto a
// refused mount refuses the location.
using Found = LocalPaths::Found;

std::optional<fs::path> resolved_path(const LocalPaths& paths, const fs::path& path) {
  const Found found = paths.resolve(path);
  if (found.kind != Found::kFound) return std::nullopt;
  return found.path;
}

bool is_folder(const LocalPaths& paths, const fs::path& path) {
  const Found found = paths.resolve(path);
  return found.kind == Found::kFound && S_ISDIR(found.type);
}

// A path as git writes it in a link file: relative ones from `base`.
fs::path relative_to(const fs::path& base, std::string_view text) {
  fs::path p(text);
  return p.is_absolute() ? p : base / p;
}

// The one line of a link file (`commondir`, `gitdir`): trailing line ends
// and, as git reads these two, surrounding white space removed.
std::optional<std::string> link_file_line(const LocalPaths& paths, const fs::path& path) {
  auto text = paths.read(path, kMaxLinkFileBytes);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' ' ||
                            text->back() == '\t')) {
    text->pop_back();
  }
  if (text->empty() || text->find('\n') != std::string::npos || text->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

// What a `.git` file names, as git reads it: "gitdir: " then the path, line
// ends removed; relative to the file's folder.
std::optional<fs::path> git_file_target(const LocalPaths& paths, const fs::path& root) {
  auto text = paths.read(root / ".git", kMaxLinkFileBytes);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  constexpr std::string_view kPrefix = "gitdir: ";
  if (text->compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  const std::string_view named = std::string_view(*text).substr(kPrefix.size());
  if (named.empty() || named.find('\n') != std::string_view::npos || named.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return relative_to(root, named);
}

class Accepted {
 public:
  Accepted(const LocalPaths& paths, std::vector<fs::path> folders) : paths_(paths), folders_(std::move(folders)) {}
  bool holds(const fs::path& canonical) const {
    for (const auto& f : folders_) {
      if (path_within(canonical, f)) return true;
    }
    return false;
  }
  // An entry that exists must resolve within the accepted folders; a link
  // that resolves nowhere is refused too (git would follow it), and so is one
  // onto a refused mount.
  bool entry_inside(const fs::path& path) const {
    Found entry = paths_.look(path);
    // A writer of the repository may put the entry in place, remove it or
    // replace it between any two looks: each answer is taken from one look
    // alone, whatever the next one sees.
    for (int look = 0; look < 2; ++look) {
      if (entry.kind == Found::kRefused) return false;
      if (entry.kind != Found::kFound) return true;
      // Not a link: it is where it was found.
      if (!S_ISLNK(entry.type)) return holds(entry.path);
      const Found resolved = paths_.resolve(path);
      if (resolved.kind == Found::kFound) return holds(resolved.path);
      // A link that leads nowhere is refused (git would follow it), unless
      // a writer removed or replaced it meanwhile: looked at once more.
      if (resolved.kind != Found::kMissing || look == 1) return false;
      entry = paths_.look(path);
    }
    return false;
  }

 private:
  const LocalPaths& paths_;
  std::vector<fs::path> folders_;
};

// Every object directory the alternates of `objects` name, and theirs, as
// git follows them: each must lie within the accepted folders.
bool alternates_inside(const LocalPaths& paths, const Accepted& accepted, const fs::path& objects, int depth) {
  const fs::path file = objects / "info" / "alternates";
  const Found entry = paths.look(file);
  if (entry.kind == Found::kRefused) return false;
  if (entry.kind != Found::kFound) return true;
  if (depth > kMaxAlternateDepth) return false;
  auto text = paths.read(file, kMaxAlternatesBytes);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // A quoted entry (C-style escapes) is not unquoted here: refused.
    if (line.front() == '"' || line.find('\0') != std::string_view::npos) return false;
    const Found alternate = paths.resolve(relative_to(objects, line));
    if (alternate.kind == Found::kRefused) return false;
    if (alternate.kind != Found::kFound) continue;  // git skips an alternate that does not exist
    if (!accepted.holds(alternate.path)) return false;
    if (!alternates_inside(paths, accepted, alternate.path, depth + 1)) return false;
  }
  return true;
}

// The entries git opens by their fixed names in a git or common directory.
constexpr std::array<const char*, 22> kFixedEntries = {
    "HEAD",         "config",       "config.worktree", "index",       "commondir",    "gitdir",
    "packed-refs",  "shallow",      "objects",         "objects/info", "objects/pack", "objects/info/alternates",
    "objects/info/commit-graph", "objects/info/commit-graphs", "refs", "refs/heads", "refs/tags", "refs/remotes",
    "refs/replace", "info",         "info/grafts",     "logs"};

bool fixed_entries_inside(const Accepted& accepted, const fs::path& dir) {
  for (const char* name : kFixedEntries) {
    if (!accepted.entry_inside(dir / name)) return false;
  }
  return true;
}

// The linked worktree's administrative folder links back to this root: it is
// <common>/worktrees/<name>, and its `gitdir` names this root's `.git`.
bool links_back_as_worktree(const LocalPaths& paths, const fs::path& root, const fs::path& git_dir,
                            const fs::path& common) {
  if (git_dir.parent_path() != common / "worktrees") return false;
  auto named = link_file_line(paths, git_dir / "gitdir");
  if (!named) return false;
  auto resolved = resolved_path(paths, relative_to(git_dir, *named));
  return resolved && *resolved == root / ".git";
}

// The absorbed submodule's git directory names this root as its work tree.
bool links_back_as_submodule(const LocalPaths& paths, const fs::path& root, const fs::path& git_dir) {
  auto config = paths.read(git_dir / "config", kMaxConfigBytes);
  if (!config) return false;
  auto worktree = git_config_file_value(*config, "core", "worktree");
  if (!worktree || worktree->empty()) return false;
  auto resolved = resolved_path(paths, relative_to(git_dir, *worktree));
  return resolved && *resolved == root;
}

}  // namespace

Result<GitRepositoryLocation> locate_git_repository(const OpenedRoot& opened) {
  const fs::path& root = opened.canonical_root;
  const LocalPaths paths = LocalPaths::around(root, opened.handle);
  const fs::path dot_git = root / ".git";
  const Found entry = paths.look(dot_git);
  if (entry.kind != Found::kFound) return refused_location();
  std::optional<fs::path> git_dir;
  if (S_ISDIR(entry.type)) {
    git_dir = dot_git;
  } else if (S_ISLNK(entry.type)) {
    // A link is accepted as the folder it names, and only within the root.
    git_dir = resolved_path(paths, dot_git);
    if (!git_dir || !path_within(*git_dir, root)) return refused_location();
  } else if (S_ISREG(entry.type)) {
    auto named = git_file_target(paths, root);
    if (!named) return refused_location();
    git_dir = resolved_path(paths, *named);
  }
  if (!git_dir || !is_folder(paths, *git_dir)) return refused_location();

  fs::path common = *git_dir;
  const Found common_entry = paths.look(*git_dir / "commondir");
  if (common_entry.kind == Found::kRefused) return refused_location();
  const bool linked = common_entry.kind == Found::kFound;
  if (linked) {
    auto named = link_file_line(paths, *git_dir / "commondir");
    if (!named) return refused_location();
    auto resolved = resolved_path(paths, relative_to(*git_dir, *named));
    if (!resolved || !is_folder(paths, *resolved)) return refused_location();
    common = *resolved;
  }

  const bool inside = path_within(*git_dir, root) && path_within(common, root);
  if (!inside) {
    // Only a `.git` file links to a git directory elsewhere.
    if (!S_ISREG(entry.type)) return refused_location();
    const bool accepted = linked ? links_back_as_worktree(paths, root, *git_dir, common)
                                 : links_back_as_submodule(paths, root, *git_dir);
    if (!accepted) return refused_location();
  } else if (linked && common != *git_dir && !links_back_as_worktree(paths, root, *git_dir, common)) {
    // The root's own git directory borrows another's objects and references.
    return refused_location();
  }

  const Accepted accepted(paths, {root, *git_dir, common});
  if (!fixed_entries_inside(accepted, *git_dir) || !fixed_entries_inside(accepted, common)) return refused_location();
  if (!alternates_inside(paths, accepted, common / "objects", 1)) return refused_location();
  return GitRepositoryLocation{root, *git_dir, common, opened.handle};
}

std::vector<std::string> git_readable_paths(const GitRepositoryLocation& location) {
  std::vector<std::string> paths = {location.work_tree.string()};
  for (const fs::path& dir : {location.git_dir, location.common_dir}) {
    bool covered = false;
    for (const auto& p : paths) covered = covered || path_within(dir, fs::path(p));
    if (!covered) paths.push_back(dir.string());
  }
  return paths;
}

std::vector<std::string> linked_worktree_entries(const GitRepositoryLocation& location, std::size_t limit) {
  std::vector<std::string> out;
  const LocalPaths paths = LocalPaths::around(location.work_tree, location.held_root);
  const fs::path admin = location.common_dir / "worktrees";
  const UniqueFd held = paths.open_folder(admin);
  if (!held) return out;
  const int listing_fd = ::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return out;
  struct CloseListing {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseListing> listing(::fdopendir(listing_fd));
  if (!listing) {
    ::close(listing_fd);
    return out;
  }
  // Git lists them in the order the folder gives its names; the names seen
  // are bounded too, whatever a repository holds there.
  for (std::size_t seen = 0; out.size() < limit && seen < 4 * limit + 16; ++seen) {
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path folder = admin / name;
    auto named = link_file_line(paths, folder / "gitdir");
    if (!named) continue;
    const Found found = paths.look(relative_to(folder, *named));
    if (found.kind != Found::kFound || !(S_ISREG(found.type) || S_ISDIR(found.type))) continue;
    // One a run may never be given (a repository naming /tmp itself): git
    // there sees it missing, as before, rather than no listing at all.
    if (shared_folder_shown_by(found.path.string())) continue;
    out.push_back(found.path.string());
  }
  return out;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<std::string> git_config_file_value(std::string_view text, std::string_view section,
                                                 std::string_view key) {
  std::optional<std::string> found;
  bool in_section = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_line = [&] {
    while (i < n && text[i] != '\n') ++i;
  };
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '#' || c == ';') {
      skip_line();
    } else if (c == '[') {
      const auto close = text.find(']', i);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view header = text.substr(i + 1, close - i - 1);
      if (header.find('\n') != std::string_view::npos) return std::nullopt;
      // `[core "x"]` and `[core.x]` have a subsection: another section.
      in_section = same_name(header, section);
      i = close + 1;
    } else if (is_key_char(c)) {
      const std::size_t start = i;
      while (i < n && is_key_char(text[i])) ++i;
      const std::string_view name = text.substr(start, i - start);
      while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
      std::string value;
      if (i < n && text[i] == '=') {
        ++i;
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        bool quoted = false;
        std::string pending_space;
        while (i < n) {
          const char v = text[i];
          if (v == '\n' && !quoted) break;
          if (v == '\n' || v == '\0') return std::nullopt;  // a quote left open
          if (!quoted && (v == '#' || v == ';')) {
            skip_line();
            break;
          }
          if (!quoted && (v == ' ' || v == '\t' || v == '\r')) {
            pending_space += v;
            ++i;
            continue;
          }
          if (!value.empty()) value += pending_space;
          pending_space.clear();
          if (v == '"') {
            quoted = !quoted;
            ++i;
            continue;
          }
          if (v == '\\') {
            if (i + 1 >= n) return std::nullopt;
            const char e = text[i + 1];
            i += 2;
            switch (e) {
              case '\n': continue;
              case 'n': value += '\n'; break;
              case 't': value += '\t'; break;
              case 'b': if (!value.empty()) value.pop_back(); break;
              case '"': value += '"'; break;
              case '\\': value += '\\'; break;
              default: return std::nullopt;
            }
            continue;
          }
          value += v;
          ++i;
        }
        if (quoted) return std::nullopt;
      } else if (i < n && text[i] != '\n' && text[i] != '\r' && text[i] != '#' && text[i] != ';') {
        return std::nullopt;
      } else {
        value = "true";  // a key alone is boolean true
      }
      if (in_section && same_name(name, key)) found = std::move(value);
    } else {
      return std::nullopt;
    }
  }
  return found;
}

}  // namespace zarim
