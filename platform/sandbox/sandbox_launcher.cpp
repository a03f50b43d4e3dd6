/*
 * Decides whether the sandbox launcher can be used and builds the command line of each launch.
 * check() examines the file first and runs it only if that passes: a trial in a scratch directory,
 * whose answer the object keeps under a mutex. The trial writes its own short argument list
 * instead of calling argv(), then drains the status pipe with read_launch_report and collects the
 * process with reap_launch. A caller must close its own copy of the pipe's write end before
 * reading, because the report ends only when no copy is left open.
 */
#include "platform/sandbox/sandbox_launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "desktop/src/lib/unique_fd.h"
#include "platform/sandbox/launch_report.h"
#include "platform/sandbox/sandbox_profile.h"

extern char** environ;

namespace zarim {

namespace {

// The first number after standard input, output and error, which the probe points at /dev/null.
// The dup2 action and the --status-fd argument must both use it.
constexpr int kProbeStatusFd = 3;

// Each flag is set right after its init call succeeds, so an early return destroys only what was
// initialised.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (attr_ready) posix_spawnattr_destroy(&attr);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
};

// The probe's scratch directory: made private, removed with its one
// sub-directory when the probe ends.
struct ProbeDirectory {
  // Stays empty until the canonical path is known; until then the destructor removes nothing.
  std::string path;
  ~ProbeDirectory() {
    if (path.empty()) return;
    ::rmdir((path + "/masked").c_str());
    ::rmdir(path.c_str());
  }
};

// TMPDIR counts only when it starts with a slash: unset, empty or relative values, such as "tmp",
// give /tmp.
std::string temporary_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

// Runs the launcher once over a scratch directory with a mask and an empty
// network, asking it to apply everything and exit.
bool run_probe(const SandboxLauncher& launcher) {
  ProbeDirectory dir;
  std::string pattern = temporary_root() + "/zarim-sandbox-probe-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  // The temporary root may be reached through symbolic links, while the profile is written over
  // canonical directories.
  char* canonical = ::realpath(pattern.c_str(), nullptr);
  // dir.path is still empty here, so the destructor would leave the new directory behind; it is
  // removed by hand.
  if (canonical == nullptr) {
    ::rmdir(pattern.c_str());
    return false;
  }
  dir.path = canonical;
  ::free(canonical);
  if (::mkdir((dir.path + "/masked").c_str(), 0700) != 0) return false;
  // One directory serves as both the working and the private directory, so the profile's two
  // writable subpaths are equal.
  auto profile = command_sandbox_profile(dir.path, dir.path);
  if (!profile.ok()) return false;

  std::vector<std::string> args = {launcher.path().string(), "-p", *profile, "--mask", dir.path + "/masked",
                                   "--no-network", "--status-fd", std::to_string(kProbeStatusFd), "--probe"};
  // These pointers lead into the strings of args, which must not change or grow until posix_spawn
  // has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Both ends close on exec. The launcher keeps only the copy that dup2 makes at the status
  // descriptor, which does not inherit that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  SpawnSetup setup;
  if (posix_spawnattr_init(&setup.attr) != 0) return false;
  setup.attr_ready = true;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) return false;
  setup.actions_ready = true;
  // Ignored signals and the signal mask survive an exec, so the launcher is started with default
  // handling and nothing blocked, whatever this process has set.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Once rc is non-zero each later step is skipped, so the single check after the last one covers
  // them all.
  for (int fd = 0; rc == 0 && fd <= 2; ++fd) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), kProbeStatusFd);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, dir.path.c_str());
  if (rc != 0) return false;
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &setup.actions, &setup.attr, argv.data(), environ) != 0) return false;
  // While this process holds a write end, the read below never meets end of file and the probe
  // would hang.
  write_end.reset();
  auto report = read_launch_report(read_end.get());
  // The spawn asks for no process group. Unless the launcher makes one with its own pid,
  // reap_launch finds no such group and waits for the pid alone.
  auto status = reap_launch(pid);
  // The exit status alone decides the answer: a failed wait or a death by signal counts as not
  // applied, with or without a report.
  const bool applied = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  // The real cause goes to the log either way. A probe that applied every
  // rule but met mounts of this machine that keep a run's view from being
  // made leaves the launcher usable: each run is refused with those words.
  if (report && applied) {
    std::fprintf(stderr,
                 "zarim: the sandbox launcher applies its rules, but a confined run's view cannot be made here, so "
                 "each confined run is refused with these words: %s\n",
                 report->c_str());
  } else if (report) {
    std::fprintf(stderr, "zarim: the sandbox launcher cannot be used: %s\n", report->c_str());
  }
  return applied;
}

}  // namespace

SandboxLauncher::SandboxLauncher(std::filesystem::path path) : SandboxLauncher(std::move(path), 0) {}

SandboxLauncher::SandboxLauncher(std::filesystem::path path, uid_t expected_owner)
    : path_(std::move(path)), expected_owner_(expected_owner) {}

