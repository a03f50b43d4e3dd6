/*
 * Starts the browser runner in its sandbox and takes it down again. A launch checks the launcher,
 * makes the sandbox folder, describes the command, starts a nested display server if a display was
 * asked for, and then spawns; a failure on the way undoes the earlier steps. Only success fills
 * the caller's SandboxedRunner, which from then on owns the folder, the display server, the error
 * tail and the held display address. Its `killed` and `reaped` flags keep the kill and the reap
 * from happening twice. Teardown kills the group before it takes away what the runner was using.
 */
#include "desktop/src/browser/runner_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <string_view>

#include "desktop/src/browser/launcher_spawn.h"
#include "desktop/src/process/contained_process.h"
#include "native/browser_link/pipe_setup.h"
#include "platform/sandbox/sandbox_profile.h"

namespace zarim {

namespace {

using browser_link::BrowserErrorCode;

// A socket bound to the abstract address of `path`, never listening: a
// client's connection there is refused as if nothing were bound, and nothing
// else can bind it while it is held. No socket when another holds it, with
// errno set.
UniqueFd hold_abstract_address(const std::string& path) {
  // The length of `path` is not checked here. The longest one show_display_socket passes is
  // "/tmp/.X11-unix/X99999", 21 bytes, which fits sun_path with its leading NUL.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading NUL, and the name without a terminating one.
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  // An abstract name is as long as the length says, and trailing NULs would make it another
  // address. For "/tmp/.X11-unix/X1000" the part after the family is 1 + 20 bytes.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  UniqueFd held(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!held) return held;
  if (::bind(held.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Closing the socket may change errno, and show_display_socket decides by it whether to try
    // another number.
    const int error = errno;
    held.reset();
    errno = error;
  }
  return held;
}

}  // namespace

std::vector<std::string> runner_launch_masks(const std::optional<std::filesystem::path>& app_data_dir,
                                             const std::optional<std::filesystem::path>& private_folder) {
  std::vector<std::string> masks = contained_run_masks(app_data_dir, private_folder);
  // The mask over the whole of /tmp covers this folder as well.
  std::erase(masks, std::string("/tmp/.X11-unix"));
  masks.emplace_back("/tmp");
  // Where services keep the sockets that act for whoever may connect (the
  // system bus, a container engine's): the runner needs none of them.
  masks.emplace_back("/run");
  // Where the Secret Service keeps its keyring files.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    masks.push_back(std::string(data) + "/keyrings");
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    masks.push_back(std::string(home) + "/.local/share/keyrings");
  }
  return masks;
}

std::optional<std::string> local_display_socket(const std::optional<std::string>& display) {
  if (!display) return std::nullopt;
  std::string_view text = *display;
  // Takes four characters and leaves the colon, so "unix:1.0" becomes ":1.0" and yields display
  // number "1" below.
  if (text.starts_with("unix:")) text.remove_prefix(4);
  if (!text.starts_with(":")) return std::nullopt;  // another host, or over TCP
  text.remove_prefix(1);
  const std::string_view number = text.substr(0, text.find('.'));
  // Nine digits at most keep the number within an int for std::stoi in show_display_socket.
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string path = "/tmp/.X11-unix/X" + std::string(number);
  struct stat status {};
  // lstat does not follow a symbolic link, so a link in the socket's place is refused.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return path;
}

bool sandbox_exec_trusted(const SandboxLauncher& launcher) { return launcher.check(); }

std::optional<RunnerDisplay> show_display_socket(const std::string& socket) {
  // The name must end in "X" and a number: std::stoi throws when no digits follow.
  const int number = std::stoi(socket.substr(socket.rfind('X') + 1));
  // Tries 99 numbers that share the last three digits: X7 is offered as 1007, 2007 and so on up to
  // 99007. Starting at 1000 stays clear of the low numbers X servers usually take.
  for (int shown = 1000 + number % 1000; shown < 100000; shown += 1000) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(shown);
    UniqueFd held = hold_abstract_address(path);
    if (held) return RunnerDisplay{socket, path, ":" + std::to_string(shown), std::to_string(shown), std::move(held)};
    // Only an address already in use is a reason to try the next number. Callers read errno for
    // the cause, so nothing here may overwrite it.
    if (errno != EADDRINUSE) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RunnerDisplay> runner_display_for(const std::optional<std::string>& display) {
  const auto socket = local_display_socket(display);
  if (!socket) return std::nullopt;
  return show_display_socket(*socket);
}

BrowserErrorCode spawn_sandboxed_runner(const SandboxLauncher& launcher, const RunnerSpawnRequest& request,
                                        UniqueFd key_read_end, SandboxedRunner& out, RunnerLaunchFailure* failure) {
  RunnerLaunchFailure ignored;
  RunnerLaunchFailure& said = failure != nullptr ? *failure : ignored;
  // Comes before anything is made, so this return has nothing to undo.
  if (!sandbox_exec_trusted(launcher)) {
    said.detail.step = "the sandbox launcher failed its checks";
    return BrowserErrorCode::kReleaseGateClosed;
  }
  SandboxDirectory directory;
  if (const auto code = create_sandbox_directory(request.tmpdir, directory); code != BrowserErrorCode::kOk) {
    said.detail.step = "its sandbox folder could not be made in the temporary folder";
    return code;
  }
  std::optional<NestedDisplay> nested;
  UniqueFd display_address;
  // Undoes a launch that has got as far as its folder. A step already recorded by the nested
  // display's start is kept, as it says more than the one given here.
  const auto fail = [&](BrowserErrorCode code, std::string step) {
    if (said.detail.step.empty()) said.detail.step = std::move(step);
    if (nested) stop_nested_display(*nested);
    remove_sandbox_directory(directory);
    return code;
  };
  auto profile = runner_sandbox_profile(directory.path);
  if (!profile.ok()) return fail(BrowserErrorCode::kRequestInvalid, "its sandbox folder's path cannot be confined");

  SandboxedCommand command;
  command.profile = std::move(profile).value();
  command.masks = request.masks;
  command.in_place = true;
  command.program = request.runner_path;
  command.arguments = request.arguments;
  command.kept_fds = {kRunnerKeyFd};
  // The temporary root may lie outside /tmp, where the caller's masks need not reach. A root of
  // "/" is left out, since masking it would cover the whole file system.
  if (directory.temporary_root != "/") command.masks.push_back(directory.temporary_root);
  // The runner's own directory (the program and its signature), should a
  // mask cover it.
  if (const auto slash = request.runner_path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string runner_directory = request.runner_path.substr(0, slash);
    command.exposed.push_back({runner_directory, runner_directory});
  }
  // Each exposed pair is the real place, then the place where the runner sees it. With
  // "/tmp/s/sock" and no socket_directory, "/tmp/s" is shown at its own path.
  if (const auto slash = request.socket_path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string directory_path = request.socket_path.substr(0, slash);
    command.exposed.push_back(
        {request.socket_directory.empty() ? directory_path : request.socket_directory, directory_path});
  }
  if (request.origin_process_group > 0) command.origin_broker_group = request.origin_process_group;

  // With a display, the runner draws on a nested server of its own: its
  // socket is the one display socket in the runner's /tmp.
  std::optional<std::string> runner_display;
  std::optional<std::string> xauthority;
  if (request.display) {
    const auto user_socket = local_display_socket(request.display);
    if (!user_socket) {
      return fail(BrowserErrorCode::kReleaseGateClosed,
                  "the display " + *request.display + " is not a local display with a socket in /tmp/.X11-unix");
    }
    if (!request.private_folder) return fail(BrowserErrorCode::kHostIoFailed, "there is no private folder");
    NestedDisplayRequest nested_request;
    nested_request.user_display = *request.display;
    nested_request.user_socket = *user_socket;
    nested_request.tmpdir = request.tmpdir;
    nested_request.private_folder = *request.private_folder;
    nested_request.masks = request.masks;
    nested_request.width = request.window_width;
    nested_request.height = request.window_height;
    nested.emplace();
    if (const auto code = start_nested_display(launcher, nested_request, *nested, &said.detail);
        code != BrowserErrorCode::kOk) {
      // Emptied so that `fail` does not stop a display server that never came up.
      nested.reset();
      said.display = true;
      return fail(code, {});
    }
    // The runner sees the nested server under this other number, so DISPLAY and the authority
    // entry must both carry it: X clients look a cookie up by display number.
    auto shown = show_display_socket(nested->socket);
    if (!shown) {
      return fail(BrowserErrorCode::kReleaseGateClosed,
                  std::string("no display number is free to show its nested display server's socket under: ") +
                      std::strerror(errno));
    }
    command.exposed.push_back({shown->socket, shown->shown_at});
    runner_display = shown->display;
    // Moved out of this block because the address has to stay bound after `shown` is gone, for as
    // long as the runner lives.
    display_address = std::move(shown->held);
    // The cookie stays in the private folder and is shown, read-only, at
    // its place in the sandbox directory over an empty file: the sandbox
    // directory is open to every other run of the user.
    const auto authority = write_nested_display_authority(*nested, shown->number);
    if (!authority) return fail(BrowserErrorCode::kHostIoFailed, "its display's authority file could not be written");
    xauthority = directory.path + "/" + std::string(kDisplayAuthorityName);
    UniqueFd placeholder(::open(xauthority->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!placeholder) {
      return fail(BrowserErrorCode::kHostIoFailed, "its authority file's place could not be made in its sandbox folder");
    }
    command.exposed.push_back({*authority, *xauthority});
  }
  UniqueFd error_write;
  // The launcher gets the write end, and `errors` reads what it says. A launch goes on without a
  // tail; only the quoted lines are then lacking on failure.
  auto errors = ErrorTail::open(error_write);
  pid_t pid = -1;
  if (const auto code = spawn_launcher(launcher.argv(command, kLaunchStatusFd),
                                       runner_environment(directory.path, runner_display, xauthority),
                                       std::move(key_read_end), directory.path, pid, std::move(error_write));
      code != BrowserErrorCode::kOk) {
    // What the launcher said of why nothing ran.
    if (errors) said.detail.last_lines = errors->last_lines(kQuotedStartLines);
    return fail(code, "the sandbox launcher did not start it");
  }
  // The values are positional and must follow the field order of SandboxedRunner. The folder and
  // the display server now belong to `out`, so `fail` must not be called after this.
  out = SandboxedRunner{pid,           false,          false, std::move(directory), std::move(nested),
                        std::move(errors), std::nullopt, std::move(display_address)};
  return BrowserErrorCode::kOk;
}

void kill_runner_group(SandboxedRunner& runner) {
  // A runner that was never started has pid -1, and negating that would aim the signal at process
  // 1; 0 would hit our own group.
  if (runner.killed || runner.pid <= 0) return;
  runner.killed = true;
  ::kill(-runner.pid, SIGKILL);
  // Reaped only after the signal: until then the dead leader keeps its number, so the group id
  // cannot pass to strangers.
  if (!runner.reaped) {
    reap_child(runner.pid);
    runner.reaped = true;
  }
}

void remove_sandbox_directory(SandboxedRunner& runner) { remove_sandbox_directory(runner.directory); }

// The order matters: the address is held until the runner is dead, and the folder goes last, when
// neither the runner nor its display server is there to use it.
void kill_and_reap_runner(SandboxedRunner& runner) {
  kill_runner_group(runner);
  runner.display_address.reset();
  if (runner.nested_display) stop_nested_display(*runner.nested_display);
  remove_sandbox_directory(runner);
}

BrowserErrorCode runner_exit_status(SandboxedRunner& runner, RunnerExitState& out) {
  // Once reaped, the pid may belong to another process and must not be waited on. If the kill came
  // before any look, this reports kExited while `exit` stays empty.
  if (runner.reaped || runner.exit) {
    out = RunnerExitState::kExited;
    return BrowserErrorCode::kOk;
  }
  // Zeroed because waitid with WNOHANG also succeeds when nothing has ended; a si_pid still 0 is
  // what tells that case apart.
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the ended leader unreaped, which keeps its pid reserved for the group kill.
    r = ::waitid(P_PID, static_cast<id_t>(runner.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return BrowserErrorCode::kHostIoFailed;
  if (info.si_pid == 0) {
    out = RunnerExitState::kRunning;
    return BrowserErrorCode::kOk;
  }
  // si_status is an exit code or a signal number depending on the flag before it: exit(3) gives
  // {true-if-signalled: false, 3}, a SIGKILL gives {true, 9}.
  runner.exit = ChildExit{info.si_code != CLD_EXITED, info.si_status};
  out = RunnerExitState::kExited;
  return BrowserErrorCode::kOk;
}

// Ends both directions but leaves the descriptor open, so its number cannot be reused while other
// code still refers to it.
void shutdown_pipe_socket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The connection is ended first and its descriptor closed only once the runner is dead.
void shutdown_runner(RunnerLink& link) {
  shutdown_pipe_socket(link.socket.get());
  kill_and_reap_runner(link.runner);
  link.socket.reset();
  browser_link::drop_pipe_session(link.session);
}

void teardown_runner(RunnerLink& link, SecretBytes& worker_key) {
  shutdown_runner(link);
  // The worker's key is a copy apart from the session's, so dropping the session does not clear
  // it.
  worker_key = SecretBytes();
}

}  // namespace zarim
