// The approved shell runs: start one exact shell text in the background under
// a durable receipt, after the native dialog unless full access or a covering
// mission grant allows it, and follow it by status.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/process/command_presets.h"
#include "desktop/src/process/command_run.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/process/shell_run_dialog.h"
#include "desktop/src/process/shell_run_plan.h"
#include "desktop/src/process/shell_run_record.h"
#include "desktop/src/process/shell_run_worker.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

namespace {

using Clock = std::chrono::steady_clock;

// The body of a status query. Both ids are required because runs are looked up by run id alone and
// the workspace id is then compared with the entry found.
struct ShellCommandStatusRequest {
  std::string workspace_id;
  std::string run_id;
};

// Reads the two named fields through the decoder and leaves the verdict to finished, which yields
// no request and fills reason when decoding failed.
std::optional<ShellCommandStatusRequest> decode_status_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "ShellCommandStatusRequest", {"workspaceId", "runId"});
  ShellCommandStatusRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.run_id = d.required_string("runId");
  return finished(d, std::move(r), reason);
}

// Gathers what a confined run needs from the application state. It is called twice in one start,
// for the early path check and for the worker's job, so both are built from the same sources.
ContainedRunContext application_run_context(const AppHandle& app) {
  std::optional<std::filesystem::path> data_dir;
  // Without a receipt store the data directory stays unset. The path is copied under the store's
  // mutex, and the lock ends with this block, so it is not held while the context is built.
  if (app.state.receipt_store) {
    std::lock_guard lock(app.state.receipt_store->mutex);
    data_dir = app.state.receipt_store->app_data_dir;
  }
  // A missing platform is passed on as a null launcher instead of being dereferenced.
  return contained_run_context(app.platform ? app.platform->sandbox_launcher : nullptr, data_dir,
                               app.state.private_folder);
}

// A session without an active flag counts as inactive. The acquire load makes writes published
// before a release store of the flag visible to the caller.
bool session_active(const WorkspaceSession& session) {
  return session.active && session.active->load(std::memory_order_acquire);
}

// Names the run in audit events by shell kind and command hash joined with a colon, so the command
// text itself stays out of the label.
std::string resource_label(const ShellRunPlan& plan) {
  return std::string(shell_kind_wire_name(plan.shell)) + ":" + plan.command_sha256;
}

// A plan validated under the request's grant, with what the registration
// needs of it. The grant's execution lock is held from the authorisation to
// the end of validation.
struct GrantBinding {
  // Only the id and the deadline outlive validation. The grant itself is looked up afresh at
  // registration.
  std::string grant_id;
  UtcInstant deadline;
};
struct GrantedShellPlan {
  ShellRunPlan plan;
  GrantBinding grant;
};

// Needs request.mission_grant to be set, as it is dereferenced unchecked; start_shell_command
// calls it only in that case.
Result<GrantedShellPlan> validate_under_grant(const AppState& state, const WorkspaceSession& session,
                                              const StartShellCommandRequest& request) {
  ZARIM_ASSIGN_OR_RETURN(MissionGrant grant, find_mission_grant(state, session, *request.mission_grant));
  // The guard is a local that is never read again, but its lifetime matters: it keeps the lock
  // until return, so the remaining time and the plan are both worked out under one authorisation.
  ZARIM_ASSIGN_OR_RETURN(MissionExecutionGuard guard,
                         authorize_mission_operation(grant, request.permission_mode,
                                                     MissionOperationClass::kShellCommand, std::nullopt));
  // The time left on the grant is handed to the validation, where a start without a grant passes
  // nullopt.
  ZARIM_ASSIGN_OR_RETURN(std::uint64_t remaining, grant_remaining_ms(grant));
  ZARIM_ASSIGN_OR_RETURN(ShellRunPlan plan, validate_shell_request(request, session, remaining));
  // The guard is released on this return. Receipt admission runs before registration without the
  // lock, which is why register_granted_shell_run authorises again.
  return GrantedShellPlan{std::move(plan), GrantBinding{grant.grant_id, grant.deadline}};
}

