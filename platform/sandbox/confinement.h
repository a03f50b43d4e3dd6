#pragma once
// Applies a launcher's rules to the calling process, which must be single
// threaded (the launcher's main). In order:
//   1. a new mount namespace (and a user namespace mapping only the caller's
//      own ids when not root; a network namespace with --no-network), every
//      mount made private;
//   2. a detached copy of each writable subtree and file taken while the tree
//      is still as it was (so a writable subpath under a mask stays reachable);
//   3. every mount read-only, recursively;
//   4. by depth, outermost first: the writable copies put back at their
//      paths, and each mask covered by an empty tmpfs (a directory) or an
//      empty file (anything else); the masks then made read-only and checked
//      to hide what they cover;
//   5. the working directory entered again by path, so it lies on the new
//      mounts;
//   6. no_new_privs; Landlock (unless --no-landlock) handling every write
//      right the kernel knows, allowing them only beneath the writable
//      subpaths, file writes on the writable files, and from ABI 6 scoping
//      abstract Unix sockets and signals to the sandbox;
//   7. every capability dropped: bounding, ambient, inheritable, permitted and
//      effective, with the root securebits locked.
// The first step that cannot be applied stops everything: the caller runs
// nothing and reports the failure.

#include <optional>
#include <string>

#include "platform/sandbox/launcher_options.h"

namespace zarim {

struct ConfinementFailure {
  int error_number = 0;
  std::string step;
};

std::optional<ConfinementFailure> confine_process(const LauncherOptions& options);

}  // namespace zarim
