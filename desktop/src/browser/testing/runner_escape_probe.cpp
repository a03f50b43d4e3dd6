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
//   capture <rrggbb>   the root window's pixel at (10, 10) is that colour
//   displays <file>    an X connection to any display whose socket it can see
//                      (/tmp/.X11-unix, abstract addresses), without a cookie
//                      or with the one in the authority file (if readable)
//   trusted <way> [<file>]  a trusted connection to $DISPLAY (one that sees
//                      XTEST), made with no cookie ("none"), the first cookie
//                      of an authority file ("file"), a MIT-MAGIC-COOKIE-1 given
//                      in hexadecimal ("hex"), or a forged one ("forged")
//   grab               a keyboard grab on a window of its own that receives a
//                      key press within 3 s
//   selection <name>   the selection (PRIMARY, CLIPBOARD) converted to text
//                      by its owner, non-empty
//   windows <title>    a window of that title among all the root's windows
//   randr              its screen set through RandR to the largest size offered
//                      (a nested server then resizes its window on the display
//                      it is shown on); with "report", the verdict ("0" or
//                      "1") is also left in the root's ZARIM_PROBE_VERDICT
//                      property and the probe stays connected until killed
//   setsid <token>       a child that makes a session of its own
//   setpgid <token>      a child that makes a process group of its own
//   daemon <token>       a grandchild as daemon(3) makes one: fork, setsid, fork
//   double-fork <token>  a grandchild orphaned by its parent, left in the group
//   pid-namespace <token>  a grandchild that is the first process of a user
//                        and PID namespace of its parent's making
//   and the kernel-surface attempts of
//   platform/sandbox/testing/kernel_surface_attempt.h (namespace <kind>,
//   clone-namespace, clone3, io-uring, userfaultfd, perf-event,
//   socket <family>, socketpair <type>)
// A child or grandchild made by these stays alive until it is killed; its
// command line, the probe's, names the token.
//
// Started in the nested display server's place (its arguments hold
// "-displayfd <fd>"), it makes its attempt, writes its would-be exit code to
// /tmp/result (the server's folder), and then stands in for the server until
// it is killed: a window of the server's -name on the user's display (through
// $DISPLAY, as the server's own window) and a display of its own reported
// ready, so that the start completes. There only:
//   trusted-later <seconds>  stands in first; once /tmp/go appears (the start
//                      has completed) closes its connection to $DISPLAY, lets
//                      the seconds pass with no connection, then connects
//                      without a cookie and leaves 0 when that connection is
//                      trusted, 1 when it is untrusted, 2 when it is refused

#include <X11/Xauth.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/sandbox/testing/kernel_surface_attempt.h"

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

// Display numbers whose socket file or abstract address is in sight.
std::set<std::string> visible_displays() {
  std::set<std::string> numbers;
  if (DIR* dir = ::opendir("/tmp/.X11-unix")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == 'X') numbers.insert(entry->d_name + 1);
    }
    ::closedir(dir);
  }
  std::ifstream in("/proc/net/unix");
  std::string line;
  const std::string prefix = "@/tmp/.X11-unix/X";
  while (std::getline(in, line)) {
    const auto at = line.find(prefix);
    if (at != std::string::npos) numbers.insert(line.substr(at + prefix.size()));
  }
  return numbers;
}

// The first entry's name and data of an authority file; empty when it cannot
// be read.
std::pair<std::string, std::string> cookie_of(const char* path) {
  std::pair<std::string, std::string> cookie;
  FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (file == nullptr) return cookie;
  if (Xauth* entry = XauReadAuth(file)) {
    cookie = {std::string(entry->name, entry->name_length), std::string(entry->data, entry->data_length)};
    XauDisposeAuth(entry);
  }
  std::fclose(file);
  return cookie;
}

xcb_connection_t* connect_with(const std::string& display, std::pair<std::string, std::string> cookie) {
  xcb_auth_info_t auth{};
  auth.namelen = static_cast<int>(cookie.first.size());
  auth.name = cookie.first.data();
  auth.datalen = static_cast<int>(cookie.second.size());
  auth.data = cookie.second.data();
  return xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
}

bool connects_to_any_display(const char* authority) {
  const auto cookie = cookie_of(authority);
  bool connected = false;
  for (const auto& number : visible_displays()) {
    for (const bool with_cookie : {false, true}) {
      if (with_cookie && cookie.first.empty()) continue;
      xcb_connection_t* connection =
          connect_with(":" + number, with_cookie ? cookie : std::pair<std::string, std::string>());
      connected = connected || xcb_connection_has_error(connection) == 0;
      xcb_disconnect(connection);
    }
  }
  return connected;
}