// The registration of a granted run: the grant is found and authorised
// again and the run entered while its execution lock is held, so a
// revocation either refuses the run here or finds it in the table.
Result<ProcessRegistration> register_granted_shell_run(const AppState& state, const WorkspaceSession& session,
                                                       const StartShellCommandRequest& request,
                                                       const GrantBinding& granted) {
  ZARIM_ASSIGN_OR_RETURN(MissionGrant grant, find_mission_grant(state, session, *request.mission_grant));
  ZARIM_ASSIGN_OR_RETURN(MissionExecutionGuard guard,
                         authorize_mission_operation(grant, request.permission_mode,
                                                     MissionOperationClass::kShellCommand, std::nullopt));
  // Rebuilds a clock time from whole seconds and nanoseconds since the epoch. The cast drops what
  // is finer than the clock's tick: with 100 ns ticks, 250 ns becomes 200 ns, so the deadline can
  // only move slightly earlier. The value is the one taken at validation, not one read from the
  // grant just found.
  const SystemTime deadline = SystemTime{} + std::chrono::seconds(granted.deadline.seconds) +
                              std::chrono::duration_cast<SystemTime::duration>(
                                  std::chrono::nanoseconds(granted.deadline.nanosecond));
  // The guard is still alive during this call, so the entry is made before the execution lock is
  // let go.
  return register_process(session, request.run_id, state.processes, RegistrationGrant{granted.grant_id, deadline});
}

// Details for the audit event of a fresh start. They carry the hashes of the command and the
// action, not the command text, and must be built while the plan still holds its values, before it
// is moved into the work.
Json start_audit_details(const ShellRunPlan& plan, const ShellRunApproval& approval) {
  return Json{{"runId", plan.run_id},
              {"shell", std::string(shell_kind_wire_name(plan.shell))},
              {"phase", "running"},
              {"isError", false},
              {"commandSha256", plan.command_sha256},
              {"actionSha256", plan.action_sha256},
              {"nativeApprovalRequired", approval.native_approval_required},
              {"missionAuthorized", approval.mission_authorized},
              {"fullAccessAuthorized", approval.full_access_authorized}};
}

// The committed receipt of a repeated start: the dispatch of exactly this
// plan.
Status check_replayed_start(const ShellRunPlan& plan, const std::optional<SafeReceiptResult>& stored) {
  // The checks run from the outside in: a result must exist, be of the shell start kind, name this
  // run and both hashes, and only then is its phase parsed. Each stage has its own error code, so
  // a caller can tell a damaged receipt from one that belongs to another plan.
  if (!stored) {
    return new_api_error("operation_receipt_corrupt", "The committed shell start receipt is missing its safe result.");
  }
  const auto* start = std::get_if<CommandStartReceiptResult>(&*stored);
  if (!start) {
    return new_api_error("operation_receipt_class_mismatch", "The receipt result does not match shell-command start.");
  }
  if (start->run_id != plan.run_id || start->command_sha256 != plan.command_sha256 ||
      start->action_sha256 != plan.action_sha256) {
    return new_api_error("operation_receipt_mismatch", "The committed shell receipt does not match this native plan.");
  }
  ZARIM_ASSIGN_OR_RETURN(RunPhase phase, parse_run_phase(start->phase));
  // dispatch_shell_run commits a start with the running phase and no other, so a different phase
  // cannot be a receipt written by that path. How the run ended is not recorded here.
  if (phase != RunPhase::kRunning) {
    return new_api_error("operation_receipt_corrupt", "A shell start receipt must project the running dispatch phase.");
  }
  return ok_status();
}

AuditEvent record_event(const AppHandle& app, AuditEvent event) {
  return record_audit_event(*app.state.audit_buffer, app.state.receipt_store, std::move(event));
}

// What the blocking part of one start owns, from approval to dispatch.
struct StartWork {
  // Everything is held by value or by shared pointer, because the work runs through run_blocking
  // and must not refer to locals of the handler.
  AppHandle app;
  AppState state;
  WorkspaceSession session;
  ShellRunPlan plan;
  // Optional so that it can be given up early: reset releases the registration on failure, and on
  // success it is moved into the worker's job.
  std::optional<ProcessRegistration> registration;
  std::shared_ptr<ReceiptStore> store;
  NativeOperationToken token;
  ShellRunApproval approval;
  std::string resource;
  // Taken from the steady clock at the start of the request, so elapsed times include the wait for
  // approval and are not disturbed by changes of the wall clock.
  Clock::time_point started;
};

