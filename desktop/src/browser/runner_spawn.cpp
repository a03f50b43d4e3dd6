#include "desktop/src/browser/runner_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <string_view>

#include "desktop/src/process/contained_process.h"
#include "native/browser_link/pipe_setup.h"
#include "platform/sandbox/sandbox_profile.h"

namespace zarim {

namespace {

using browser_link::BrowserErrorCode;

// The launcher reports a launch that ran nothing on this descriptor; the key
// pipe takes kRunnerKeyFd.
constexpr int kStatusFd = 4;
// Sources are moved above the spawn's targets first, so that no dup2 of the
// spawn overwrites a source a later one still needs.
constexpr int kFirstSourceFd = 10;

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
  // signal handling, nothing blocked; stdio on the null device; the two
  // descriptors at their numbers and nothing else, not even a descriptor this
  // process itself inherited without close-on-exec; the sandbox as the
  // working directory.
  bool prepare(int key_fd, int status_fd, const std::string& working_directory) {
    if (!attr_ok_ || !actions_ok_) return false;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    return posix_spawnattr_setsigdefault(&attr_, &all) == 0 && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSID) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, key_fd, kRunnerKeyFd) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, status_fd, kStatusFd) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, kStatusFd + 1) == 0 &&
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

UniqueFd above_targets(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, kFirstSourceFd)); }

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// The abstract Unix addresses that something listens on.
std::string abstract_listeners() {
  std::ifstream in("/proc/net/unix");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<std::string> runner_launch_masks(const std::optional<std::filesystem::path>& app_data_dir) {
  std::vector<std::string> masks = contained_run_masks(app_data_dir);
  std::erase(masks, std::string("/tmp/.X11-unix"));
  masks.emplace_back("/tmp");
  // Where the Secret Service keeps its keyring files.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    masks.push_back(std::string(data) + "/keyrings");
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    masks.push_back(std::string(home) + "/.local/share/keyrings");
  }
  return masks;
}

std::optional<std::string> local_display_socket(const std::optional<std::string>& display) {
  if (!display) return std::nullopt;
  std::string_view text = *display;
  if (text.starts_with("unix:")) text.remove_prefix(4);
  if (!text.starts_with(":")) return std::nullopt;  // another host, or over TCP
  text.remove_prefix(1);
  const std::string_view number = text.substr(0, text.find('.'));
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string path = "/tmp/.X11-unix/X" + std::string(number);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return path;
}

bool sandbox_exec_trusted(const SandboxLauncher& launcher) { return launcher.check(); }

std::optional<RunnerDisplay> runner_display_for(const std::optional<std::string>& display) {
  const auto socket = local_display_socket(display);
  if (!socket) return std::nullopt;
  const std::string listeners = abstract_listeners();
  const int number = std::stoi(socket->substr(socket->rfind('X') + 1));
  for (int shown = 1000 + number % 1000; shown < 100000; shown += 1000) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(shown);
    // Each line of /proc/net/unix ends with the socket's address.
    if (listeners.find(" @" + path + "\n") == std::string::npos) {
      return RunnerDisplay{*socket, path, ":" + std::to_string(shown), std::to_string(shown)};
    }
  }
  return std::nullopt;
}