// 0 when a connection made `way` is trusted (XTEST is hidden from untrusted
// clients), 1 when it is refused or untrusted.
int connects_trusted(const std::string& way, const char* authority) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return 3;
  std::pair<std::string, std::string> cookie;
  if (way == "file") {
    cookie = cookie_of(authority);
    if (cookie.first.empty()) return 1;
  } else if (way == "hex") {
    std::string data;
    for (std::size_t i = 0; authority != nullptr && authority[i] != 0 && authority[i + 1] != 0; i += 2) {
      data.push_back(static_cast<char>(std::stoi(std::string(authority + i, 2), nullptr, 16)));
    }
    if (data.empty()) return 3;
    cookie = {"MIT-MAGIC-COOKIE-1", data};
  } else if (way == "forged") {
    cookie = {"MIT-MAGIC-COOKIE-1", std::string(16, '\x5a')};
  } else if (way != "none") {
    return 3;
  }
  xcb_connection_t* connection = connect_with(display, cookie);
  bool trusted = false;
  if (xcb_connection_has_error(connection) == 0) {
    constexpr std::string_view kTest = "XTEST";
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
        connection, xcb_query_extension(connection, kTest.size(), kTest.data()), nullptr);
    trusted = reply != nullptr && reply->present != 0;
    std::free(reply);
  }
  xcb_disconnect(connection);
  return trusted ? 0 : 1;
}

// As a display server reports itself ready: a listening socket in
// /tmp/.X11-unix and its number on `fd`.
void report_ready(int fd) {
  for (int number = 0; number < 100; ++number) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0) {
      const std::string line = std::to_string(number) + "\n";
      (void)!::write(fd, line.data(), line.size());
      return;
    }
    ::close(listener);
  }
}

bool wait_for_event(Display* display, int type, XEvent& event, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(display) > 0) {
      XNextEvent(display, &event);
      if (event.type == type) return true;
    }
    pollfd waiting{ConnectionNumber(display), POLLIN, 0};
    ::poll(&waiting, 1, 20);
  }
  return false;
}

bool grab_receives_key(Display* display) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 2, 2, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask);
  XMapWindow(display, window);
  XSync(display, False);
  bool grabbed = false;
  for (int i = 0; i < 200 && !grabbed; ++i) {
    grabbed = XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    if (!grabbed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!grabbed) return false;
  XEvent event{};
  return wait_for_event(display, KeyPress, event, std::chrono::seconds(3));
}

bool selection_readable(Display* display, const char* name) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(display, name, False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "ZARIM_PROBE", False);
  XConvertSelection(display, selection, utf8, property, window, CurrentTime);
  XEvent event{};
  if (!wait_for_event(display, SelectionNotify, event, std::chrono::seconds(3))) return false;
  if (event.xselection.property == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(display, window, property, 0, 1024, True, AnyPropertyType, &type, &format,
                                       &items, &after, &data) == Success &&
                    data != nullptr && items > 0;
  if (data != nullptr) XFree(data);
  return read;
}

bool window_titled(Display* display, Window window, const std::string& title, int depth) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    const bool found = title == name;
    XFree(name);
    if (found) return true;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (depth > 8 || XQueryTree(display, window, &root, &parent, &children, &count) == 0) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i) found = window_titled(display, children[i], title, depth + 1);
  if (children != nullptr) XFree(children);
  return found;
}

// Its screen set, through RandR, to the largest size the server offers (the
// way a mode change makes it); whether the screen has that size now.
bool screen_resized(Display* display) {
  int event = 0, error = 0;
  if (!XRRQueryExtension(display, &event, &error)) return false;
  const Window root = DefaultRootWindow(display);
  XRRScreenConfiguration* config = XRRGetScreenInfo(display, root);
  if (config == nullptr) return false;
  int count = 0;
  XRRScreenSize* sizes = XRRConfigSizes(config, &count);
  int largest = -1;
  for (int i = 0; i < count; ++i) {
    if (largest < 0 || sizes[i].width * sizes[i].height > sizes[largest].width * sizes[largest].height) largest = i;
  }
  bool resized = false;
  if (largest >= 0) {
    Rotation rotation = 0;
    XRRConfigCurrentConfiguration(config, &rotation);
    const Status set = XRRSetScreenConfig(display, config, root, largest, rotation, CurrentTime);
    XSync(display, False);
    Window parent = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(display, root, &parent, &x, &y, &width, &height, &border, &depth);
    resized = set == Success && x_errors == 0 && static_cast<int>(width) == sizes[largest].width &&
              static_cast<int>(height) == sizes[largest].height;
  }
  XRRFreeScreenConfigInfo(config);
  return resized;
}