// Approval, the last checks, the registry entry, the worker and the commit.
// Every failure before the worker starts fails the receipt and releases the
// registration.
Result<ReceiptSummary> dispatch_shell_run(StartWork& work) {
  ReceiptStore& store = *work.store;
  // The registration is released before the receipt is failed. This helper is for failures up to
  // the reserved slot; after that the registration belongs to the job.
  auto fail = [&](const ApiError& error) {
    work.registration.reset();
    return fail_operation_receipt(store, work.token, error, /*before_execution=*/true);
  };

  // Refused before the user is asked: the runner would refuse it anyway.
  if (work.plan.permission_mode != PermissionMode::kFull) {
    if (Status place = check_confined_run_paths(work.plan.shell_path, work.plan.cwd.absolute_path.string(), {},
                                                application_run_context(work.app));
        !place.ok()) {
      return fail(place.error());
    }
  }
  const Status approved = confirm_shell_run(work.app, work.plan, work.session, store, work.token,
                                            work.approval.mission_authorized, work.approval.full_access_authorized);
  // The dialog step was given the store and the token, so its error is returned as it came and
  // does not go through fail; only the registration is released here.
  if (!approved.ok()) {
    work.registration.reset();
    return approved.error();
  }
  // Approval may have waited on the user for a long time, so the registration and the session are
  // examined again afterwards. A workspace closed while the dialog was open ends here, before a
  // process exists.
  if (Status ready = check_run_preconditions(*work.registration); !ready.ok()) return fail(ready.error());
  if (!session_active(work.session)) return fail(workspace_not_active_error());

  // This is the entry that shell_command_status reads. It is shared with the run table, while the
  // worker receives a copy of it.
  auto run = std::make_shared<ShellRun>();
  run->workspace_id = work.session.info.id;
  run->run_id = work.plan.run_id;
  run->command = work.plan.command;
  run->cwd = work.plan.cwd_text();
  run->command_sha256 = work.plan.command_sha256;
  run->action_sha256 = work.plan.action_sha256;
  run->execution_boundary = std::string(shell_execution_boundary(work.plan.permission_mode));
  run->started_at = work.token.created_at;
  run->shell = work.plan.shell;
  // The process cells are taken from the registration while this function still owns it; further
  // down it moves into the job.
  run->process = work.registration->cells();
  // The slot is reserved before the worker starts, so a result can be stored under the run id
  // however quickly the command ends.
  if (Status entered = reserve_run_slot(work.state, work.session, work.plan.run_id, run); !entered.ok()) {
    return fail(entered.error());
  }

  const ShellRunPlan& plan = work.plan;
  // The plan is moved into the job just below, and the reference above then points at a moved-from
  // object. These copies are what the committed receipt is built from.
  const std::string run_id = plan.run_id;
  const std::string command_sha256 = plan.command_sha256;
  const std::string action_sha256 = plan.action_sha256;
  auto job = std::make_unique<ShellWorkerJob>(ShellWorkerJob{std::move(work.plan),
                                                             std::move(work.registration),
                                                             *run,
                                                             work.session,
                                                             work.resource,
                                                             work.started,
                                                             work.approval,
                                                             work.store,
                                                             work.state.audit_buffer,
                                                             work.state.receipt_store,
                                                             work.state.shell_commands,
                                                             application_run_context(work.app)});
  // Moving from an optional leaves it engaged with a moved-from value, so it is emptied
  // explicitly.
  work.registration.reset();
  if (Status spawned = start_shell_worker(*work.state.workers, std::move(job)); !spawned.ok()) {
    // The run already has its slot in the table, so the failure is stored there as its outcome as
    // well as in the receipt. Otherwise the entry would stay without a result.
    store_shell_run_result(*work.state.shell_commands, *run, ShellRunOutcome(spawned.error()));
    return fail_operation_receipt(store, work.token, spawned.error(), /*before_execution=*/true);
  }

  CommandStartReceiptResult dispatched;
  dispatched.run_id = run_id;
  dispatched.command_sha256 = command_sha256;
  dispatched.action_sha256 = action_sha256;
  dispatched.phase = std::string(run_phase_name(RunPhase::kRunning));
  Result<ReceiptSummary> committed = commit_operation_receipt(store, work.token, SafeReceiptResult(dispatched));
  // The worker is already running at this point, so the receipt cannot be failed as if nothing had
  // been executed. It is marked as uncommitted instead, and the run's receipt cell stays unset.
  if (!committed.ok()) return mark_operation_result_uncommitted(store, work.token, committed.error());
  // Setting the cell opens the run to status queries. Until then shell_command_status answers
  // operation_start_not_committed, even though the worker may already be busy.
  run->receipt->set(*committed);
  return committed;
}

