#pragma once
// How many workers a walk starts: as many as the processors this process may
// run on. The machine's core count overstates it whenever the process is
// pinned or confined to a few cores, and every worker past those only adds
// switching.

#include <cstddef>

namespace zarim {

// Processors in the calling thread's affinity mask; the machine's count when
// the mask cannot be read; at least 1.
std::size_t usable_cpu_count();

// The usable processors for 0, else the request; at least 1, at most 64.
std::size_t effective_walk_threads(std::size_t requested);

}  // namespace zarim
