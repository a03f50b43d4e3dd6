#pragma once
// The launch settings of the runner this build packaged: its digest, the key
// its signature verifies under, and the process's own temporary directory and
// display.

#include <memory>

#include "desktop/src/browser/browser_session_worker.h"

namespace zarim {

// The build's digest and key, the launcher given (none: no launch), and this
// process's TMPDIR and DISPLAY (its own XAUTHORITY reaches the display through the
// environment).
std::shared_ptr<const RunnerLaunchSettings> packaged_runner_launch_settings(
    std::shared_ptr<const SandboxLauncher> launcher);

}  // namespace zarim