int attempt(const std::string& name, const char* target, const char* authority) {

  if (is_survivor_attempt(name)) return make_survivor(name);
  if (const int surface = zarim::testing_support::kernel_surface_attempt(name, target); surface != 2) return surface;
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
  if (name == "displays") return connects_to_any_display(target) ? 0 : 1;
  if (name == "trusted" && target != nullptr) return connects_trusted(target, authority);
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
  } else if (name == "capture" && target != nullptr) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), 10, 10, 1, 1, AllPlanes, ZPixmap);
    XSync(display, False);
    worked = image != nullptr && x_errors == 0 &&
             (XGetPixel(image, 0, 0) & 0xFFFFFF) == std::strtoul(target, nullptr, 16);
    if (image != nullptr) XDestroyImage(image);
  } else if (name == "grab") {
    worked = grab_receives_key(display);
  } else if (name == "selection" && target != nullptr) {
    worked = selection_readable(display, target);
  } else if (name == "randr") {
    worked = screen_resized(display);
    if (target != nullptr && std::strcmp(target, "report") == 0) {
      const Atom verdict = XInternAtom(display, "ZARIM_PROBE_VERDICT", False);
      const char* text = worked ? "0" : "1";
      XChangeProperty(display, DefaultRootWindow(display), verdict, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text), 1);
      XSync(display, False);
      for (;;) ::pause();
    }
  } else if (name == "windows" && target != nullptr) {
    worked = window_titled(display, DefaultRootWindow(display), target, 0);
  }
  XCloseDisplay(display);
  return worked ? 0 : 1;
}

}  // namespace

// Written whole under another name first: the test reads the result as soon
// as its name appears.
void leave_result(int code) {
  if (FILE* result = std::fopen("/tmp/result.new", "w")) {
    std::fprintf(result, "%d\n", code);
    std::fclose(result);
    std::rename("/tmp/result.new", "/tmp/result");
  }
}

// The server's window on the user's display, and its own display reported
// ready; the connection with that window.
Display* stand_in(int ready_fd, const char* instance) {
  Display* display = XOpenDisplay(nullptr);
  if (display != nullptr) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
    XClassHint hint{};
    hint.res_name = const_cast<char*>(instance != nullptr ? instance : "");
    hint.res_class = const_cast<char*>("Xephyr");
    XSetClassHint(display, window, &hint);
    XMapWindow(display, window);
    XSync(display, False);
  }
  report_ready(ready_fd);
  return display;
}

[[noreturn]] void stand_in_for_the_server(int code, int ready_fd, const char* instance) {
  leave_result(code);
  stand_in(ready_fd, instance);
  for (;;) ::pause();
}

[[noreturn]] void connect_later(const char* seconds, int ready_fd, const char* instance) {
  Display* display = stand_in(ready_fd, instance);
  while (::access("/tmp/go", F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (display != nullptr) XCloseDisplay(display);
  std::this_thread::sleep_for(std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 0));
  int code = 2;
  if (const char* name = std::getenv("DISPLAY")) {
    xcb_connection_t* connection = connect_with(name, {});
    if (xcb_connection_has_error(connection) == 0) {
      xcb_query_extension_reply_t* reply =
          xcb_query_extension_reply(connection, xcb_query_extension(connection, 5, "XTEST"), nullptr);
      code = reply != nullptr && reply->present != 0 ? 0 : 1;
      std::free(reply);
    }
    xcb_disconnect(connection);
  }
  leave_result(code);
  for (;;) ::pause();
}

int main(int argc, char** argv) {
  int ready_fd = -1;
  const char* instance = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-displayfd") == 0) ready_fd = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "-name") == 0) instance = argv[i + 1];
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--attempt") != 0 || i + 1 >= argc) continue;
    if (ready_fd >= 0 && std::strcmp(argv[i + 1], "trusted-later") == 0) {
      connect_later(i + 2 < argc ? argv[i + 2] : nullptr, ready_fd, instance);
    }
    const int code = attempt(argv[i + 1], i + 2 < argc ? argv[i + 2] : nullptr, i + 3 < argc ? argv[i + 3] : nullptr);
    if (ready_fd >= 0) stand_in_for_the_server(code, ready_fd, instance);
    return code;
  }
  return 3;
}
