/*
 * Starts the launcher with posix_spawn and reports success only once its status pipe shows that
 * the program runs. The descriptors are first moved out of the way, then the attributes and file
 * actions are prepared, the child is spawned, and the parent's copies are closed before the report
 * is read. A launch that ran nothing is reaped here, while a successful one hands its pid to the
 * caller, who then has to reap it.
 */
#include "desktop/src/browser/launcher_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sandbox/sandbox_launcher.h"

namespace zarim {

namespace {

using browser_link::BrowserErrorCode;

// Sources are moved above the spawn's targets first, so that no dup2 of the
// spawn overwrites a source a later one still needs.
constexpr int kFirstSourceFd = 10;

// Owns the two spawn objects; each flag records whether its init succeeded, so that the destructor
// destroys only what was set up.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnAttributes() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Own session (so no controlling terminal) and process group, default
  // signal handling, nothing blocked; stdin and stdout on the null device,
  // stderr there too unless `error_fd` is given; the two
  // descriptors at their numbers and nothing else, not even a descriptor this
  // process itself inherited without close-on-exec; the given working
  // directory.
  bool prepare(int passed_fd, int status_fd, int error_fd, const std::string& working_directory) {
    if (!attr_ok_ || !actions_ok_) return false;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // The file actions run in the child in the order they are added. The close from descriptor 5
    // up must follow the dup2 calls, since it also closes their sources at 10 and above. The
    // signal settings take effect only through the flags; ignored signals and the blocked mask
    // would otherwise survive the exec.
    return posix_spawnattr_setsigdefault(&attr_, &all) == 0 && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSID) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           (error_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions_, error_fd, 2)
                          : posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, passed_fd, kPassedFd) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, status_fd, kLaunchStatusFd) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, kLaunchStatusFd + 1) == 0 &&
           posix_spawn_file_actions_addchdir_np(&actions_, working_directory.c_str()) == 0;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// Gives the lowest free descriptor from 10 up, or an empty result when the duplication fails. If
// the status pipe sat at 3, placing `passed` there would overwrite it before it was copied to 4.
UniqueFd above_targets(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, kFirstSourceFd)); }

// The pointers refer into the strings themselves, so `items` must stay alive and unchanged until
// the spawn is done. The closing null is what ends an argv or environment array.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void reap_child(pid_t pid) {
  int status = 0;
  // Only an interruption repeats the wait; any other error, such as no such child, ends it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

BrowserErrorCode spawn_launcher(std::vector<std::string> argv_items, std::vector<std::string> env_items,
                                UniqueFd passed, const std::string& working_directory, pid_t& out,
                                UniqueFd error_output) {
  auto argv = pointers(argv_items);
  auto envp = pointers(env_items);
  int status_fds[2];
  if (::pipe2(status_fds, O_CLOEXEC) != 0) return BrowserErrorCode::kHostIoFailed;
  UniqueFd status_read(status_fds[0]);
  UniqueFd status_write = above_targets(status_fds[1]);
  ::close(status_fds[1]);
  UniqueFd moved = above_targets(passed.get());
  passed.reset();
  UniqueFd error_moved = error_output ? above_targets(error_output.get()) : UniqueFd();
  // Told apart from no error output being given, which would otherwise look the same below and
  // quietly send the program's errors to the null device.
  const bool error_lost = error_output && !error_moved;
  error_output.reset();
  if (!status_write || !moved || error_lost) return BrowserErrorCode::kHostIoFailed;

  SpawnAttributes spawn;
  if (!spawn.prepare(moved.get(), status_write.get(), error_moved ? error_moved.get() : -1, working_directory)) {
    return BrowserErrorCode::kHostIoFailed;
  }
  pid_t pid = -1;
  // argv[0] is used as a path, without a PATH search, and failure comes back as the return value
  // rather than in errno.
  const int rc = posix_spawn(&pid, argv[0], spawn.actions(), spawn.attr(), argv.data(), envp.data());
  // A pipe reads as ended only when every write end is closed, so the parent's copy has to go
  // before the report is read.
  status_write.reset();
  moved.reset();
  error_moved.reset();
  if (rc != 0 || pid <= 0) return BrowserErrorCode::kHostIoFailed;
  if (read_launch_report(status_read.get())) {
    // Nothing ran; the launcher has exited.
    reap_child(pid);
    return BrowserErrorCode::kHostIoFailed;
  }
  out = pid;
  return BrowserErrorCode::kOk;
}

}  // namespace zarim
