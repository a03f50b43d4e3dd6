#pragma once
// Applies a launcher's rules to the calling process, which must be single
// threaded (the launcher's main). enter_confinement, in order:
//   0. the program's way followed as execve follows it (each link on it
//      and the file it ends at); the views (launcher_options.h, run_views.h)
//      opened, a run that would put a viewed folder back (a path given at
//      or above it, its working directory at or above it) refused;
//      then each mask they do not make needless opened and inspected as
//      launcher_options.h says (the user's private places made when
//      missing), before a user namespace hides which user owns what;
//   1. new mount and IPC namespaces (and a user namespace mapping only the
//      caller's own ids when not root; a network namespace with --no-network;
//      a PID namespace for the run's children unless the program must see
//      processes outside it), every mount made private, and an anonymous
//      session keyring; each view and mask found on its mount (by id), and
//      a working directory or given path at or beneath a mask refused;
//   2. a detached copy of each writable subtree and file taken while the tree
//      is still as it was; a fresh tmpfs for a profile's /dev/shm;
//   3. every mount read-only, recursively;
//   4. by depth, outermost first: each view and each mask covered by an
//      empty tmpfs (a directory) or an empty file (anything else), and the
//      writable copies and the read-only copies of the exposed paths (and of
//      a working directory or the program's file in a view) put back at
//      their paths, their mount points made in the views and masks;
//      the links on the program's way made again in the views that hide
//      them;
//   5. the view as built read back from the run's mount table, once
//      (finished_view.h): each mount the run can walk to that still shows a
//      viewed folder or a masked thing, or part of one (a bind elsewhere, one
//      a copy brought back, an overlay layered on it), covered where it is
//      shown, over the very object the table names, with what the run was
//      given beneath it put back over the cover; a path given (or the working
//      directory) that is or holds such a place of a view, or lies at or
//      beneath one of a mask, refused; the masks then made read-only and
//      checked to hide what they cover;
//   6. the working directory entered through its copy's mount, or by path,
//      so it lies on the new mounts.
// With reading limited (--read, --exec), step 2 also takes a handle of each
// readable and executable path, and step 4 puts each readable path back
// (in a view too, never where a mask hides it) as a read-only copy that
// executes nothing (noexec: no program loader can map a
// file from it); the writable copies are noexec too, so that nothing written
// by the run, nor any file of its readable paths, runs as code. An executable
// path is put back read-only with exec allowed where it lies beneath a
// readable path; beneath a writable one it is refused (write, then run).
// restrict_process, in the process that goes on to run the program:
//   7. no_new_privs; Landlock handling every write right the kernel knows,
//      allowing them only beneath the writable subpaths, file writes on the
//      writable files and /dev/null; with reading limited, handling reading
//      and executing as well: reads beneath the readable paths, the writable
//      ones and the system's read-only set (system_read_paths.h), execution
//      beneath the executable paths and of the system's program loader (which
//      the kernel opens for execution when a dynamically linked program
//      starts); from ABI 5 refusing every device ioctl,
//      and from ABI 6 scoping abstract Unix sockets and signals to the
//      sandbox (required for a run executed in place, which has no PID
//      namespace to keep them in);
//   8. every capability dropped: bounding, ambient, inheritable, permitted and
//      effective, with the root securebits locked;
//   9. the system-call filter (syscall_filter.h), as compiled when the
//      launcher was built (compiled_filters.h): no kernel keys, and with
//      --no-network no socket but IPv4, IPv6 and Unix stream pairs; executed
//      in place or for a nested display, no namespace creation, io_uring,
//      userfaultfd or perf events and only the socket kinds a browser
//      session makes; executed in place, also the process-target filter (process_target_filter.h),
//      which keeps every process in the run's process group.
// The first step that cannot be applied stops everything: the caller runs
// nothing and reports the failure. limit_program_memory, in the process that
// then executes the program, sets its memory limit last.

#include <optional>
#include <string>
#include <vector>

#include "desktop/src/lib/unique_fd.h"
#include "platform/sandbox/launcher_options.h"

namespace zarim {

struct ConfinementFailure {
  int error_number = 0;
  std::string step;
};

// What the first stage leaves for the second: the writable places, as held
// handles for Landlock.
struct ConfinedRun {
  struct Writable {
    std::string path;
    bool directory = true;
    UniqueFd handle;
  };
  std::vector<Writable> writable;
  // With reading limited: the places it is limited to (beyond the writable
  // ones and the system's set, which is opened when the rules apply).
  struct Readable {
    std::string path;
    bool directory = true;
    bool executable = false;
    UniqueFd handle;
  };
  std::vector<Readable> readable;
  bool limits_reading = false;
  // Emptied by this process before it made the run's init (which inherits
  // it): nothing to drop again.
  bool bounding_set_empty = false;
  // A probe's view that this machine's mounts kept from being made (step 5):
  // the probe applies every other rule and reports it, as it is each run's
  // own failure, not the launcher's.
  std::optional<ConfinementFailure> view_failure;
};

std::optional<ConfinementFailure> enter_confinement(const LauncherOptions& options, ConfinedRun& out);

// In the first process of the run's PID namespace: a /proc that shows only
// the run's processes, read-only.
std::optional<ConfinementFailure> mount_own_proc();

// Every capability out of the bounding set (what an execve could regain);
// the effective and permitted sets are left as they are.
std::optional<ConfinementFailure> drop_bounding_set();

// The root securebits locked, the bounding set emptied (unless this process
// emptied it before), and every other set cleared.
std::optional<ConfinementFailure> drop_capabilities(bool bounding_set_empty = false);

std::optional<ConfinementFailure> restrict_process(const LauncherOptions& options, const ConfinedRun& run);

// The program's data limit (RLIMIT_DATA, soft and hard, never above the hard
// limit it had), when the options ask for one: 0, or the errno. Only system
// calls, so a vfork child may call it just before its execve.
//
// RLIMIT_DATA rather than RLIMIT_AS: since Linux 4.7 it counts the heap, the
// private writable mappings and thread stacks, which is what a program fills
// when it is made to hold too much, but not read-only file mappings (git maps
// pack files in windows of up to 1 GiB and the index whole) nor address space
// reserved and never made writable (each thread's malloc arena reserves
// 64 MiB). An address-space limit low enough to bound the heap would make a
// large repository's pack windows fail, and one high enough for them would
// bound nothing.
int limit_program_memory(const LauncherOptions& options);

// Before any rule applies: a child that keeps the caller's view of the
// processes and answers origin questions about `process_group`
// (origin_broker.h), its socket placed at kOriginBrokerFd for the program. It
// closes every other descriptor, sets no_new_privs, keeps no capability and
// dies with this process. Started by root it also locks the root securebits
// and empties its bounding set; started by an ordinary user it cannot (no
// CAP_SETPCAP outside the launcher's user namespace) and needs not: its
// bounding set only caps what an execve could grant, which no_new_privs
// denies.
std::optional<ConfinementFailure> start_origin_broker(pid_t process_group, std::optional<int> status_fd);

}  // namespace zarim
