#include "desktop/src/browser/nested_display.h"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>

#include "desktop/src/browser/launcher_spawn.h"
#include "desktop/src/lib/unique_fd.h"
#include "native/browser_link/pipe_setup.h"
#include "platform/sandbox/sandbox_profile.h"

namespace zarim {

namespace {

using browser_link::BrowserErrorCode;

// The number under which the server finds the user's display: the relay's
// socket is at /tmp/.X11-unix/X1 in the server's own /tmp (its network
// namespace holds no abstract address, so the socket file is what a client
// reaches).
constexpr const char* kUserDisplayNumber = "1";
// How long the server may take to accept connections. It is ready in a
// fraction of a second; a display that keeps it waiting cannot host it.
constexpr auto kReadyWait = std::chrono::seconds(10);
// "<number>\n" and nothing longer.
constexpr std::size_t kMaxReadyText = 16;

// The window's size as a start command may ask for it; the runner's window
// is never smaller than the least of it.
constexpr int kMinWidth = 640;
constexpr int kMinHeight = 480;
constexpr int kMaxWidth = 1920;
constexpr int kMaxHeight = 1440;

bool server_program_trusted(const std::string& program) {
  struct stat status {};
  return ::lstat(program.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0 &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (status.st_mode & S_IXUSR) != 0;
}

// The display number the server writes once it accepts connections; nullopt
// when it ends or keeps silent.
std::optional<std::string> read_ready_number(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[kMaxReadyText];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxReadyText) return std::nullopt;
  }
  text.resize(text.find('\n'));
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

// The server's window on the user's display: the one whose WM_CLASS
// instance is `name` (a frame's client, under a window manager).
unsigned long find_window(Display* display, unsigned long window, const std::string& name, int depth) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) != 0) {
    const bool found = hint.res_name != nullptr && name == hint.res_name;
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    if (found) return window;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (depth >= 3 || XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
  unsigned long found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) found = find_window(display, children[i], name, depth + 1);
  if (children != nullptr) XFree(children);
  return found;
}

Display* grant_display(const NestedDisplay& display) {
  return display.grant ? static_cast<Display*>(display.grant->connection.get()) : nullptr;
}

// The grant's cookie, read back from the authority file the grant writes,
// which is removed at once: the server never sees it.
SecretBytes take_granted_cookie(const std::string& authority_file) {
  SecretBytes cookie;
  FILE* file = std::fopen(authority_file.c_str(), "rbe");
  ::unlink(authority_file.c_str());
  if (file == nullptr) return cookie;
  if (Xauth* entry = XauReadAuth(file)) {
    if (entry->data != nullptr && entry->data_length > 0) {
      cookie = SecretBytes(std::vector<std::uint8_t>(entry->data, entry->data + entry->data_length));
      OPENSSL_cleanse(entry->data, entry->data_length);
    }
    XauDisposeAuth(entry);
  }
  std::fclose(file);
  return cookie;
}

}  // namespace

