#include "platform/pty/pseudo_terminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zarim {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool set_window_size(int fd, PtySize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  return ::ioctl(fd, TIOCSWINSZ, &ws) == 0;
}

// "name=value" strings of this process's environment with `set` applied and
// `unset` left out.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                           const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || k == name;
    for (const auto& k : unset) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

// Session id and state of a process from /proc/<pid>/stat; nullopt when it is
// gone or unreadable.
struct ProcStat {
  char state = '?';
  pid_t session = 0;
};
std::optional<ProcStat> read_proc_stat(const char* pid_text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  // The command name may hold anything; the fields follow its last ')'.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields(std::string(text.substr(close + 1)));
  ProcStat st;
  long ppid = 0, pgrp = 0, session = 0;
  if (!(fields >> st.state >> ppid >> pgrp >> session)) return std::nullopt;
  st.session = static_cast<pid_t>(session);
  return st;
}

// Kills every live process of session `sid`; returns how many were signalled.
int kill_session_members(pid_t sid) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  int signalled = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *end != '\0' || pid <= 0) continue;
    auto st = read_proc_stat(name);
    if (!st || st->session != sid || st->state == 'Z' || st->state == 'X') continue;
    if (::kill(pid, SIGKILL) == 0) ++signalled;
  }
  ::closedir(dir);
  return signalled;
}

}  // namespace

std::size_t PtyMaster::read_some(std::span<char> buffer, const StopEvent& stop) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return 0;  // EIO: every terminal end is closed
    if (!stop.wait_ready(fd_.get(), POLLIN)) return 0;
  }
}

bool PtyMaster::write_all(std::string_view data, std::chrono::milliseconds bound) {
  const auto deadline = SteadyClock::now() + bound;
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {fd_.get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (p.revents & (POLLERR | POLLNVAL))) return false;
  }
  return true;
}

bool PtyMaster::resize(PtySize size) { return set_window_size(fd_.get(), size); }

std::optional<std::uint32_t> PtyChild::wait() {
  // Wait without reaping first, so that kill_session never signals the
  // group of a pid that was already given back to the system.
  siginfo_t info {};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  int status = 0;
  {
    std::lock_guard lock(mutex_);
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r != pid_) return std::nullopt;
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return std::nullopt;
}

void PtyChild::kill_session() {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(-pid_, SIGKILL);
  // Processes of the session may fork while they are being found; a few
  // rounds catch those (a killed process forks no more).
  for (int round = 0; round < 16; ++round) {
    if (kill_session_members(pid_) == 0) break;
  }
}

std::variant<PtyProcess, PtyFailure> spawn_on_pty(const PtyCommand& command, PtySize size) {
  // The program, directory and environment reach the kernel as C strings: a
  // NUL would cut a checked text down to another one. Callers never pass one.
  auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  bool nul = holds_nul(command.program.native());
  for (const auto& [name, value] : command.set_environment) nul = nul || holds_nul(name) || holds_nul(value);
  if (nul) return PtyFailure{PtyFailureStep::kSpawn, EINVAL};
  // The child enters the folder through the descriptor; the shell must not
  // hold it after that.
  const int folder_flags = ::fcntl(command.working_directory, F_GETFD);
  if (folder_flags < 0) return PtyFailure{PtyFailureStep::kSpawn, errno};
  if (!(folder_flags & FD_CLOEXEC)) return PtyFailure{PtyFailureStep::kSpawn, EINVAL};
  auto open_failure = [] { return PtyFailure{PtyFailureStep::kOpen, errno}; };
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return open_failure();
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return open_failure();
  char slave_name[128];
  if (::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0) return open_failure();
  if (!set_window_size(master.get(), size)) return open_failure();
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return open_failure();

  std::vector<std::string> env = child_environment(command.set_environment, command.unset_environment);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = command.program.string();
  char* argv[] = {program.data(), nullptr};

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&actions);
  // A new session without a terminal; opening the terminal end then makes it
  // the controlling one. Signals start as a fresh program expects them (this
  // process ignores SIGPIPE, and ignored signals survive exec).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawn_file_actions_addfchdir_np(&actions, command.working_directory);
  ::posix_spawn_file_actions_addopen(&actions, 0, slave_name, O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return PtyFailure{PtyFailureStep::kSpawn, spawned};

  PtyProcess process;
  process.master = std::make_shared<PtyMaster>(std::move(master));
  process.child = std::make_shared<PtyChild>(pid);
  return process;
}

std::optional<std::shared_ptr<PtyMaster>> clone_pty_master(const PtyMaster& master) {
  UniqueFd copy(::fcntl(master.fd(), F_DUPFD_CLOEXEC, 3));
  if (!copy) return std::nullopt;
  return std::make_shared<PtyMaster>(std::move(copy));
}

}  // namespace zarim
