#pragma once
// For a run executed in place (no PID namespace keeps other processes out of
// its reach): a second system-call filter that refuses, with EPERM, every
// call that re-limits or re-prioritises a process named by number, unless
// the number is 0, the caller itself. Signals and tracing are Landlock's to
// refuse; these calls it does not see. A thread naming itself by its own id
// is refused too: a priority the run cannot set only costs it speed.
//
// It also keeps every process of the run in the run's process group, the one
// its caller kills to end it: setsid and setpgid fail with EPERM, whatever
// their arguments (a double fork leaves the group no more than a fork does;
// a PID or user namespace of its own moves no process out of it either).

#include <linux/filter.h>

#include <vector>

#include "desktop/src/lib/result.h"

namespace zarim {

// The program libseccomp makes of this rule (compiled_filters.h installs it).
Result<std::vector<sock_filter>> compile_process_target_filter();

}  // namespace zarim
