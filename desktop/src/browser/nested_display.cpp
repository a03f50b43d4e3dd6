#include "desktop/src/browser/nested_display.h"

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
#include <cstdlib>
#include <memory>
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
// when it ends or keeps silent, with `why` saying which.
std::optional<std::string> read_ready_number(int fd, std::string& why) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  const std::string silent = "it did not say that it accepts connections within its start-up wait of " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kReadyWait).count()) +
                             " s";
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      why = silent;
      return std::nullopt;
    }
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      why = ready == 0 ? silent : "its readiness pipe could not be waited on";
      return std::nullopt;
    }
    char buffer[kMaxReadyText];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "it closed its readiness pipe before it accepted connections";
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxReadyText) {
      why = "it wrote more than a display number on its readiness pipe";
      return std::nullopt;
    }
  }
  text.resize(text.find('\n'));
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    why = "it wrote something other than a display number on its readiness pipe";
    return std::nullopt;
  }
  return text;
}

// How long a server whose start failed is given to end by itself before its
// end is read for the log: a server that closed its pipe is on its way out.
constexpr auto kExitSettle = std::chrono::milliseconds(1000);
constexpr auto kExitSettleStep = std::chrono::milliseconds(20);

std::optional<ChildExit> exit_within(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto exit = peek_child_exit(pid)) return exit;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::poll(nullptr, 0, static_cast<int>(kExitSettleStep.count()));
  }
}

// What the server executes besides itself: it compiles its keymap with
// xkbcomp, through sh -c.
constexpr const char* kNestedDisplayHelpers[] = {"/usr/bin/xkbcomp", "/bin/sh"};

// The program's path without links (the launcher takes no link on the way):
// /bin/sh is a link, to dash or another shell.
std::optional<std::string> resolved_program(const char* path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

xcb_connection_t* grant_connection(const NestedDisplay& display) {
  return display.grant ? display.grant->connection.get() : nullptr;
}

}  // namespace

