#pragma once
// One start of the sandbox launcher as the browser's launches make it: its
// own session and process group, stdin and stdout on the null device,
// standard error on the null device or a given pipe, one descriptor
// passed at kPassedFd and the launcher's status pipe at kLaunchStatusFd, and
// nothing else inherited.

#include <sys/types.h>

#include <string>
#include <vector>

#include "desktop/src/lib/unique_fd.h"
#include "native/browser_link/contract_records.h"

namespace zarim {

// Where the started program finds `passed` (the runner's key pipe, a nested
// display's readiness pipe).
inline constexpr int kPassedFd = 3;
// Where the launcher reports a launch that ran nothing.
inline constexpr int kLaunchStatusFd = 4;

// Spawns `argv` (the launcher's, from SandboxLauncher::argv with
// kLaunchStatusFd) with `environment` in `working_directory`, `passed` at
// kPassedFd (closed here in every case), and waits for the launcher's report:
// kOk with the launcher's pid once the program runs; kHostIoFailed when it
// cannot be started or ran nothing (then already reaped). `error_output`,
// when given, is the program's standard error (closed here in every case).
browser_link::BrowserErrorCode spawn_launcher(std::vector<std::string> argv, std::vector<std::string> environment,
                                              UniqueFd passed, const std::string& working_directory, pid_t& out,
                                              UniqueFd error_output = {});

// A blocking reap of one child, retrying interruptions.
void reap_child(pid_t pid);

}  // namespace zarim
