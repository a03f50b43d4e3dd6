#pragma once
// The browser runner's own X display: a nested X server (Xephyr) started for
// one browser session, shown as one window on the user's display, and the
// only display the runner and everything it starts can reach.
//
// The server is itself confined: it runs under the sandbox launcher with
// --nested-display (an empty network namespace, writes only in its own
// folder, which it sees as its /tmp). It never sees the user's display
// socket, nor any authority of that display: its one way there is the
// application's relay (platform/display_relay), listening in its folder at
// its /tmp/.X11-unix/X1, which serves the processes of the server's own run
// alone and gives every connection the session's untrusted cookie
// (display_grant.h) whatever the server sent. The folder is in the
// application's private folder, which every other run masks. A runner that
// takes the server over therefore holds no more than an untrusted connection,
// on a display with access control or without. Its own server has access
// control: the one cookie it knows is the runner's, made for this session.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/browser/error_tail.h"
#include "desktop/src/browser/runner_sandbox.h"
#include "desktop/src/lib/secret_buffer.h"
#include "native/browser_link/contract_records.h"
#include "platform/display_grant/display_grant.h"
#include "platform/display_grant/host_window.h"
#include "platform/display_relay/display_relay.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace zarim {

inline constexpr std::string_view kNestedDisplayDirectoryPrefix = "zarim-browser-display-";
inline constexpr const char* kNestedDisplayServer = "/usr/bin/Xephyr";
// The runner's window title, which the server's window on the user's display
// carries.
inline constexpr const char* kNestedDisplayTitle = "zarim Code Browser Inspector";

struct NestedDisplayRequest {
  std::string user_display;              // the application's DISPLAY
  std::string user_socket;               // its socket (local_display_socket)
  std::optional<std::string> tmpdir;     // the application's TMPDIR, hidden from it
  // Where its folder is made: the application's private folder, which no
  // other run can reach (runner_sandbox.h).
  std::string private_folder;
  std::vector<std::string> masks;        // what the runner hides too
  int width = 1280;                      // the window's size, in pixels
  int height = 800;
  // The server program and arguments after its own: a test's stand-in takes
  // the server's place under exactly the server's launch.
  std::string server = kNestedDisplayServer;
  std::vector<std::string> extra_arguments;
};

struct NestedDisplay {
  pid_t pid = -1;  // the launcher's, also its process group
  bool stopped = false;
  SandboxDirectory directory;            // the server's folder (its /tmp), in the private folder
  std::string socket;                    // the server's socket, in that folder
  SecretBytes cookie;                    // the runner's, cleansed once written
  std::optional<DisplayGrant> grant;     // the server's untrusted cookie on the user's display
  std::unique_ptr<DisplayRelay> relay;   // the server's one way to the user's display, with that cookie
  std::uint32_t window = 0;              // its window there
  std::unique_ptr<WindowHold> hold;      // which keeps that window's size and place
  std::optional<ErrorTail> errors;       // the server's standard error
};

// Why a start of the server, or of the runner after it, failed, for the log:
// the step that failed, and, once the process was started, how it had ended
// (none: still running when the start gave up) and its last lines of
// standard error.
struct LaunchFailure {
  std::string step;
  bool started = false;
  std::optional<ChildExit> exit;
  std::vector<std::string> last_lines;
};

// The lines of standard error a failed start quotes.
inline constexpr std::size_t kQuotedStartLines = 8;

// Starts the server and waits until it accepts connections (it says so on a
// pipe: -displayfd), with its window on the user's display hidden, placed
// clear of this process's windows and held at the session's size.
// kReleaseGateClosed when the server program is missing or not root-owned,
// the user's display grants no untrusted connection, or the server or its
// window does not come up (a display that cannot host it); kHostIoFailed
// when the folder or the process cannot be made. Nothing is left on failure;
// `failure`, when given, says what failed.
browser_link::BrowserErrorCode start_nested_display(const SandboxLauncher& launcher,
                                                    const NestedDisplayRequest& request, NestedDisplay& out,
                                                    LaunchFailure* failure = nullptr);

// Shows the server's window on the user's display, which the start leaves
// hidden: once the runner's first page is ready. A window gone meanwhile
// (the server ended) is logged and left.
void show_nested_display(NestedDisplay& display);

// The runner's authority file, in the server's folder (kRunnerAuthorityName):
// the server's cookie for display `number`, written once (the copy held here
// is cleansed). Its path, or nullopt on failure.
inline constexpr std::string_view kRunnerAuthorityName = "runner-authority";
std::optional<std::string> write_nested_display_authority(NestedDisplay& display, const std::string& number);

// How the server ended, once it has (its launcher ends as it did); nullopt
// while it runs. It stays to be reaped by stop_nested_display.
std::optional<ChildExit> nested_display_exit(const NestedDisplay& display);

// SIGKILL to the server's whole run, its reap, the relay's stop (joined),
// the end of its window's hold, the revocation of its grant on the user's
// display (a refusal is logged), and the removal of its folder; once however
// often called.
void stop_nested_display(NestedDisplay& display);

}  // namespace zarim
