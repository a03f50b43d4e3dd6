#pragma once
// The one way zarim-code and the IPC driver end: every local authority
// revoked, then every worker that holds a child, a runner, a receipt or an
// audit event waited for, so that nothing uses OpenSSL, the receipt store or
// a child once the process's exit handlers run. A read of a workspace that
// waits in the kernel (a mount that never answers) is not waited for, nor is
// a write past the root lock table's bound: each is left behind, fenced off
// OpenSSL and the receipt store, and touches no child
// (AsyncRuntime::run_reading, run_writing).

#include <chrono>
#include <memory>

#include "desktop/src/state/app_state.h"

namespace zarim {

class AsyncRuntime;

struct OrderlyExitBounds {
  // For the run, session and terminal workers after revocation (a run's
  // stop escalates to SIGKILL well within it), and for the store's opening.
  std::chrono::milliseconds workers{15'000};
  std::chrono::milliseconds store_opening{10'000};
};

// Revokes, lets writes under way finish within the bound, stops every
// browser session, lets running command tasks finish (refusing new ones;
// those waiting for a read or a write give it up), revokes what they
// registered meanwhile, then waits for the workers and the store's opening
// within the bounds. A bound that is hit
// is logged on standard error. Returns true when everything ended in time.
bool run_orderly_exit(const AppState& state, AsyncRuntime* runtime, const OrderlyExitBounds& bounds = {});

// After run_orderly_exit: whether it left a thread behind that may still wait
// in the kernel (a read or a write of a folder, or the receipt store's look
// into the folders of receipts in doubt). Such a thread keeps every
// descriptor of the process open.
bool exit_left_work_behind(const AppState& state, const AsyncRuntime* runtime);

}  // namespace zarim
