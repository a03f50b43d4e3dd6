#include "platform/gtk_shell/testing/desktop_session.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <xcb/xcb.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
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

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";

// A new authority file whose one entry gives `cookie` for every display
// number at any address: the server loads it whatever its number turns out
// to be, and a client finds it for that number.
bool write_authority(const std::string& path, std::string& cookie) {
  Xauth entry{};
  entry.family = FamilyWild;
  entry.address = const_cast<char*>("");
  entry.number = const_cast<char*>("");
  entry.name = const_cast<char*>(kCookieName.data());
  entry.name_length = static_cast<unsigned short>(kCookieName.size());
  entry.data = cookie.data();
  entry.data_length = static_cast<unsigned short>(cookie.size());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (file == nullptr) {
    if (fd >= 0) close(fd);
    return false;
  }
  const bool written = XauWriteAuth(file, &entry) == 1;
  return (fclose(file) == 0) && written;
}

// What `xhost +SI:localuser:<name>` does, over a connection with the cookie.
bool admit_local_user(const std::string& display, std::string& cookie, uid_t uid) {
  const passwd* user = getpwuid(uid);
  if (user == nullptr) return false;
  std::string address = std::string("localuser") + '\0' + user->pw_name;
  xcb_auth_info_t auth{};
  auth.namelen = static_cast<int>(kCookieName.size());
  auth.name = const_cast<char*>(kCookieName.data());
  auth.datalen = static_cast<int>(cookie.size());
  auth.data = cookie.data();
  xcb_connection_t* connection = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
  bool added = false;
  if (xcb_connection_has_error(connection) == 0) {
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_change_hosts_checked(connection, XCB_HOST_MODE_INSERT, XCB_FAMILY_SERVER_INTERPRETED,
                                             static_cast<std::uint16_t>(address.size()),
                                             reinterpret_cast<const std::uint8_t*>(address.data())));
    added = error == nullptr;
    free(error);
  }
  xcb_disconnect(connection);
  return added;
}

}  // namespace

std::unique_ptr<DesktopSession> DesktopSession::start(int width, int height, XAccess access, uid_t local_user) {
  auto session = std::unique_ptr<DesktopSession>(new DesktopSession());
  // Private but for what a client given the names reaches: the bus's
  // socket, and the cookie of a user given it (share_authority).
  session->folder_ = std::make_unique<SuiteFolder>("desktop", "/tmp", 0711);
  if (session->folder_->path().empty()) return nullptr;
  session->authority_ = (session->folder_->path() / "authority").string();
  std::string cookie(16, '\0');
  {
    const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool read_whole = random >= 0 && read(random, cookie.data(), cookie.size()) == 16;
    if (random >= 0) close(random);
    if (!read_whole || !write_authority(session->authority_, cookie)) return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> arguments = {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                        "-nolisten", "tcp", "-noreset"};
  if (access == XAccess::kNone) {
    arguments.push_back("-ac");
  } else {
    arguments.insert(arguments.end(), {"-auth", session->authority_});
  }
  session->xvfb_ = spawn_server(arguments, fds[1]);
  close(fds[1]);
  std::string number = session->xvfb_ > 0 ? read_line(fds[0]) : "";
  close(fds[0]);
  if (number.empty()) return nullptr;
  session->display_ = ":" + number;
  if (access == XAccess::kCookieOrLocalUser && !admit_local_user(session->display_, cookie, local_user)) {
    return nullptr;
  }

  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // Its socket in the session's folder, not /tmp: one a killed daemon
  // leaves goes with the folder.
  session->bus_ = spawn_server({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--print-address=" + std::to_string(fds[1]),
                                "--address=unix:dir=" + session->folder_->path().string()},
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

bool DesktopSession::share_authority(uid_t uid) const {
  // The file alone: the folder stays this process's, as a suite folder must.
  return chown(authority_.c_str(), uid, static_cast<gid_t>(-1)) == 0;
}

void DesktopSession::keep_until_exit() {
  bus_ = -1;
  xvfb_ = -1;
  // The session object is then never destroyed, but its folder goes when
  // the process exits, after every test (and with the next sweep should the
  // process be killed).
  static std::vector<std::unique_ptr<SuiteFolder>> kept;
  kept.push_back(std::move(folder_));
}

void DesktopSession::enter() const {
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("XAUTHORITY", authority_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

}  // namespace zarim::testing