BrowserErrorCode start_nested_display(const SandboxLauncher& launcher, const NestedDisplayRequest& request,
                                      NestedDisplay& out, LaunchFailure* failure) {
  LaunchFailure ignored;
  LaunchFailure& said = failure != nullptr ? *failure : ignored;
  if (!launcher.check()) {
    said.step = "the sandbox launcher failed its checks";
    return BrowserErrorCode::kReleaseGateClosed;
  }
  if (!server_program_trusted(request.server)) {
    said.step = "the server program " + request.server +
                " is missing, or is not a root-owned executable file that only root may write";
    return BrowserErrorCode::kReleaseGateClosed;
  }
  NestedDisplay display;
  if (request.private_folder.empty()) {
    said.step = "there is no private folder to make its folder in";
    return BrowserErrorCode::kHostIoFailed;
  }
  if (const auto code =
          create_sandbox_directory(request.private_folder, display.directory, kNestedDisplayDirectoryPrefix);
      code != BrowserErrorCode::kOk) {
    said.step = "its folder could not be made in the private folder " + request.private_folder;
    return code;
  }
  // Undoes whatever this start made: `display` is stopped on every failure,
  // once how the server stood and what it said are kept for the log.
  const auto fail = [&](BrowserErrorCode code, std::string step = {}) {
    if (said.step.empty()) said.step = std::move(step);
    if (display.pid > 0) {
      said.started = true;
      said.exit = peek_child_exit(display.pid);
      if (display.errors) said.last_lines = display.errors->last_lines(kQuotedStartLines);
    }
    stop_nested_display(display);
    return code;
  };
  const std::string& folder = display.directory.path;
  const std::string sockets = folder + "/.X11-unix";
  // The socket directory as the server would make it, which holds the
  // relay's socket too.
  if (::mkdir(sockets.c_str(), 0700) != 0 || ::chmod(sockets.c_str(), 01777) != 0) {
    return fail(BrowserErrorCode::kHostIoFailed, "its socket folder could not be made");
  }
  browser_link::RunNonce cookie{};
  if (const auto code = browser_link::random_nonzero_16(cookie); code != BrowserErrorCode::kOk) return fail(code);
  display.cookie = SecretBytes(std::vector<std::uint8_t>(cookie.begin(), cookie.end()));
  OPENSSL_cleanse(cookie.data(), cookie.size());
  if (!write_display_cookie(folder + "/authority", "0", std::span<const unsigned char>(display.cookie.data(),
                                                                                      display.cookie.size()))) {
    return fail(BrowserErrorCode::kHostIoFailed, "its authority file could not be written");
  }
  auto granted = grant_untrusted_display(request.user_display);
  if (!granted.ok()) {
    return fail(BrowserErrorCode::kReleaseGateClosed,
                "the user's display " + request.user_display + " gave it no untrusted connection: " +
                    granted.error().message);
  }
  display.grant = std::move(granted).value();
  // The server's one way to the user's display: every connection through the
  // relay carries the grant's untrusted cookie, whatever the server sends.
  // The relay holds the only copy.
  auto relay = DisplayRelay::start(sockets + "/X" + kUserDisplayNumber, request.user_socket,
                                   std::move(display.grant->cookie), {}, std::move(display.grant->in_use));
  if (!relay.ok()) {
    return fail(BrowserErrorCode::kReleaseGateClosed,
                "its relay to the user's display could not be started: " + relay.error().message);
  }
  display.relay = std::move(relay).value();

  auto profile = runner_sandbox_profile(folder);
  if (!profile.ok()) return fail(BrowserErrorCode::kRequestInvalid, "its folder's path cannot be confined");
  SandboxedCommand command;
  command.profile = std::move(profile).value();
  // Its /tmp is its folder, which hides the real /tmp and all beneath it (a
  // mask there would cover the folder instead); the rest of what the runner
  // may not see, it may not see either.
  std::vector<std::string> masks = request.masks;
  masks.push_back(display.directory.temporary_root);
  if (const auto root = canonical_temporary_root(request.tmpdir); root && *root != "/") masks.push_back(*root);
  for (auto& mask : masks) {
    if (mask != "/tmp" && !mask.starts_with("/tmp/")) command.masks.push_back(std::move(mask));
  }
  const int width = std::clamp(request.width, kMinWidth, kMaxWidth);
  const int height = std::clamp(request.height, kMinHeight, kMaxHeight);
  command.program = request.server;
  command.arguments = {"-displayfd", std::to_string(kPassedFd),
                       "-auth", "/tmp/authority",
                       "-nolisten", "tcp",
                       "-nolisten", "local",
                       "-nolock",
                       "-terminate",  // once the runner, its last client, is gone
                       "-no-host-grab",
                       // Its cursors are drawn in its own screen. As host
                       // cursors, a page's ARGB cursor (a link's, a text
                       // field's) would need RENDER on the user's display,
                       // which an untrusted connection is not offered: the
                       // server dies on the first one. Its window there keeps
                       // the empty core cursor made at its start.
                       "-sw-cursor",
                       // As the runner saw the user's display before: no GL
                       // (loading it is half the server's start) and no shared
                       // memory, which the two IPC namespaces could not share.
                       "-extension", "GLX",
                       "-extension", "MIT-SHM",
                       // Its screen keeps its size: a RandR change would resize
                       // its window on the user's display.
                       "-extension", "RANDR",
                       "-name", folder.substr(folder.rfind('/') + 1),
                       "-title", kNestedDisplayTitle,
                       "-screen", std::to_string(width) + "x" + std::to_string(height)};
  command.arguments.insert(command.arguments.end(), request.extra_arguments.begin(), request.extra_arguments.end());
  // It reads nothing of the user's: beyond its own folder, the system's
  // read-only set (its libraries, keymaps and fonts are under /usr) is all it
  // opens, as measured with strace. It runs itself, the keymap compiler, and
  // the shell it starts that with.
  command.executable = {request.server};
  for (const char* helper : kNestedDisplayHelpers) {
    if (auto resolved = resolved_program(helper)) command.executable.push_back(std::move(*resolved));
  }
  command.nested_display_tmp = folder;
  command.kept_fds = {kPassedFd};  // the readiness pipe, -displayfd's
  // No authority of the user's display: the relay supplies the cookie.
  const std::vector<std::string> environment = {std::string("DISPLAY=:") + kUserDisplayNumber,
                                                "XAUTHORITY=/dev/null", "HOME=/tmp", "TMPDIR=/tmp"};

  int ready_fds[2];
  if (::pipe2(ready_fds, O_CLOEXEC) != 0) return fail(BrowserErrorCode::kHostIoFailed, "no pipe could be made");
  UniqueFd ready_read(ready_fds[0]);
  UniqueFd ready_write(ready_fds[1]);
  UniqueFd error_write;
  display.errors = ErrorTail::open(error_write);
  // Its working directory is "/": its folder is its /tmp there, not at its path.
  if (const auto code = spawn_launcher(launcher.argv(command, kLaunchStatusFd), environment, std::move(ready_write),
                                       "/", display.pid, std::move(error_write));
      code != BrowserErrorCode::kOk) {
    // What the launcher said of why nothing ran.
    if (display.errors) said.last_lines = display.errors->last_lines(kQuotedStartLines);
    return fail(code, "the sandbox launcher did not start it");
  }
  // The launcher leads the run's session: the relay serves that alone.
  display.relay->admit_session(display.pid);
  std::string silence;
  const auto number = read_ready_number(ready_read.get(), silence);
  if (!number) {
    // A server that closed its pipe is ending: its end is what the log says.
    if (silence.starts_with("it closed")) said.exit = exit_within(display.pid, kExitSettle);
    return fail(BrowserErrorCode::kReleaseGateClosed, silence);
  }
  display.socket = sockets + "/X" + *number;
  struct stat status {};
  if (::lstat(display.socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    return fail(BrowserErrorCode::kReleaseGateClosed, "it named display " + *number + ", but made no socket for it");
  }
  // Hidden until its first page is there, as the runner's window is; placed
  // clear of the application's windows (a window manager may place it
  // elsewhere), and held at its size and place from then on.
  xcb_connection_t* user = grant_connection(display);
  const auto window = find_window_by_instance(user, folder.substr(folder.rfind('/') + 1));
  if (!window) return fail(BrowserErrorCode::kReleaseGateClosed, "its window was not found on the user's display");
  display.window = *window;
  const WindowRect place = place_window(screen_rect(user), process_windows(user, ::getpid()), width, height);
  if (!withdraw_window(user, display.window) || !fix_window_geometry(user, display.window, place)) {
    return fail(BrowserErrorCode::kReleaseGateClosed, "its window on the user's display could not be hidden and placed");
  }
  display.hold = WindowHold::start(display.grant->connection, display.window, place);
  if (!display.hold) return fail(BrowserErrorCode::kReleaseGateClosed, "its window's size and place could not be held");
  out = std::move(display);
  return BrowserErrorCode::kOk;
}

void show_nested_display(NestedDisplay& display) {
  xcb_connection_t* user = grant_connection(display);
  if (user == nullptr || display.window == 0) return;
  show_window(user, display.window);
}

std::optional<std::string> write_nested_display_authority(NestedDisplay& display, const std::string& number) {
  if (display.cookie.size() == 0) return std::nullopt;
  const std::string authority_file = display.directory.path + "/" + std::string(kRunnerAuthorityName);
  const bool written = write_display_cookie(
      authority_file, number, std::span<const unsigned char>(display.cookie.data(), display.cookie.size()));
  display.cookie = SecretBytes();
  if (!written) return std::nullopt;
  return authority_file;
}

std::optional<ChildExit> nested_display_exit(const NestedDisplay& display) {
  if (display.stopped) return std::nullopt;
  return peek_child_exit(display.pid);
}

void stop_nested_display(NestedDisplay& display) {
  if (display.stopped) return;
  display.stopped = true;
  // Before the reap: the relay admits the session named by the launcher's
  // pid, which is free once reaped.
  if (display.relay) {
    display.relay->stop();
    display.relay.reset();
  }
  if (display.pid > 0) {
    ::kill(-display.pid, SIGKILL);
    reap_launch(display.pid);
  }
  // The hold reads the grant's connection: it ends first.
  display.hold.reset();
  if (display.grant) {
    revoke_display_grant(*display.grant);
    display.grant.reset();
  }
  display.cookie = SecretBytes();
  remove_sandbox_directory(display.directory);
}

}  // namespace zarim
