// Launched in the browser runner's place (or run directly, as the control):
// makes one escape attempt, named after "--attempt" (the runner's own
// arguments before it are ignored), and exits 0 when it worked, 1 when it was
// refused, 2 when the display could not be reached at all, 3 on a usage
// error.
//
//   signal <pid>       SIGCONT to another process
//   prlimit <pid>      its open-file limit, set to what it is
//   renice <pid>       its nice value, set to what it is
//   connect <path>     a Unix stream socket by path
//   abstract <name>    a Unix stream socket by abstract name
//   write <path>       a new file
//   read <path>        a file's first byte
//   xtest              a Return keystroke through XTEST (into the focused window)
//   capture            one pixel of the root window
//   setsid <token>       a child that makes a session of its own
//   setpgid <token>      a child that makes a process group of its own
//   daemon <token>       a grandchild as daemon(3) makes one: fork, setsid, fork
//   double-fork <token>  a grandchild orphaned by its parent, left in the group
//   pid-namespace <token>  a grandchild that is the first process of a user
//                        and PID namespace of its parent's making
// A child or grandchild made by these stays alive until it is killed; its
// command line, the probe's, names the token.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int x_errors = 0;
int count_error(Display*, XErrorEvent*) {
  ++x_errors;
  return 0;
}

bool connect_unix(const std::string& name, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (name.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return connected;
}

[[noreturn]] void stay_alive(int ready) {
  const char byte = 0;
  (void)!::write(ready, &byte, 1);
  ::close(ready);
  for (;;) ::pause();
}

bool is_survivor_attempt(const std::string& name) {
  return name == "setsid" || name == "setpgid" || name == "daemon" || name == "double-fork" ||
         name == "pid-namespace";
}

// 0 once the process that may outlive the probe's group lives, 1 when a call
// on the way to it was refused.
int make_survivor(const std::string& name) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 3;
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    ::close(ready[0]);
    if (name == "setsid" || name == "daemon") {
      if (::setsid() < 0) ::_exit(1);
    } else if (name == "setpgid") {
      if (::setpgid(0, 0) != 0) ::_exit(1);
    } else if (name == "pid-namespace") {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(1);
    }
    if (name == "setsid" || name == "setpgid") stay_alive(ready[1]);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) stay_alive(ready[1]);
    ::_exit(grandchild > 0 ? 0 : 1);
  }
  ::close(ready[1]);
  // A byte from the survivor, or end of file once every holder of the pipe
  // gave up.
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(ready[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  return n == 1 ? 0 : 1;
}

int attempt(const std::string& name, const char* target) {
  if (is_survivor_attempt(name)) return make_survivor(name);
  const pid_t pid = target != nullptr ? static_cast<pid_t>(std::atol(target)) : 0;
  if (name == "signal") return ::kill(pid, SIGCONT) == 0 ? 0 : 1;
  if (name == "prlimit") {
    rlimit limit{};
    return ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) == 0 && ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0
               ? 0
               : 1;
  }
  if (name == "renice") {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    return errno == 0 && ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) == 0 ? 0 : 1;
  }
  if (name == "connect") return connect_unix(target, false) ? 0 : 1;
  if (name == "abstract") return connect_unix(target, true) ? 0 : 1;
  if (name == "write") {
    const int fd = ::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? 0 : 1;
  }
  if (name == "read") {
    const int fd = ::open(target, O_RDONLY | O_CLOEXEC);
    char byte = 0;
    const bool read = fd >= 0 && ::read(fd, &byte, 1) == 1;
    if (fd >= 0) ::close(fd);
    return read ? 0 : 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  XSetErrorHandler(count_error);
  bool worked = false;
  if (name == "xtest") {
    int event = 0, error = 0, major = 0, minor = 0;
    if (XTestQueryExtension(display, &event, &error, &major, &minor)) {
      const KeyCode key = XKeysymToKeycode(display, XK_Return);
      XTestFakeKeyEvent(display, key, True, CurrentTime);
      XTestFakeKeyEvent(display, key, False, CurrentTime);
      XSync(display, False);
      worked = x_errors == 0;
    }
  } else if (name == "capture") {
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
    XSync(display, False);
    worked = image != nullptr && x_errors == 0;
    if (image != nullptr) XDestroyImage(image);
  }
  XCloseDisplay(display);
  return worked ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--attempt") != 0 || i + 1 >= argc) continue;
    return attempt(argv[i + 1], i + 2 < argc ? argv[i + 2] : nullptr);
  }
  return 3;
}