// Validates the request, admits a durable receipt, registers the run and then hands over to
// dispatch_shell_run. The order matters: up to admission a refusal only rejects the call, while
// after it a failure must also settle the receipt.
void start_shell_command(Call& call) {
  auto request = decode_request<StartShellCommandRequest>(call, &decode_start_shell_command_request);
  if (!request) return;
  const auto started = Clock::now();
  const AppState state = clone_app_state(call.app.state);
  auto session = require_open_workspace(*state.open_workspaces, request->workspace_id);
  if (!session.ok()) return call.resolver.reject(session.error());
  if (Status s = require_write_access(state, request->workspace_id, request->permission_mode); !s.ok()) {
    return call.resolver.reject(s.error());
  }

  // Filled only when the request names a grant. Its presence later selects the extra receipt fact,
  // the kind of registration and the approval flags.
  std::optional<GrantBinding> granted;
  Result<ShellRunPlan> validated = [&]() -> Result<ShellRunPlan> {
    if (!request->mission_grant) {
      // Review mode is refused outright only without a grant. With one, the permission mode goes
      // to authorize_mission_operation, which decides.
      if (request->permission_mode == PermissionMode::kReview) {
        return new_api_error("permission_mode_blocked", "Review mode cannot start an arbitrary shell command.");
      }
      return validate_shell_request(*request, *session, std::nullopt);
    }
    ZARIM_ASSIGN_OR_RETURN(GrantedShellPlan plan, validate_under_grant(state, *session, *request));
    granted = plan.grant;
    return std::move(plan.plan);
  }();
  if (!validated.ok()) return call.resolver.reject(validated.error());
  ShellRunPlan plan = std::move(validated).value();
  const std::string resource = resource_label(plan);

  // Plain facts stored with the operation. The working directory and the grant id are added below
  // as keyed digests, so their text is not among the facts.
  std::map<std::string, std::string> facts;
  facts["shell"] = std::string(shell_kind_wire_name(plan.shell));
  facts["timeoutMs"] = std::to_string(plan.timeout_ms);
  facts["outputLimit"] = std::to_string(plan.max_output_bytes);
  auto operation = prepare_native_operation_request(state.receipt_store, *session, request->operation_id,
                                                    OperationClass::kStartShellCommand, request->permission_mode,
                                                    plan.action_sha256, plan.command_sha256, plan.run_id, facts);
  if (!operation.ok()) return call.resolver.reject(operation.error());
  ReceiptStore& store = *operation->store;
  if (Status s = add_identity_hmac_fact(store, operation->request.facts, "cwdHmac", "shell-working-directory",
                                        plan.cwd_text());
      !s.ok()) {
    return call.resolver.reject(s.error());
  }
  // Must come before admission, because the request is admitted with the facts it holds at that
  // moment.
  if (granted) {
    if (Status s = add_identity_hmac_fact(store, operation->request.facts, "missionGrantHmac", "mission-grant-id",
                                          granted->grant_id);
        !s.ok()) {
      return call.resolver.reject(s.error());
    }
  }

  // One operation id can meet four outcomes: refused, failed earlier, already committed, or newly
  // admitted. Only the last goes on to start a process.
  AdmissionOutcome admitted = admit_operation_receipt(store, operation->request);
  if (auto* refused = std::get_if<AdmissionRefused>(&admitted)) return call.resolver.reject(refused->error);
  if (auto* failed = std::get_if<AdmissionPreviouslyFailed>(&admitted)) {
    return call.resolver.reject(previously_failed_error(*failed));
  }
  if (auto* replay = std::get_if<AdmissionReplay>(&admitted)) {
    // A repeated start asks for no approval and launches nothing. Once the stored result matches
    // the plan, the answer is rebuilt from the plan and the receipt's own creation time and
    // summary, and the audit event is flagged as replayed.
    if (Status s = check_replayed_start(plan, replay->safe_result); !s.ok()) return call.resolver.reject(s.error());
    AuditEvent event = record_event(
        call.app, new_audit_event("start_shell_command", request->workspace_id, resource, "success",
                                  elapsed_millis(started),
                                  Json{{"replayed", true}, {"runId", plan.run_id}, {"phase", "running"}}));
    return call.resolver.resolve(
        write_shell_run_record(initial_shell_run_record(plan, replay->created_at, replay->summary), event));
  }
  // The other outcomes have returned by now; std::get would throw for an alternative not handled
  // above.
  const NativeOperationToken token = std::get<AdmissionAdmitted>(admitted).token;

  auto registration = granted ? register_granted_shell_run(state, *session, *request, *granted)
                              : register_process(*session, plan.run_id, state.processes, std::nullopt);
  if (!registration.ok()) {
    return call.resolver.reject(fail_operation_receipt(store, token, registration.error(), /*before_execution=*/true));
  }
  // A stop for this run may have been committed before the run was registered. It is applied now
  // that there is an entry to stop, and ahead of the approval and the launch.
  if (committed_stop_exists(store, session->info.id, plan.run_id, token.request_digest)) {
    request_process_stop(*state.processes, plan.run_id);
  }

  ShellRunApproval approval;
  approval.mission_authorized = granted.has_value();
  approval.full_access_authorized = request->permission_mode == PermissionMode::kFull;
  // The dialog is needed only when neither authority applies. A grant in full mode gives true,
  // true and false for the three flags; no grant in a lesser mode gives false, false and true.
  approval.native_approval_required = !approval.mission_authorized && !approval.full_access_authorized;
  const Json details = start_audit_details(plan, approval);
  const UtcInstant started_at = token.created_at;
  // Built now because the plan is moved away below. The empty receipt summary is a placeholder,
  // replaced by the committed one before the record is written.
  ShellRunRecord initial = initial_shell_run_record(plan, started_at, ReceiptSummary{});

  auto work = std::make_shared<StartWork>(StartWork{call.app, state, *session, std::move(plan),
                                                    std::move(registration).value(), operation->store, token, approval,
                                                    resource, started});
  // The lambda holds its own shared reference, so the work stays alive for as long as the blocking
  // task exists.
  Result<ReceiptSummary> dispatched = call.app.runtime->run_blocking([work] { return dispatch_shell_run(*work); });
  if (!dispatched.ok() && dispatched.error().code == "worker_join_failed") {
    return call.resolver.reject(fail_operation_receipt(store, token, dispatched.error(), /*before_execution=*/true));
  }
  if (!dispatched.ok()) return call.resolver.reject(dispatched.error());
  // Reached only after the commit succeeded, so the record sent to the caller carries a durable
  // receipt. It describes the launch, not the end of the command.
  initial.receipt = *dispatched;
  AuditEvent event = record_event(call.app, new_audit_event("start_shell_command", request->workspace_id, resource,
                                                            "success", elapsed_millis(started), details));
  call.resolver.resolve(write_shell_run_record(initial, event));
}

