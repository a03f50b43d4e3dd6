#include "platform/sandbox/run_init.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/src/lib/unique_fd.h"
#include "platform/sandbox/launch_report.h"

extern char** environ;

namespace zarim {

namespace {

// The signals the launcher passes on. A forwarded one carries this value, so
// that the init tells it from the same signal sent to the whole group, which
// the program has had already.
constexpr std::array kForwarded = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM, SIGALRM, SIGWINCH};
constexpr int kForwardMark = 0x7a726e69;
constexpr struct timespec kGroupPoll = {0, 25'000'000};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_result(int fd, int status) {
  write_all(fd, std::string_view(reinterpret_cast<const char*>(&status), sizeof status));
}

// A live process of the launcher's process group other than the init: from
// inside the namespace that group has no number, so its members show 0.
bool group_has_live_members() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    int pid = 0;
    std::string_view name(entry->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 1) continue;
    UniqueFd fd(::open(("/proc/" + std::string(name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[512];
    ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n <= 0) continue;
    std::string_view stat(buf, static_cast<std::size_t>(n));
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) continue;
    // ") S ppid pgrp ..."
    std::string_view rest = stat.substr(close + 1);
    if (rest.size() < 3) continue;
    const char state = rest[1];
    rest.remove_prefix(3);
    rest.remove_prefix(std::min(rest.size(), rest.find(' ') + 1));  // ppid
    if (state != 'Z' && state != 'X' && rest.starts_with("0 ")) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

[[noreturn]] void init_main(const LauncherOptions& options, const ConfinedRun& run, std::optional<int> status_fd,
                            int result_fd, const sigset_t& program_mask) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto give_up = [&](const ConfinementFailure& f) {
    write_result(result_fd, W_EXITCODE(kLaunchFailedStatus, 0));
    exit_launch_failed(status_fd, f.error_number, f.step);
  };
  if (auto failure = mount_own_proc()) give_up(*failure);
  if (auto failure = restrict_process(options, run)) give_up(*failure);
  // The program, same user and same sandbox, must not trace its init.
  ::prctl(PR_SET_DUMPABLE, 0);
  if (options.probe) {
    report_probe_view(run, status_fd);
    write_result(result_fd, 0);
    ::_exit(0);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // vfork: no copy of the init's memory to make and fault in, and the
  // program runs before the init does anything else. The child only sets the
  // program's signal mask and executes it: the init installs no signal
  // handler, so there is none to reset (what posix_spawn's child spends a
  // hundred system calls on). An exec that fails comes back in exec_error,
  // reported as the program's.
  volatile int exec_error = 0;
  volatile bool limit_failed = false;
  const pid_t program = ::vfork();
  if (program == 0) {
    ::sigprocmask(SIG_SETMASK, &program_mask, nullptr);
    // The program's own limit, not the init's.
    if (int e = limit_program_memory(options); e != 0) {
      exec_error = e;
      limit_failed = true;
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), environ);
    exec_error = errno;
    ::_exit(127);
  }
  if (program < 0) give_up({errno, "starting the program"});
  if (exec_error != 0) {
    const int error_number = exec_error;
    ::waitpid(program, nullptr, 0);
    give_up({error_number, limit_failed ? "limiting the program's memory" : ""});
  }
  if (status_fd) ::close(*status_fd);

  sigset_t waited;
  sigfillset(&waited);
  std::optional<int> program_status;
  while (true) {
    siginfo_t info{};
    const int sig = program_status ? ::sigtimedwait(&waited, &info, &kGroupPoll) : ::sigwaitinfo(&waited, &info);
    if (sig < 0 && errno == EINTR) continue;
    // Every process of the namespace is a descendant of the init, orphans
    // included: with no child left, nothing of the run is alive.
    bool namespace_empty = false;
    if (sig == SIGCHLD || sig < 0) {
      int status = 0;
      pid_t reaped;
      while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (reaped == program) program_status = status;
      }
      namespace_empty = reaped < 0 && errno == ECHILD;
    } else if (!program_status && info.si_code == SI_QUEUE && info.si_int == kForwardMark) {
      ::kill(program, sig);
    }
    if (program_status && (namespace_empty || !group_has_live_members())) break;
  }
  write_result(result_fd, *program_status);
  ::_exit(0);  // the kernel ends whatever is left in the namespace
}

// Ends this process as the program ended.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kLaunchFailedStatus);
}

}  // namespace

void report_probe_view(const ConfinedRun& run, std::optional<int> status_fd) {
  if (!run.view_failure) return;
  const std::string record = format_launch_failure(run.view_failure->error_number, run.view_failure->step);
  if (status_fd) {
    write_all(*status_fd, record);
  } else {
    write_all(2, "zarim-sandbox-exec: " + describe_launch_failure(record) + "\n");
  }
}

void exit_launch_failed(std::optional<int> status_fd, int error_number, std::string_view step) {
  std::string record = format_launch_failure(error_number, step);
  if (status_fd) {
    write_all(*status_fd, record);
  } else {
    write_all(2, "zarim-sandbox-exec: " + describe_launch_failure(record) + "\n");
  }
  ::_exit(kLaunchFailedStatus);
}

void run_in_pid_namespace(const LauncherOptions& options, ConfinedRun& run, std::optional<int> status_fd) {
  sigset_t all, program_mask;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &program_mask);
  int result_fds[2];
  if (::pipe2(result_fds, O_CLOEXEC) != 0) exit_launch_failed(status_fd, errno, "making the run's result pipe");
  UniqueFd result_read(result_fds[0]), result_write(result_fds[1]);

  // Dropped once here for both processes: the init inherits the bounding set
  // and keeps the effective capabilities it still needs for its /proc.
  if (auto failure = drop_bounding_set()) exit_launch_failed(status_fd, failure->error_number, failure->step);
  run.bounding_set_empty = true;

  int init_pidfd = -1;
  struct clone_args args {};
  args.flags = CLONE_PARENT | CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uint64_t>(&init_pidfd);
  const long init = ::syscall(SYS_clone3, &args, sizeof args);
  if (init < 0) exit_launch_failed(status_fd, errno, "starting the run's first process");
  if (init == 0) {
    result_read.reset();
    init_main(options, run, status_fd, result_write.get(), program_mask);
  }
  UniqueFd pidfd(init_pidfd);
  result_write.reset();
  if (status_fd) ::close(*status_fd);
  // Nothing of the run reaches this process; it keeps no capability either.
  (void)drop_capabilities(true);

  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int sig : kForwarded) sigaddset(&forwarded, sig);
  UniqueFd signals(::signalfd(-1, &forwarded, SFD_CLOEXEC));
  while (true) {
    struct pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (::poll(fds, signals ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      signalfd_siginfo received{};
      if (::read(signals.get(), &received, sizeof received) != static_cast<ssize_t>(sizeof received)) continue;
      siginfo_t info{};
      info.si_signo = static_cast<int>(received.ssi_signo);
      info.si_code = SI_QUEUE;
      info.si_pid = ::getpid();
      info.si_uid = ::getuid();
      info.si_int = kForwardMark;
      ::syscall(SYS_pidfd_send_signal, pidfd.get(), info.si_signo, &info, 0);
    }
  }
  // The init writes the program's status last; without it the init was killed.
  int status = 0;
  ssize_t n;
  do {
    n = ::read(result_read.get(), &status, sizeof status);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof status)) status = SIGKILL;  // a wait status: killed by SIGKILL
  end_as(status);
}

}  // namespace zarim