BrowserErrorCode spawn_sandboxed_runner(const SandboxLauncher& launcher, const RunnerSpawnRequest& request,
                                        UniqueFd key_read_end, SandboxedRunner& out) {
  if (!sandbox_exec_trusted(launcher)) return BrowserErrorCode::kReleaseGateClosed;
  SandboxDirectory directory;
  if (const auto code = create_sandbox_directory(request.tmpdir, directory); code != BrowserErrorCode::kOk) {
    return code;
  }
  const auto fail = [&](BrowserErrorCode code) {
    remove_sandbox_directory(directory);
    return code;
  };
  auto profile = runner_sandbox_profile(directory.path);
  if (!profile.ok()) return fail(BrowserErrorCode::kRequestInvalid);

  SandboxedCommand command{std::move(profile).value(), request.masks, false, true, request.runner_path,
                           request.arguments, {}, std::nullopt};
  if (directory.temporary_root != "/") command.masks.push_back(directory.temporary_root);
  // The runner's own directory (the program and its signature), should a
  // mask cover it.
  if (const auto slash = request.runner_path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string runner_directory = request.runner_path.substr(0, slash);
    command.exposed.push_back({runner_directory, runner_directory});
  }
  const auto shown_display = runner_display_for(request.display);
  if (shown_display) command.exposed.push_back({shown_display->socket, shown_display->shown_at});
  if (const auto slash = request.socket_path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string directory_path = request.socket_path.substr(0, slash);
    command.exposed.push_back({directory_path, directory_path});
  }
  if (request.origin_process_group > 0) command.origin_broker_group = request.origin_process_group;
  std::vector<std::string> argv_items = launcher.argv(command, kStatusFd);
  std::optional<DisplayGrant> grant;
  std::optional<std::string> xauthority;
  std::optional<std::string> runner_display = request.display;
  if (request.display) {
    xauthority = directory.path + "/" + std::string(kDisplayAuthorityName);
    if (shown_display) runner_display = shown_display->display;
    auto granted = grant_untrusted_display(*request.display, *xauthority,
                                           shown_display ? std::optional(shown_display->number) : std::nullopt);
    if (!granted.ok()) return fail(BrowserErrorCode::kReleaseGateClosed);
    grant = std::move(granted).value();
  }
  const auto fail_granted = [&](BrowserErrorCode code) {
    if (grant) revoke_display_grant(*grant);
    return fail(code);
  };
  std::vector<std::string> env_items = runner_environment(directory.path, runner_display, xauthority);
  auto argv = pointers(argv_items);
  auto envp = pointers(env_items);

  int status_fds[2];
  if (::pipe2(status_fds, O_CLOEXEC) != 0) return fail_granted(BrowserErrorCode::kHostIoFailed);
  UniqueFd status_read(status_fds[0]);
  UniqueFd status_write = above_targets(status_fds[1]);
  ::close(status_fds[1]);
  UniqueFd key = above_targets(key_read_end.get());
  key_read_end.reset();
  if (!status_write || !key) return fail_granted(BrowserErrorCode::kHostIoFailed);

  SpawnAttributes spawn;
  if (!spawn.prepare(key.get(), status_write.get(), directory.path)) return fail_granted(BrowserErrorCode::kHostIoFailed);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], spawn.actions(), spawn.attr(), argv.data(), envp.data());
  status_write.reset();
  key.reset();
  if (rc != 0 || pid <= 0) return fail_granted(BrowserErrorCode::kHostIoFailed);
  if (read_launch_report(status_read.get())) {
    // Nothing ran; the launcher has exited.
    reap(pid);
    return fail_granted(BrowserErrorCode::kHostIoFailed);
  }
  out = SandboxedRunner{pid, false, false, std::move(directory), std::move(grant)};
  return BrowserErrorCode::kOk;
}

void kill_runner_group(SandboxedRunner& runner) {
  if (runner.killed || runner.pid <= 0) return;
  runner.killed = true;
  ::kill(-runner.pid, SIGKILL);
  if (!runner.reaped) {
    reap(runner.pid);
    runner.reaped = true;
  }
}

void remove_sandbox_directory(SandboxedRunner& runner) { remove_sandbox_directory(runner.directory); }

void kill_and_reap_runner(SandboxedRunner& runner) {
  kill_runner_group(runner);
  if (runner.display_grant) {
    revoke_display_grant(*runner.display_grant);
    runner.display_grant.reset();
  }
  remove_sandbox_directory(runner);
}

BrowserErrorCode runner_exit_status(SandboxedRunner& runner, RunnerExitState& out) {
  if (runner.reaped) {
    out = RunnerExitState::kExited;
    return BrowserErrorCode::kOk;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(runner.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return BrowserErrorCode::kHostIoFailed;
  if (r == 0) {
    out = RunnerExitState::kRunning;
    return BrowserErrorCode::kOk;
  }
  runner.reaped = true;
  out = RunnerExitState::kExited;
  return BrowserErrorCode::kOk;
}

void shutdown_pipe_socket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void shutdown_runner(RunnerLink& link) {
  shutdown_pipe_socket(link.socket.get());
  kill_and_reap_runner(link.runner);
  link.socket.reset();
  browser_link::drop_pipe_session(link.session);
}

void teardown_runner(RunnerLink& link, SecretBytes& worker_key) {
  shutdown_runner(link);
  worker_key = SecretBytes();
}

}  // namespace zarim