// Answers from the run table in memory and neither waits for the command nor changes it.
void shell_command_status(Call& call) {
  auto request = decode_request<ShellCommandStatusRequest>(call, &decode_status_request);
  if (!request) return;
  const auto started = Clock::now();
  if (Status s = validate_run_id(request->run_id); !s.ok()) return call.resolver.reject(s.error());
  const AppState& state = call.app.state;
  auto session = require_open_workspace(*state.open_workspaces, request->workspace_id);
  if (!session.ok()) return call.resolver.reject(session.error());

  // The shared pointer is copied under the table's mutex and used after the lock is gone. The run
  // stays valid even if its entry is removed meanwhile, and the projection does not block other
  // users of the table.
  std::shared_ptr<ShellRun> entry;
  {
    std::lock_guard lock(state.shell_commands->mutex);
    auto it = state.shell_commands->entries.find(request->run_id);
    if (it != state.shell_commands->entries.end()) entry = it->second;
  }
  if (!entry) {
    return call.resolver.reject(new_api_error("shell_command_not_found",
                                              "The managed shell command is unavailable in this application session."));
  }
  // Knowing a run id is not enough: the run must have been started from the workspace the caller
  // names.
  if (entry->workspace_id != request->workspace_id) {
    return call.resolver.reject(new_api_error("shell_command_workspace_mismatch",
                                              "The managed shell command belongs to a different workspace generation."));
  }

  // Read once, so the check for a committed start and the record built from it see the same
  // receipt.
  const std::optional<ReceiptSummary> receipt = entry->receipt->get();
  AuditedOutcome outcome = [&]() -> Result<Json> {
    if (!receipt) {
      return new_api_error("operation_start_not_committed",
                           "The managed shell command start is not durably committed yet.");
    }
    return shell_run_record_json(project_shell_run(*entry, *receipt, utc_now()));
  }();
  outcome.workspace_id = request->workspace_id;
  outcome.resource = request->run_id;
  // Phase and error flag come from the record being returned, so the audit details cannot disagree
  // with the answer. On failure there is no record to read and the details keep their default.
  if (outcome.result.ok()) {
    outcome.details = Json{{"runId", request->run_id},
                           {"phase", (*outcome.result)["phase"]},
                           {"isError", (*outcome.result)["isError"]}};
  }
  answer_audited(call, "shell_command_status", started, std::move(outcome));
}

}  // namespace

void append_shell_run_commands(std::vector<CommandRow>& rows) {
  // Starting is registered as asynchronous because it waits for approval and dispatch; the status
  // query only reads state and is synchronous.
  rows.push_back({"start_shell_command", CommandKind::kAsync, &start_shell_command});
  rows.push_back({"shell_command_status", CommandKind::kSync, &shell_command_status});
}

}  // namespace zarim
