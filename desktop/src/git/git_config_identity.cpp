#include "desktop/src/git/git_config_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace zarim {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool GitConfigFileIdentity::operator==(const GitConfigFileIdentity& other) const {
  return path == other.path && error == other.error && dev == other.dev && ino == other.ino && mode == other.mode &&
         size == other.size && same_time(mtime, other.mtime) && same_time(ctime, other.ctime);
}

GitConfigFileIdentity identify_config_file(const std::filesystem::path& path) {
  GitConfigFileIdentity id;
  id.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    id.error = errno;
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

std::optional<GitConfigIdentity> identify_git_config(const std::vector<std::filesystem::path>& own,
                                                     const GitIncludesOf& includes_of) {
  GitConfigIdentity identity;
  std::vector<std::filesystem::path> pending(own.rbegin(), own.rend());
  while (!pending.empty()) {
    std::filesystem::path path = std::move(pending.back());
    pending.pop_back();
    GitConfigFileIdentity file = identify_config_file(path);
    // The same file under another name ("sub/../a.inc") is the same file;
    // a missing one is known by its name.
    const bool seen = std::any_of(identity.begin(), identity.end(), [&](const GitConfigFileIdentity& known) {
      if (file.error != 0 || known.error != 0) return known.path == file.path;
      return known.dev == file.dev && known.ino == file.ino;
    });
    if (seen) continue;
    if (identity.size() == kGitMaxConfigFiles) return std::nullopt;
    identity.push_back(std::move(file));
    if (identity.back().error != 0 || !S_ISREG(identity.back().mode)) continue;
    auto includes = includes_of(path);
    if (!includes) return std::nullopt;
    // Read after its identity was taken: a file changed in between has
    // another identity at the next look, so the set is taken again.
    for (auto it = includes->rbegin(); it != includes->rend(); ++it) {
      const std::string& named = *it;
      // "~/" names the run's home, a fresh empty folder: never a file. A
      // path below git's installation prefix cannot be told here.
      if (named.empty() || named.front() == '~') continue;
      if (named.rfind("%(prefix)/", 0) == 0) return std::nullopt;
      const std::filesystem::path target(named);
      pending.push_back(target.is_absolute() ? target : path.parent_path() / target);
    }
  }
  return identity;
}

bool git_config_unchanged(const GitConfigIdentity& identity) {
  return std::all_of(identity.begin(), identity.end(), [](const GitConfigFileIdentity& known) {
    return identify_config_file(known.path) == known;
  });
}

bool GitUnreadableConfigs::unreadable(const std::string& repository) {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(repository);
  if (found == failures_.end()) return false;
  const Failure& failure = found->second;
  if (Clock::now() >= failure.recheck_at || !git_config_unchanged(failure.identity)) {
    failures_.erase(found);
    return false;
  }
  return true;
}

void GitUnreadableConfigs::remember(const std::string& repository, GitConfigIdentity identity) {
  std::lock_guard lock(mutex_);
  failures_[repository] = Failure{std::move(identity), Clock::now() + kRecheck};
}

}  // namespace zarim
