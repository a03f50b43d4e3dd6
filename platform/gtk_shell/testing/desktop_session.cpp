#include "platform/gtk_shell/testing/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace zarim::testing {

namespace {

// Starts `args` with its standard streams on /dev/null, ended by SIGTERM when
// this thread's process goes away; `report_fd` is the child's end of a pipe
// on which the server writes one line (display number, bus address).
pid_t spawn_server(std::vector<std::string> args, int report_fd) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls from here on.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  fcntl(report_fd, F_SETFD, 0);  // the one descriptor the server inherits
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// One line from the pipe, without its newline; empty on time-out or end.
std::string read_line(int fd) {
  std::string line;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    char c;
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

std::unique_ptr<DesktopSession> DesktopSession::start(int width, int height) {
  auto session = std::unique_ptr<DesktopSession>(new DesktopSession());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  session->xvfb_ = spawn_server({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                 "-nolisten", "tcp", "-noreset"},
                                fds[1]);
  close(fds[1]);
  std::string number = session->xvfb_ > 0 ? read_line(fds[0]) : "";
  close(fds[0]);
  if (number.empty()) return nullptr;
  session->display_ = ":" + number;

  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  session->bus_ = spawn_server({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--print-address=" + std::to_string(fds[1])},
                               fds[1]);
  close(fds[1]);
  session->bus_address_ = session->bus_ > 0 ? read_line(fds[0]) : "";
  close(fds[0]);
  if (session->bus_address_.empty()) return nullptr;
  return session;
}

DesktopSession::~DesktopSession() {
  stop(bus_);
  stop(xvfb_);
}

void DesktopSession::keep_until_exit() {
  bus_ = -1;
  xvfb_ = -1;
}

void DesktopSession::enter() const {
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

}  // namespace zarim::testing
