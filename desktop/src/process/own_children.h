#pragma once
// The child processes of this process that have not been reaped, each held by
// a pidfd (which names its process, never one given its pid later): for the
// kill of a run's group, and for the program's end, which tells whatever
// children are left to end.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

// Our unreaped children, only those in process group `group` when given.
std::vector<UniqueFd> own_unreaped_children(std::optional<pid_t> group = std::nullopt);

// Sends SIGTERM to each of our children still unreaped; how many were sent
// it. For the program's end while a thread of it waits in the kernel: that
// thread keeps every descriptor of the program open, so the children that
// would end once their channel to it closes (the web view's helpers) are
// told instead.
std::size_t tell_own_children_to_end();

}  // namespace zarim