// A mutex cannot be copied, so the copy gets its own and takes the answer under the other's lock,
// waiting out a probe in progress. A copy made before the first probe has no answer yet and runs
// its own.
SandboxLauncher::SandboxLauncher(const SandboxLauncher& other)
    : path_(other.path_), expected_owner_(other.expected_owner_) {
  std::lock_guard lock(other.probe_mutex_);
  probe_result_ = other.probe_result_;
}

// For an executable /opt/app/bin/main this gives /opt/app/bin/zarim-sandbox-exec, with root as the
// expected owner.
std::optional<SandboxLauncher> SandboxLauncher::beside_executable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return SandboxLauncher(self.parent_path() / kFileName);
}

SandboxLauncher SandboxLauncher::for_testing(std::filesystem::path path, uid_t expected_owner) {
  return SandboxLauncher(std::move(path), expected_owner);
}

bool SandboxLauncher::file_checks_pass() const {
  // lstat describes a final link itself, so a link fails the regular-file test even when its
  // target would pass.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  if (st.st_uid != expected_owner_) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // The mode bits above only say that someone may execute the file; this asks whether the
  // effective ids of this process may.
  return ::faccessat(AT_FDCWD, path_.c_str(), X_OK, AT_EACCESS) == 0;
}

bool SandboxLauncher::probe() const {
  // The lock is held while the probe runs, so threads calling together start one launcher and
  // share its answer. A false answer is kept as well.
  std::lock_guard lock(probe_mutex_);
  if (!probe_result_) probe_result_ = run_probe(*this);
  return *probe_result_;
}

// The order matters: a file that fails its checks is never executed by the probe.
bool SandboxLauncher::check() const { return file_checks_pass() && probe(); }

std::vector<std::string> SandboxLauncher::argv(const SandboxedCommand& command, int status_fd) const {
  std::vector<std::string> out = {path_.string(), "-p", command.profile};
  for (const auto& mask : command.masks) {
    out.push_back("--mask");
    out.push_back(mask);
  }
  for (const auto& place : command.own_masks) out.insert(out.end(), {"--mask-own", place});
  for (const auto& folder : command.made) out.insert(out.end(), {"--made", folder});
  for (const auto& exposed : command.exposed) {
    // A path shown at its own name takes one value, and a path shown elsewhere takes two: /tmp/a
    // shown at /tmp/b becomes --expose-as /tmp/a /tmp/b.
    if (exposed.path == exposed.shown_at) {
      out.insert(out.end(), {"--expose", exposed.path});
    } else {
      out.insert(out.end(), {"--expose-as", exposed.path, exposed.shown_at});
    }
  }
  if (command.no_network) out.push_back("--no-network");
  if (command.in_place) out.push_back("--in-place");
  if (command.origin_broker_group) {
    out.push_back("--origin-broker");
    out.push_back(std::to_string(*command.origin_broker_group));
  }
  if (command.nested_display_tmp) out.insert(out.end(), {"--nested-display", *command.nested_display_tmp});
  for (const auto& path : command.readable) out.insert(out.end(), {"--read", path});
  for (const auto& path : command.executable) out.insert(out.end(), {"--exec", path});
  if (command.memory_limit) out.insert(out.end(), {"--memory-limit", std::to_string(*command.memory_limit)});
  for (const int fd : command.kept_fds) out.insert(out.end(), {"--keep-fd", std::to_string(fd)});
  if (command.cwd) out.insert(out.end(), {"--cwd", *command.cwd});
  out.push_back("--status-fd");
  out.push_back(std::to_string(status_fd));
  // Ends the launcher's options, so an argument of the program that looks like an option, even
  // another "--", is passed on as it stands.
  out.push_back("--");
  out.push_back(command.program);
  out.insert(out.end(), command.arguments.begin(), command.arguments.end());
  return out;
}

std::optional<int> reap_launch(pid_t pid) {
  std::optional<int> launcher_status;
  bool waited_by_pid = false;
  while (true) {
    int status = 0;
    // A negative pid waits for any child of the caller in that process group. Only the launcher's
    // status is kept; the others are reaped and their statuses dropped.
    pid_t reaped = ::waitpid(-pid, &status, 0);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped == pid) launcher_status = status;
    if (reaped > 0) continue;
    // No child left in the group. A launcher that is no longer there (its
    // caller reaped it some other way, or the group was never made) is waited
    // for by its pid alone.
    if (!launcher_status && !waited_by_pid) {
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
      }
      launcher_status = status;
      waited_by_pid = true;
      // Looks at the group once more, so that children still in it are reaped before the status is
      // returned.
      continue;
    }
    return launcher_status;
  }
}

std::optional<std::string> read_launch_report(int fd) {
  std::string report;
  std::array<char, 512> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error also gives a text, so it cannot be taken for the empty report that means the
    // program was executed.
    if (n < 0) return "reading the sandbox launcher's report: " + std::string(std::strerror(errno));
    if (n == 0) break;
    // Past the limit the bytes are read and dropped, so a long report cannot fill the pipe and
    // block its writer.
    if (report.size() < kLaunchReportMaxBytes) report.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (report.empty()) return std::nullopt;
  return describe_launch_failure(report);
}

}  // namespace zarim
