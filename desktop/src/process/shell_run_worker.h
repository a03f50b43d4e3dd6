#pragma once
// The worker of one approved shell run: a thread of the application's worker
// set that runs the shell through the contained process runner, stores how
// the run ended in the run's registry record, releases the start receipt's
// active reference and records the completion audit event. Only the orderly
// exit joins it; a closed workspace or a revocation reaches the process
// through the registration's stop flag, and a record removed meanwhile simply
// drops the result.

#include <chrono>
#include <memory>
#include <string>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/process/contained_process.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/process/shell_run_plan.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

class ReceiptStore;
class WorkerSet;

inline constexpr const char* kShellWorkerThreadName = "zarim-managed-shell-command";

// How a start was allowed; carried by both audit events of the run.
struct ShellRunApproval {
  bool native_approval_required = false;
  bool mission_authorized = false;
  bool full_access_authorized = false;
};

// Everything the worker owns.
struct ShellWorkerJob {
  ShellRunPlan plan;
  std::optional<ProcessRegistration> registration;
  ShellRun run;  // shares the record's cells
  WorkspaceSession session;
  std::string resource;  // "<shell>:<commandSha256>"
  std::chrono::steady_clock::time_point started;  // of the start command
  ShellRunApproval approval;
  std::shared_ptr<ReceiptStore> store;
  std::shared_ptr<AuditBuffer> audit_buffer;
  std::shared_ptr<ReceiptStoreSlot> receipt_slot;
  std::shared_ptr<ShellCommandRegistry> registry;
  ContainedRunContext context;
};

// The completion event's details, in their fixed order; {"code"} for a run
// that ended with an error.
Json shell_completion_details(const ShellRunPlan& plan, const ShellRunOutcome& outcome,
                              const ShellRunApproval& approval);

// The worker's body: the session still active, the registration bound to this
// run, then the run, the stored result, the released reference and the event.
void run_shell_worker(ShellWorkerJob job);

// Starts run_shell_worker in `workers` on a thread named
// "zarim-managed-shell-command" (Linux keeps its first 15 bytes). When no
// thread can be started (or exit has begun), io_error "Unable to start
// managed shell command worker: <system text>"; the job is then dropped,
// releasing its registration.
Status start_shell_worker(WorkerSet& workers, std::unique_ptr<ShellWorkerJob> job);

}  // namespace zarim
