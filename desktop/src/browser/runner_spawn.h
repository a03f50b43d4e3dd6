#pragma once
// Starting the browser runner under the sandbox launcher, and stopping it
// again: the launch is one process group whose leader is the runner; the
// group is killed once, the leader reaped, and the sandbox directory removed.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/browser/error_tail.h"
#include "desktop/src/browser/runner_sandbox.h"
#include "desktop/src/lib/secret_buffer.h"
#include "desktop/src/lib/unique_fd.h"
#include "native/browser_link/contract_records.h"
#include "native/browser_link/pipe_session.h"
#include "desktop/src/browser/launcher_spawn.h"
#include "desktop/src/browser/nested_display.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace zarim {

// The descriptor number at which the runner finds the key pipe's read end
// ("--key-fd 3").
inline constexpr int kRunnerKeyFd = kPassedFd;

struct SandboxedRunner {
  pid_t pid = -1;  // also the process group id
  bool killed = false;
  bool reaped = false;
  SandboxDirectory directory;
  std::optional<NestedDisplay> nested_display;  // stopped once the runner is killed
  std::optional<ErrorTail> errors;              // its standard error
  // How it ended, once runner_exit_status saw it end (before any kill).
  std::optional<ChildExit> exit;
  // The abstract address of the display number its display is shown under
  // (RunnerDisplay::held), until it is gone.
  UniqueFd display_address;
};

struct RunnerSpawnRequest {
  std::string runner_path;               // canonical, as verified
  std::vector<std::string> arguments;    // build_runner_arguments with key fd kRunnerKeyFd
  std::string socket_path;               // the "--socket" value: its directory stays reachable
  // Where that directory is when not at that path (shown there instead).
  std::string socket_directory;
  pid_t origin_process_group = 0;        // the "--origin-pgid" value: the origin broker's group
  std::vector<std::string> masks;        // see runner_launch_masks
  std::optional<std::string> tmpdir;     // the application's TMPDIR
  // The application's private folder (runner_sandbox.h), which the masks
  // hold: the nested display's folder and the runner's X authority go there.
  // A launch with a display needs it.
  std::optional<std::string> private_folder;
  std::optional<std::string> display;    // the application's DISPLAY
  int window_width = 1280;               // the nested display's window, in pixels
  int window_height = 800;
};

// What the runner hides: what a contained run hides, /tmp whole (its agents'
// and multiplexers' sockets; the display's socket and the runner's own socket
// directory are put back), /run whole (services' sockets) and the keyring
// folder of the Secret Service.
std::vector<std::string> runner_launch_masks(const std::optional<std::filesystem::path>& app_data_dir,
                                             const std::optional<std::filesystem::path>& private_folder = std::nullopt);

// The Unix socket of a local X display ("[unix]:N[.S]"), when it exists as a
// socket file: "/tmp/.X11-unix/XN".
std::optional<std::string> local_display_socket(const std::optional<std::string>& display);

// How the runner reaches a local display: its socket shown in the runner's
// private /tmp under a display number whose abstract address we hold, bound
// and never listening. X clients try the abstract address first and fall
// back to the socket file only when nothing listens there, while Landlock
// refuses another process's abstract address with "not permitted", which
// ends the attempt. The address is shared by the whole host: an X server
// started there between a look and the runner's connection would take it,
// so it is held, not looked at, from the choice until the runner is gone.
struct RunnerDisplay {
  std::string socket;     // the display's socket
  std::string shown_at;   // "/tmp/.X11-unix/XM"
  std::string display;    // ":M", the runner's DISPLAY
  std::string number;     // "M"
  UniqueFd held;          // bound to "@/tmp/.X11-unix/XM"
};
std::optional<RunnerDisplay> runner_display_for(const std::optional<std::string>& display);
// The same for any display socket "…/XN".
std::optional<RunnerDisplay> show_display_socket(const std::string& socket);

// The launcher passes its file checks and its probe.
bool sandbox_exec_trusted(const SandboxLauncher& launcher);

// Creates the sandbox directory and starts the runner in it through the
// launcher, executed in place (its pid and group are the ones the link
// checks), with the origin broker answering the origin check it can no
// longer make itself, the temporary root masked too, and only the display's
// socket and the socket directory reachable in /tmp. `key_read_end` reaches the runner at kRunnerKeyFd and is
// closed here in every case. Codes: kReleaseGateClosed when the launcher is
// not trusted; kRequestInvalid for a directory the profile cannot name;
// kHostIoFailed when the directory or the process cannot be made, or the
// launcher reports that nothing ran. A failure leaves no directory behind.
// With a display, the runner draws on a nested display of its own
// (nested_display.h), shown as the one display socket in its /tmp, with that
// server's cookie in an authority file in its sandbox directory; it has no
// connection to the user's display at all. A display that cannot host the
// nested server is kReleaseGateClosed: never the user's display instead.
// `failure`, when given, says what failed: the nested display server's
// start (`display`), or the runner's own launch.
struct RunnerLaunchFailure {
  bool display = false;
  LaunchFailure detail;
};
browser_link::BrowserErrorCode spawn_sandboxed_runner(const SandboxLauncher& launcher,
                                                      const RunnerSpawnRequest& request,
                                                      UniqueFd key_read_end, SandboxedRunner& out,
                                                      RunnerLaunchFailure* failure = nullptr);

// SIGKILL to the whole group and a blocking reap, once however often called.
void kill_runner_group(SandboxedRunner& runner);
// kill_runner_group, the display grant's revocation, then the directory's
// removal.
void kill_and_reap_runner(SandboxedRunner& runner);
void remove_sandbox_directory(SandboxedRunner& runner);

enum class RunnerExitState { kRunning, kExited };
// A non-blocking wait that records how the runner ended and leaves it to
// kill_runner_group to reap (its group stays reserved until then);
// kHostIoFailed when the wait fails.
browser_link::BrowserErrorCode runner_exit_status(SandboxedRunner& runner, RunnerExitState& out);

void shutdown_pipe_socket(int fd);

// The application's side of one runner connection.
struct RunnerLink {
  SandboxedRunner runner;
  UniqueFd socket;
  browser_link::RunnerPipeSession session;  // its session id and generation are the link's
  std::uint16_t origin_port = 0;
  pid_t origin_process_group = 0;
  std::uint64_t next_command_sequence = 1;
};

// Shuts the socket down, kills and reaps the group, removes the directory,
// closes the socket and drops the session (its key cleansed).
void shutdown_runner(RunnerLink& link);
// shutdown_runner, and the worker's own copy of the key is cleansed too.
void teardown_runner(RunnerLink& link, SecretBytes& worker_key);

}  // namespace zarim
