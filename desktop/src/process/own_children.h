#pragma once
// The child processes of this process that have not been reaped, each held by
// a pidfd (which names its process, never one given its pid later): for the
// kill of a run's group; and the program's own descendants, for its end,
// which ends whatever is left of them.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

// Our unreaped children, only those in process group `group` when given.
std::vector<UniqueFd> own_unreaped_children(std::optional<pid_t> group = std::nullopt);

// Kills every process descended from this one (its children, theirs, ...)
// that /proc lists now, with SIGKILL: the sandbox launcher of the web view's
// helpers passes no signal on, and a helper it started may already have been
// handed to another parent. How many were killed. For the program's end
// while a thread of it waits in the kernel: that thread keeps every
// descriptor of the program open, so the processes that would end once their
// channel to it closes (the web view's helpers) are ended instead.
std::size_t end_own_descendants();

}  // namespace zarim