BrowserErrorCode start_nested_display(const SandboxLauncher& launcher, const NestedDisplayRequest& request,
                                      NestedDisplay& out) {
  if (!launcher.check() || !server_program_trusted(request.server)) return BrowserErrorCode::kReleaseGateClosed;
  NestedDisplay display;
  if (const auto code = create_sandbox_directory(request.tmpdir, display.directory, kNestedDisplayDirectoryPrefix);
      code != BrowserErrorCode::kOk) {
    return code;
  }
  // Undoes whatever this start made: `display` is stopped on every failure.
  const auto fail = [&](BrowserErrorCode code) {
    stop_nested_display(display);
    return code;
  };
  const std::string& folder = display.directory.path;
  const std::string sockets = folder + "/.X11-unix";
  // The socket directory as the server would make it, which holds the
  // relay's socket too.
  if (::mkdir(sockets.c_str(), 0700) != 0 || ::chmod(sockets.c_str(), 01777) != 0) {
    return fail(BrowserErrorCode::kHostIoFailed);
  }
  browser_link::RunNonce cookie{};
  if (const auto code = browser_link::random_nonzero_16(cookie); code != BrowserErrorCode::kOk) return fail(code);
  display.cookie = SecretBytes(std::vector<std::uint8_t>(cookie.begin(), cookie.end()));
  OPENSSL_cleanse(cookie.data(), cookie.size());
  if (!write_display_cookie(folder + "/authority", "0", std::span<const unsigned char>(display.cookie.data(),
                                                                                      display.cookie.size()))) {
    return fail(BrowserErrorCode::kHostIoFailed);
  }
  auto granted = grant_untrusted_display(request.user_display, folder + "/host-authority", kUserDisplayNumber);
  if (!granted.ok()) return fail(BrowserErrorCode::kReleaseGateClosed);
  display.grant = std::move(granted).value();
  // The server's one way to the user's display: every connection through the
  // relay carries the grant's untrusted cookie, whatever the server sends.
  auto relay = DisplayRelay::start(sockets + "/X" + kUserDisplayNumber, request.user_socket,
                                   take_granted_cookie(folder + "/host-authority"));
  if (!relay.ok()) return fail(BrowserErrorCode::kReleaseGateClosed);
  display.relay = std::move(relay).value();

  auto profile = runner_sandbox_profile(folder);
  if (!profile.ok()) return fail(BrowserErrorCode::kRequestInvalid);
  SandboxedCommand command;
  command.profile = std::move(profile).value();
  // Its /tmp is its folder, which hides the real /tmp and all beneath it (a
  // mask there would cover the folder instead); the rest of what the runner
  // may not see, it may not see either.
  std::vector<std::string> masks = request.masks;
  if (display.directory.temporary_root != "/") masks.push_back(display.directory.temporary_root);
  for (auto& mask : masks) {
    if (mask != "/tmp" && !mask.starts_with("/tmp/")) command.masks.push_back(std::move(mask));
  }
  command.program = request.server;
  command.arguments = {"-displayfd", std::to_string(kPassedFd),
                       "-auth", "/tmp/authority",
                       "-nolisten", "tcp",
                       "-nolisten", "local",
                       "-nolock",
                       "-terminate",  // once the runner, its last client, is gone
                       "-no-host-grab",
                       // As the runner saw the user's display before: no GL
                       // (loading it is half the server's start) and no shared
                       // memory, which the two IPC namespaces could not share.
                       "-extension", "GLX",
                       "-extension", "MIT-SHM",
                       "-name", folder.substr(folder.rfind('/') + 1),
                       "-title", kNestedDisplayTitle,
                       "-screen", std::to_string(std::clamp(request.width, kMinWidth, kMaxWidth)) + "x" +
                                      std::to_string(std::clamp(request.height, kMinHeight, kMaxHeight))};
  command.arguments.insert(command.arguments.end(), request.extra_arguments.begin(), request.extra_arguments.end());
  command.nested_display_tmp = folder;
  // No authority of the user's display: the relay supplies the cookie.
  const std::vector<std::string> environment = {std::string("DISPLAY=:") + kUserDisplayNumber,
                                                "XAUTHORITY=/dev/null", "HOME=/tmp", "TMPDIR=/tmp"};

  int ready_fds[2];
  if (::pipe2(ready_fds, O_CLOEXEC) != 0) return fail(BrowserErrorCode::kHostIoFailed);
  UniqueFd ready_read(ready_fds[0]);
  UniqueFd ready_write(ready_fds[1]);
  // Its working directory is "/": its folder is its /tmp there, not at its path.
  if (const auto code = spawn_launcher(launcher.argv(command, kLaunchStatusFd), environment, std::move(ready_write),
                                       "/", display.pid);
      code != BrowserErrorCode::kOk) {
    return fail(code);
  }
  const auto number = read_ready_number(ready_read.get());
  if (!number) return fail(BrowserErrorCode::kReleaseGateClosed);
  display.socket = sockets + "/X" + *number;
  struct stat status {};
  if (::lstat(display.socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    return fail(BrowserErrorCode::kReleaseGateClosed);
  }
  // Hidden until its first page is there, as the runner's window is.
  if (Display* user = grant_display(display)) {
    display.window = find_window(user, DefaultRootWindow(user), folder.substr(folder.rfind('/') + 1), 0);
    if (display.window != 0) {
      XWithdrawWindow(user, display.window, DefaultScreen(user));
      XSync(user, False);
    }
  }
  out = std::move(display);
  return BrowserErrorCode::kOk;
}

void show_nested_display(NestedDisplay& display) {
  Display* user = grant_display(display);
  if (user == nullptr || display.window == 0) return;
  XMapRaised(user, display.window);
  XSync(user, False);
}

bool write_nested_display_authority(NestedDisplay& display, const std::string& authority_file,
                                    const std::string& number) {
  if (display.cookie.size() == 0) return false;
  const bool written = write_display_cookie(
      authority_file, number, std::span<const unsigned char>(display.cookie.data(), display.cookie.size()));
  display.cookie = SecretBytes();
  return written;
}

void stop_nested_display(NestedDisplay& display) {
  if (display.stopped) return;
  display.stopped = true;
  if (display.pid > 0) {
    ::kill(-display.pid, SIGKILL);
    reap_launch(display.pid);
  }
  if (display.relay) {
    display.relay->stop();
    display.relay.reset();
  }
  if (display.grant) {
    revoke_display_grant(*display.grant);
    display.grant.reset();
  }
  display.cookie = SecretBytes();
  remove_sandbox_directory(display.directory);
}

}  // namespace zarim
