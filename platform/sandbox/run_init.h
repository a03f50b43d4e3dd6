#pragma once
// How the launcher starts a run in a PID namespace of its own.
//
// The launcher (L: the process its caller spawned, leader of its own session
// and process group) makes the namespace's first process, the run's init
// (I), as a second child of its caller (CLONE_PARENT), in L's process group.
// I mounts a /proc of the run's own, applies the remaining rules, starts the
// program (P) and then:
//   - reaps every process the namespace hands it;
//   - once P has ended, waits while any live process is still in L's process
//     group (a background job of the program keeps the run going, as it
//     would outside), then exits, which ends every process left in the
//     namespace, whatever group or session it moved to;
//   - passes a signal that L forwarded on to P.
// I dies with the thread that spawned L (parent-death signal), so a caller
// that dies takes the run with it.
// L forwards the catchable signals sent to it to I, waits until I has ended
// (and with it every process of the run), and ends as P did: the same exit
// code, or the same signal. A failure before the program runs is reported on
// the status descriptor as for any launch, with kLaunchFailedStatus.
//
// For the caller: SIGKILL to L's process group ends the run; the run is over
// once every child of the caller in that group (L and I) is reaped
// (reap_launch in sandbox_launcher.h).

#include <optional>
#include <string_view>

#include "platform/sandbox/confinement.h"
#include "platform/sandbox/launcher_options.h"

namespace zarim {

[[noreturn]] void run_in_pid_namespace(const LauncherOptions& options, ConfinedRun& run,
                                       std::optional<int> status_fd);

// A probe that applied every rule but could not make the run's view here
// (ConfinedRun::view_failure) reports why as a failure record, and still
// exits 0: the launcher can be used, and each run says the same when it starts.
void report_probe_view(const ConfinedRun& run, std::optional<int> status_fd);

// Reports why nothing ran (on the status descriptor, or standard error
// without one) and exits with kLaunchFailedStatus.
[[noreturn]] void exit_launch_failed(std::optional<int> status_fd, int error_number, std::string_view step);

}  // namespace zarim
