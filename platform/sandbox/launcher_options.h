#pragma once
// The command line of zarim-sandbox-exec:
//
//   zarim-sandbox-exec -p <profile> [--mask <path>]… [--mask-own <path>]…
//                      [--made <path>]… [--expose <path>]…
//                      [--expose-as <path> <shown at>]…
//                      [--no-network] [--in-place [--origin-broker <pgid>]]
//                      [--nested-display <path>]
//                      [--read <path>]… [--exec <path>]… [--memory-limit <bytes>]
//                      [--cwd <path>]
//                      [--status-fd <n>] [--keep-fd <n>]… -- <program> <args…>
//   zarim-sandbox-exec -p <profile> [same options] --probe
//
// Options come in any order after -p; each but --mask, --mask-own, --made,
// --expose, --read, --exec and --keep-fd at most once. The
// profile is one of the shapes in sandbox_profile.h. The program must be an
// absolute path, run with `program` as its argv[0]. --probe applies every rule
// and exits 0 instead.
//
// The run stands in the folder the launcher was started in, entered through
// that folder's descriptor (working_directory.h): --cwd names the path its
// caller found for it (the kernel's path of it otherwise), which must still
// lead to it without following a link, or nothing runs.
//
// Nothing in the run has a controlling terminal: the launcher leads a session
// of its own (it calls setsid unless it already leads one), or, made a
// process-group leader in its caller's session (a shell's job), gives up the
// caller's terminal. A session leader that still has one runs nothing. A run in
// a PID namespace is started as run_init.h describes; with --in-place the
// program is executed in place (same pid, same process group).
//
// The program starts with descriptors 0-2, the --keep-fd ones and, with
// --origin-broker, the broker's socket (origin_broker.h); every other
// descriptor the launcher was started with is closed when the program is
// executed, whatever its close-on-exec flag.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"
#include "platform/sandbox/sandbox_profile.h"

namespace zarim {

// A run with a PID namespace (not a nested display's) sees /tmp, /run,
// /dev/shm and /dev/mqueue as empty folders of its own for its whole life
// (confinement.h: views; run_views.h), with only what it was given put back
// at its path, beneath a view or beneath a mask: its writable paths, its
// readable and executable ones, the exposed ones, its working directory
// (read-only where it may not write it), the program it was started for
// (each link on the way to it, and the file it ends at), and the resolver's
// configuration file where /etc/resolv.conf leads into /run. A run given a
// viewed folder itself, or one that holds it, as a path to put back (a
// writable, readable, executable or exposed path) or as its working
// directory is refused. A mask or private place beneath a view is neither
// opened nor made, unless one of those paths lies at, above or beneath it;
// a working directory or given path at or beneath a mask is refused. A view
// or mask covers the folder, not one name of it: once the view is built,
// each other mount of the run's tree that shows it or part of it is covered
// too, and a path given at or above such a place of a view (or at or beneath
// one of a mask) is refused as the folder is (confinement.h, finished_view.h).
struct LauncherOptions {
  SandboxRules rules;
  // Paths hidden from the program: a directory under an empty read-only
  // tmpfs, anything else under an empty read-only file. A writable subpath
  // inside a mask stays reachable where the run has no views (the browser
  // runner's folder in the private folder); with views it is refused.
  // The last component of a mask is not taken on trust: a link there that
  // another user owns was planted (in a folder anyone may write, such as
  // /tmp) and masks nothing; a link of the caller's own or root's is
  // followed, and what it leads to is masked. Links before the last
  // component are resolved. The mount goes over the very object opened
  // (device and inode), or the run is refused.
  std::vector<std::string> masks;
  // The user's private places (plain absolute paths): each made (0700) when
  // missing, and masked only when it is a folder (not a link) of the
  // caller's own; whatever else stands at such a name (another user's folder
  // or link, a file) holds nothing of the caller's and is left unmasked.
  // So no run starts with its user's place missing: a start made after it
  // (or after a cleaner removed the place) puts its folder under the mask.
  std::vector<std::string> own_masks;
  // Folders the caller made for this run (plain absolute paths): its
  // execution folder, a computer task's scratch folder. Each must be a folder
  // of the caller's own, reached without a link, or nothing runs. A mask that
  // lies above one (the application's data folder above a task's scratch
  // folder, the runtime folder above a temporary folder kept there) does not
  // refuse what the run is given at or beneath it: what it is given there is
  // put back over the mask, and every mask at or beneath the folder is
  // applied again over it. Views are not changed by it, and a run's path
  // that lies beneath a mask but in no such folder is refused as before.
  std::vector<std::string> made;
  // Paths that stay reachable, read-only, inside a mask, each shown at its
  // own path or at another one (a display's socket under a number whose
  // abstract address nobody holds); missing ones are skipped.
  struct Exposed {
    std::string path;
    std::string shown_at;
    bool operator==(const Exposed&) const = default;
  };
  std::vector<Exposed> exposed;
  bool no_network = false;   // an empty network namespace (no interfaces up)
  // For a program whose own pid and process group are its caller's to check
  // (the browser runner): no PID namespace, the program executed in place.
  // What the namespace would close is closed by Landlock's signal and
  // abstract-socket scopes (required) and a filter that refuses re-limiting
  // or re-prioritising any process but the caller's own.
  bool in_place = false;
  // With in_place: the process group whose loopback listeners the program may
  // ask about (origin_broker.h), answered by a broker started before any rule
  // applies.
  std::optional<pid_t> origin_broker_group;
  // A nested X server's run: an empty network namespace in which Unix
  // sockets still work (the server's own, and the one display it draws on,
  // exposed to it), and this path, the profile's one writable path, shown as
  // its /tmp instead of at its own place: the server makes its socket
  // directory and compiled keymaps there, unlinks what it finds in the
  // former, and never sees the real /tmp.
  std::optional<std::string> nested_display_tmp;
  // With either list non-empty, reading and executing are limited too
  // (confinement.h): files and folders are read only beneath `readable`, the
  // profile's writable paths and the system's read-only set
  // (system_read_paths.h); programs are executed only beneath `executable`
  // (read too) and the system's program loader. Each is a plain absolute
  // path (no "." or "..", no link on the way); missing ones are skipped. Not
  // with in_place, whose /proc is not the run's own.
  std::vector<std::string> readable;
  std::vector<std::string> executable;
  // The program's data limit in bytes (RLIMIT_DATA), set just before it is
  // executed.
  std::optional<std::uint64_t> memory_limit;
  bool probe = false;
  std::optional<int> status_fd;  // where a failure is reported (launch_report.h)
  // The path of the folder the launcher was started in, as its caller found
  // it from the descriptor it entered it through.
  std::optional<std::string> cwd;
  // Descriptors passed on to the program, at their numbers (above 2, never
  // the status descriptor).
  std::vector<int> kept_fds;
  std::string program;
  std::vector<std::string> arguments;  // after the program

  bool pid_namespace() const { return !in_place; }
  bool limits_reading() const { return !readable.empty() || !executable.empty(); }
};

// Absolute, without "." or ".." components, doubled or trailing slashes: a
// path that opening without following any link proves canonical.
bool is_plain_absolute_path(std::string_view path);

// The arguments after argv[0]. Fails with "launcher_usage" and a reason.
Result<LauncherOptions> parse_launcher_arguments(std::span<const std::string_view> args);

}  // namespace zarim

namespace zarim {

// The --status-fd number among the options (before "--"), found even when the
// rest of the command line is wrong, so that the failure can be reported.
std::optional<int> find_status_fd(std::span<const std::string_view> args);

}  // namespace zarim
