// zarim-sandbox-exec: applies a sandbox profile to itself, then starts the
// program. See launcher_options.h for the command line, confinement.h for the
// rules, run_init.h for a run in a PID namespace and launch_report.h for how a
// failure is reported.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/inherited_descriptors.h"
#include "platform/origin_listener/origin_broker.h"
#include "platform/sandbox/confinement.h"
#include "platform/sandbox/launcher_options.h"
#include "platform/sandbox/run_init.h"

extern char** environ;

int main(int argc, char** argv) {
  using zarim::exit_launch_failed;
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<int> status_fd = zarim::find_status_fd(args);
  // The report descriptor must not outlive a successful exec.
  if (status_fd && ::fcntl(*status_fd, F_SETFD, FD_CLOEXEC) != 0) {
    exit_launch_failed(std::nullopt, errno, "using the status descriptor");
  }
  auto options = zarim::parse_launcher_arguments(args);
  if (!options.ok()) exit_launch_failed(status_fd, EINVAL, options.error().message);
  // Whatever the caller's caller left open (a terminal's descriptors, a
  // lock, a connection to the user's display) stops at the program's exec,
  // here and in the run's init; only what the caller passes on purpose goes
  // through. The status descriptor is close-on-exec already.
  if (int e = zarim::keep_inherited_descriptors_from_programs(options->kept_fds)) {
    exit_launch_failed(status_fd, e, "keeping the inherited descriptors from the program");
  }
  for (const int fd : options->kept_fds) {
    if (options->origin_broker_group && fd == zarim::kOriginBrokerFd) {
      exit_launch_failed(status_fd, EBADF, "passing on the origin broker's descriptor");
    }
    if (::fcntl(fd, F_SETFD, 0) != 0) exit_launch_failed(status_fd, errno, "passing on descriptor " + std::to_string(fd));
  }
  // No controlling terminal for anything the run starts: a session of its
  // own, or, for a process-group leader started from a shell, the caller's
  // terminal given up. A caller that made the launcher a session leader must
  // have left its terminal behind.
  const bool session_leader = ::getsid(0) == ::getpid();
  if (session_leader || ::setsid() < 0) {
    if (!session_leader && errno != EPERM) exit_launch_failed(status_fd, errno, "leaving the caller's session");
    if (int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC); tty >= 0) {
      const int given_up = session_leader ? -1 : ::ioctl(tty, TIOCNOTTY);
      const int error_number = session_leader ? EPERM : errno;
      ::close(tty);
      if (given_up != 0) exit_launch_failed(status_fd, error_number, "leaving the caller's terminal");
    }
  }
  if (options->origin_broker_group) {
    if (auto failure = zarim::start_origin_broker(*options->origin_broker_group, status_fd)) {
      exit_launch_failed(status_fd, failure->error_number, failure->step);
    }
  }
  zarim::ConfinedRun run;
  if (auto failure = zarim::enter_confinement(*options, run)) {
    exit_launch_failed(status_fd, failure->error_number, failure->step);
  }
  if (options->pid_namespace()) zarim::run_in_pid_namespace(*options, run, status_fd);

  if (auto failure = zarim::restrict_process(*options, run)) {
    exit_launch_failed(status_fd, failure->error_number, failure->step);
  }
  if (options->probe) {
    zarim::report_probe_view(run, status_fd);
    return 0;
  }
  std::vector<char*> child_argv;
  child_argv.push_back(options->program.data());
  for (auto& a : options->arguments) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);
  if (int e = zarim::limit_program_memory(*options)) exit_launch_failed(status_fd, e, "limiting the program's memory");
  ::execve(options->program.c_str(), child_argv.data(), environ);
  exit_launch_failed(status_fd, errno, "");
}
