#pragma once
// Applies a launcher's rules to the calling process, which must be single
// threaded (the launcher's main). enter_confinement, in order:
//   1. new mount and IPC namespaces (and a user namespace mapping only the
//      caller's own ids when not root; a network namespace with --no-network;
//      a PID namespace for the run's children unless the program must see
//      processes outside it), every mount made private, and an anonymous
//      session keyring;
//   2. a detached copy of each writable subtree and file taken while the tree
//      is still as it was (so a writable subpath under a mask stays
//      reachable); a fresh tmpfs for a profile's /dev/shm;
//   3. every mount read-only, recursively;
//   4. by depth, outermost first: the writable copies and the read-only
//      copies of the exposed paths put back at their paths, and each mask covered by an empty tmpfs (a directory) or an
//      empty file (anything else); /dev/mqueue, and /dev/shm unless the
//      profile writes it, are masks too; the masks then made read-only and
//      checked to hide what they cover;
//   5. the working directory entered again by path, so it lies on the new
//      mounts.
// restrict_process, in the process that goes on to run the program:
//   6. no_new_privs; Landlock handling every write right the kernel knows,
//      allowing them only beneath the writable subpaths, file writes on the
//      writable files and /dev/null, from ABI 5 refusing every device ioctl,
//      and from ABI 6 scoping abstract Unix sockets and signals to the
//      sandbox (required for a run executed in place, which has no PID
//      namespace to keep them in);
//   7. every capability dropped: bounding, ambient, inheritable, permitted and
//      effective, with the root securebits locked;
//   8. the system-call filter (syscall_filter.h), as compiled when the
//      launcher was built (compiled_filters.h): no kernel keys, and with
//      --no-network no socket but IPv4, IPv6 and Unix stream pairs; executed
//      in place, also the process-target filter (process_target_filter.h),
//      which keeps every process in the run's process group.
// The first step that cannot be applied stops everything: the caller runs
// nothing and reports the failure.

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
  // Emptied by this process before it made the run's init (which inherits
  // it): nothing to drop again.
  bool bounding_set_empty = false;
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
