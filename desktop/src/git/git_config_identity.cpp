#include "desktop/src/git/git_config_identity.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "platform/fs/fs_calls.h"
#include "platform/fs/local_paths.h"

namespace zarim {

namespace fs = std::filesystem;

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The folder of `folders` that holds `path` by name.
std::optional<fs::path> holding_folder(const fs::path& path, const std::vector<fs::path>& folders) {
  if (!path.is_absolute()) return std::nullopt;
  const fs::path normal = path.lexically_normal();
  for (const fs::path& folder : folders) {
    if (path_within(normal, folder)) return folder;
  }
  return std::nullopt;
}

GitConfigFileIdentity looked_up(GitConfigFileIdentity id) {
  // The folder is one the repository names (its git or common directory, as
  // the location check accepted it): reached again only across mounts that
  // cannot hold this process.
  const UniqueFd base = LocalPaths::around(id.folder).open_folder(id.folder);
  if (!base) {
    id.error = ENOENT;
    return id;
  }
  // As written: a link on the way ("link/../x") is refused, not skipped over.
  fs::path relative = id.path.lexically_relative(id.folder);
  if (relative.empty()) relative = ".";
  const UniqueFd fd(open_beneath(base.get(), relative.c_str(), O_PATH | O_NOFOLLOW,
                                RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    const int error = errno;
    // A link on the way or another mount: git goes there, this does not.
    if (error == ELOOP || error == EXDEV) return GitConfigFileIdentity{id.path, {}, 0};
    id.error = error;
    return id;
  }
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.mode = st.st_mode;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

}  // namespace

bool GitConfigFileIdentity::operator==(const GitConfigFileIdentity& other) const {
  return path == other.path && folder == other.folder && error == other.error && dev == other.dev &&
         ino == other.ino && mode == other.mode && size == other.size && same_time(mtime, other.mtime) &&
         same_time(ctime, other.ctime);
}

GitConfigFileIdentity identify_config_file(const fs::path& path, const std::vector<fs::path>& folders) {
  GitConfigFileIdentity id;
  id.path = path;
  auto folder = holding_folder(path, folders);
  if (!folder) return id;
  id.folder = std::move(*folder);
  return looked_up(std::move(id));
}

GitConfigIdentity identify_git_config(const std::vector<fs::path>& own, const std::vector<fs::path>& folders,
                                      const GitIncludesOf& includes_of) {
  GitConfigIdentity identity;
  std::vector<fs::path> pending(own.rbegin(), own.rend());
  while (!pending.empty() && identity.size() < kGitMaxConfigFiles) {
    fs::path path = std::move(pending.back());
    pending.pop_back();
    GitConfigFileIdentity file = identify_config_file(path, folders);
    // The same file under another name ("sub/../a.inc") is the same file;
    // a missing one, or one known by its name, is known by its name.
    const bool seen = std::any_of(identity.begin(), identity.end(), [&](const GitConfigFileIdentity& known) {
      if (file.by_name() || known.by_name() || file.error != 0 || known.error != 0) return known.path == file.path;
      return known.dev == file.dev && known.ino == file.ino;
    });
    if (seen) continue;
    identity.push_back(std::move(file));
    const GitConfigFileIdentity& added = identity.back();
    if (added.by_name() || added.error != 0 || !S_ISREG(added.mode)) continue;
    // Read after its identity was taken: a file changed in between has
    // another identity at the next look, so the set is taken again. A file
    // whose includes cannot be told counts by itself.
    auto includes = includes_of(path);
    if (!includes) continue;
    for (auto it = includes->rbegin(); it != includes->rend(); ++it) {
      const std::string& named = *it;
      if (named.empty()) continue;
      // The home and git's installation prefix lie outside every workspace
      // folder: known by name.
      const fs::path target(named);
      const bool by_name = named.front() == '~' || named.rfind("%(prefix)/", 0) == 0;
      pending.push_back(by_name || target.is_absolute() ? target : path.parent_path() / target);
    }
  }
  return identity;
}

bool git_config_unchanged(const GitConfigIdentity& identity) {
  return std::all_of(identity.begin(), identity.end(), [](const GitConfigFileIdentity& known) {
    if (known.by_name()) return true;
    return looked_up(GitConfigFileIdentity{known.path, known.folder}) == known;
  });
}

bool GitUnreadableConfigs::unreadable(const std::string& workspace) {
  std::shared_ptr<const GitConfigIdentity> identity;
  {
    std::lock_guard lock(mutex_);
    auto found = failures_.find(workspace);
    if (found == failures_.end()) return false;
    if (Clock::now() >= found->second.recheck_at) {
      failures_.erase(found);
      return false;
    }
    identity = found->second.identity;
  }
  if (git_config_unchanged(*identity)) return true;
  std::lock_guard lock(mutex_);
  // Unless another command stored a newer failure meanwhile.
  if (auto found = failures_.find(workspace); found != failures_.end() && found->second.identity == identity) {
    failures_.erase(found);
  }
  return false;
}

void GitUnreadableConfigs::remember(const std::string& workspace, GitConfigIdentity identity) {
  auto stored = std::make_shared<const GitConfigIdentity>(std::move(identity));
  std::lock_guard lock(mutex_);
  failures_[workspace] = Failure{std::move(stored), Clock::now() + kRecheck};
}

}  // namespace zarim
