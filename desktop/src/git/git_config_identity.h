#pragma once
// What a repository's configuration is made of as files, and the process's
// memory of configurations git could not read: a command on a configuration
// that is still the one that failed answers at once instead of waiting on it
// again.
//
// Nothing here touches a file outside the folders a git run of the workspace
// may read, nor follows a link or enters another mount within them: such a
// file can lie on a mount that never answers, and this runs in the
// application's own process, where nothing can bound the wait.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarim {

// One file as fstat(2) shows it (a link as the link itself), or its absence.
// Writing a file changes its change time, which no caller can set. A file
// outside the folders, or reached through a link or across a mount, is known
// by its name alone (`folder` empty): no change of it is seen.
struct GitConfigFileIdentity {
  std::filesystem::path path;
  std::filesystem::path folder;  // the folder it was looked up beneath
  int error = 0;                 // the lookup's errno; 0 when it exists
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool by_name() const { return folder.empty(); }
  bool operator==(const GitConfigFileIdentity& other) const;
};

// `path` looked up beneath the first of `folders` (canonical) that holds it
// by name, no link followed and no mount crossed.
GitConfigFileIdentity identify_config_file(const std::filesystem::path& path,
                                           const std::vector<std::filesystem::path>& folders);

// Every file of a configuration: the repository's own, then each file named
// by an include of a file already in the set (all conditions taken as met),
// once each (one file under two names is one file).
using GitConfigIdentity = std::vector<GitConfigFileIdentity>;

// The include paths one regular file names, as written; none when they
// cannot be told (the file then counts by itself alone).
using GitIncludesOf = std::function<std::optional<std::vector<std::string>>(const std::filesystem::path&)>;

// More files than a configuration of any real repository is made of; the
// walk stops there.
inline constexpr std::size_t kGitMaxConfigFiles = 64;

// The set for `own` (the repository's configuration files), walking the
// includes of each regular file looked up beneath `folders` with
// `includes_of`. An include by home ("~") or by git's installation prefix
// ("%(prefix)") counts by its name. Only regular files are read: a FIFO or a
// device is known by its identity alone.
GitConfigIdentity identify_git_config(const std::vector<std::filesystem::path>& own,
                                      const std::vector<std::filesystem::path>& folders,
                                      const GitIncludesOf& includes_of);

// Whether every file of `identity` is still as it was.
bool git_config_unchanged(const GitConfigIdentity& identity);

// The process's memory of configurations whose listing failed, by workspace
// (its root and the repository it uses): a failure in one workspace says
// nothing of another, whose runs may read other files. A failure is
// answered again while the files are unchanged, for at most kRecheck: a
// machine far busier than the listing's bound allows can cut short a listing
// that would succeed, a file changed within the granularity of its times
// keeps them, and a file known by its name may have changed.
class GitUnreadableConfigs {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRecheck{60};
  // How long the files of a configuration that failed may take to be told,
  // after the listing that failed: one short git run per regular file (a
  // FIFO takes none). A file whose includes are not told by then counts by
  // itself, and a change of a file it includes is not seen until kRecheck.
  static constexpr std::chrono::milliseconds kWalkBound{1000};

  explicit GitUnreadableConfigs(std::chrono::milliseconds walk_bound = kWalkBound) : walk_bound_(walk_bound) {}

  bool unreadable(const std::string& workspace);
  void remember(const std::string& workspace, GitConfigIdentity identity);
  std::chrono::milliseconds walk_bound() const { return walk_bound_; }

 private:
  const std::chrono::milliseconds walk_bound_;
  struct Failure {
    std::shared_ptr<const GitConfigIdentity> identity;
    Clock::time_point recheck_at;
  };
  // Held only to look up and store: the files are looked at without it.
  std::mutex mutex_;
  std::map<std::string, Failure> failures_;
};

}  // namespace zarim
