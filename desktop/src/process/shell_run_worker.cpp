/*
 * Carries an approved shell command from thread start to audit event. The job is moved into the
 * new thread, checked against its session and registration, and handed to the contained process
 * runner. A refusal before the process starts and an error from the runner end up in the same
 * ShellRunOutcome as a normal finish, so storing, releasing and auditing happen on one path for
 * all of them.
 */
#include "desktop/src/process/shell_run_worker.h"

#include "desktop/src/lib/time.h"
#include "desktop/src/lib/worker_set.h"
#include "desktop/src/process/shell_run_record.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/support_audit.h"

namespace zarim {

namespace {

// Consumes the job's registration: on each return path job.registration is empty, whether the run
// was refused or handed to the runner.
Result<ShellRunResult> run_shell(ShellWorkerJob& job) {
  // A session without an active flag counts as inactive. This check comes first, so a closed
  // workspace is reported before the binding is examined.
  if (!job.session.active || !job.session.active->load(std::memory_order_acquire)) {
    job.registration.reset();
    return workspace_not_active_error();
  }
  // Dereferences the optional, so the job must arrive with its registration filled in.
  if (Status bound = check_registration_binding(*job.registration, job.session.info.id, job.plan.run_id); !bound.ok()) {
    job.registration.reset();
    return bound.error();
  }
  ContainedProcessRequest request;
  request.program = job.plan.shell_path;
  request.argv = job.plan.argv;
  request.cwd = job.plan.cwd.absolute_path;
  // The directory goes along as an open descriptor as well as a path. Both values come from the
  // plan, which the job keeps during the run, and front() needs at least one handle there.
  request.held_cwd = HeldDirectory{job.plan.cwd.fd(), job.plan.cwd.handles.front().get()};
  request.timeout_ms = job.plan.timeout_ms;
  request.max_output_bytes = static_cast<std::size_t>(job.plan.max_output_bytes);
  request.git_mode = false;
  request.registration = std::move(job.registration);
  // Moving out of an optional leaves it engaged with a moved-from value; the reset makes it really
  // empty.
  job.registration.reset();
  // Shared with the registry record, so status calls can read output while the process is still
  // running.
  request.live_output = job.run.live_output;
  request.full_access = job.plan.permission_mode == PermissionMode::kFull;
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome outcome, run_contained_process(std::move(request), job.context));
  return shell_run_result_of(outcome);
}

}  // namespace

Json shell_completion_details(const ShellRunPlan& plan, const ShellRunOutcome& outcome,
                              const ShellRunApproval& approval) {
  if (const auto* error = std::get_if<ApiError>(&outcome)) return Json{{"code", error->code}};
  const auto& r = std::get<ShellRunResult>(outcome);
  return Json{{"runId", plan.run_id},
              {"shell", std::string(shell_kind_wire_name(plan.shell))},
              {"exitCode", r.exit_code ? Json(*r.exit_code) : Json()},
              {"timedOut", r.timed_out},
              {"cancelled", r.cancelled},
              {"phase", std::string(run_phase_name(r.phase))},
              {"isError", r.is_error},
              {"stdoutTruncated", r.stdout_truncated},
              {"stderrTruncated", r.stderr_truncated},
              {"commandSha256", plan.command_sha256},
              {"actionSha256", plan.action_sha256},
              {"nativeApprovalRequired", approval.native_approval_required},
              {"missionAuthorized", approval.mission_authorized},
              {"fullAccessAuthorized", approval.full_access_authorized}};
}

void run_shell_worker(ShellWorkerJob job) {
  Result<ShellRunResult> ran = run_shell(job);
  ShellRunOutcome outcome = ran.ok() ? ShellRunOutcome(std::move(ran).value()) : ShellRunOutcome(ran.error());
  store_shell_run_result(*job.registry, job.run, outcome);
  // A failed release is ignored on purpose of flow: the completion event below is recorded either
  // way.
  if (job.store) (void)release_receipt_active_reference(*job.store, job.session.info.id, job.plan.run_id);

  // Success needs both a process result and is_error false, so a shell that ran but ended in an
  // error phase is audited as an error.
  const bool success = std::holds_alternative<ShellRunResult>(outcome) && !std::get<ShellRunResult>(outcome).is_error;
  AuditEvent event = new_audit_event("shell_command_complete", job.session.info.id, job.resource,
                                     success ? "success" : "error", elapsed_millis(job.started),
                                     shell_completion_details(job.plan, outcome, job.approval));
  record_audit_event(*job.audit_buffer, job.receipt_slot, std::move(event));
}

Status start_shell_worker(WorkerSet& workers, std::unique_ptr<ShellWorkerJob> job) {
  // A lambda holding a shared_ptr can be copied, which one holding the unique_ptr could not.
  std::shared_ptr<ShellWorkerJob> shared(std::move(job));
  // Moves the job into the by-value parameter, so what it owns is let go when the worker body
  // returns. The job pointer must not be null.
  if (int error = workers.start(kShellWorkerThreadName, [shared] { run_shell_worker(std::move(*shared)); });
      error != 0) {
    return io_api_error_errno("Unable to start managed shell command worker", error);
  }
  return ok_status();
}

}  // namespace zarim
