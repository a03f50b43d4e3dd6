#include "desktop/src/workspaces/orderly_exit.h"

#include "desktop/src/api/runtime.h"
#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/lib/worker_set.h"
#include "desktop/src/receipts/receipt_store_exit.h"
#include "desktop/src/workspaces/revocation.h"

namespace zarim {

bool run_orderly_exit(const AppState& state, AsyncRuntime* runtime, const OrderlyExitBounds& bounds) {
  (void)revoke_all_local_authorities(state);
  // A write a healthy disk completes records its outcome first; one that
  // waits in the kernel past the bound is left behind, fenced.
  if (runtime && state.root_locks) runtime->let_writes_finish(state.root_locks->stuck_write_bound);
  // A command still running may register a run or start a session after that
  // revocation; none starts once the runtime has stopped.
  if (runtime) runtime->shutdown();
  (void)revoke_all_local_authorities(state);
  // With no start under way any more: sessions of workspaces closed earlier
  // too. Each worker kills its runner's group and removes its sandbox.
  if (state.browser_sessions) drop_browser_session_registry(*state.browser_sessions);
  bool in_time = true;
  if (state.workers) in_time = state.workers->finish(bounds.workers).empty();
  // Last: a worker's completion event may have started the opening.
  if (state.receipt_store) in_time = wait_for_receipt_store_opening(state.receipt_store, bounds.store_opening) && in_time;
  return in_time;
}

bool exit_left_work_behind(const AppState& state, const AsyncRuntime* runtime) {
  if (runtime && runtime->work_left_behind()) return true;
  return receipt_store_left_a_look_behind(state.receipt_store);
}

}  // namespace zarim
