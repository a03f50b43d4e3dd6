#pragma once
// What a repository's configuration is made of as files, and the process's
// memory of configurations git could not read: a command on a configuration
// that is still the one that failed answers at once instead of waiting on it
// again.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarim {

// One file as stat(2) (links followed, as git opens it) shows it, or its
// absence. Writing a file changes its change time, which no caller can set.
struct GitConfigFileIdentity {
  std::filesystem::path path;
  int error = 0;  // stat's errno; 0 when it exists
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const GitConfigFileIdentity& other) const;
};

GitConfigFileIdentity identify_config_file(const std::filesystem::path& path);

// Every file of a configuration: the repository's own, then each file named
// by an include of a file already in the set (all conditions taken as met),
// once each (one file under two names is one file).
using GitConfigIdentity = std::vector<GitConfigFileIdentity>;

// The include paths one regular file names, as written; none when they
// cannot be told (the set is then unknown).
using GitIncludesOf = std::function<std::optional<std::vector<std::string>>(const std::filesystem::path&)>;

// More files than a configuration of any real repository is made of; a set
// beyond it is not remembered.
inline constexpr std::size_t kGitMaxConfigFiles = 64;

// The set for `own` (the repository's configuration files), walking includes
// with `includes_of`; none when a file's includes cannot be told or the set
// grows past kGitMaxConfigFiles. Only regular files are read: a FIFO or a
// device is known by its identity alone.
std::optional<GitConfigIdentity> identify_git_config(const std::vector<std::filesystem::path>& own,
                                                     const GitIncludesOf& includes_of);

// Whether every file of `identity` is still as it was.
bool git_config_unchanged(const GitConfigIdentity& identity);

// The process's memory of configurations whose listing failed, by
// repository. A failure is answered again while the files are unchanged, for
// at most kRecheck: a machine far busier than the listing's bound allows can
// cut short a listing that would succeed, and a file changed within the
// granularity of its times keeps them.
class GitUnreadableConfigs {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRecheck{60};

  bool unreadable(const std::string& repository);
  void remember(const std::string& repository, GitConfigIdentity identity);

 private:
  struct Failure {
    GitConfigIdentity identity;
    Clock::time_point recheck_at;
  };
  std::mutex mutex_;
  std::map<std::string, Failure> failures_;
};

}  // namespace zarim
