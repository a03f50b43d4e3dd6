// start_managed_command and managed_command_status: a launch preset started
// in the background under a durable receipt committed at dispatch with the
// phase "running", run to its end by a worker thread of its own (joined at
// the orderly exit), and followed through its registry entry.

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/lib/worker_set.h"
#include "desktop/src/process/command_presets.h"
#include "desktop/src/process/command_run.h"
#include "desktop/src/process/command_run_dialog.h"
#include "desktop/src/process/managed_run_record.h"
#include "desktop/src/process/preset_run.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

namespace {

using Clock = std::chrono::steady_clock;

// Both the default and the ceiling for a run's output limit: a start without a limit gets 524288,
// one that asks for 4000000 is cut to 524288, and a smaller request such as 1000 stands.
constexpr std::uint64_t kManagedOutputLimit = 524288;
// Linux keeps 15 bytes of a thread name; the full name is
// "zarim-managed-command".
constexpr const char* kWorkerThreadName = "zarim-managed-c";

// Names the folder in the audit events. A missing or whitespace-only folder gives no resource, but
// any other text is passed on untrimmed, as the request had it.
std::optional<std::string> cwd_resource(const std::optional<std::string>& cwd) {
  if (!cwd || trim_unicode_white_space(*cwd).empty()) return std::nullopt;
  return *cwd;
}

// The data folder is copied while the store's mutex is held, and the lock is gone again before the
// context is built. Without a receipt store the data folder stays absent, and without a platform
// the launcher is passed as null.
ContainedRunContext application_run_context(const AppHandle& app) {
  std::optional<std::filesystem::path> data_dir;
  if (app.state.receipt_store) {
    std::lock_guard lock(app.state.receipt_store->mutex);
    data_dir = app.state.receipt_store->app_data_dir;
  }
  return contained_run_context(app.platform ? app.platform->sandbox_launcher : nullptr, data_dir,
                               app.state.private_folder);
}

// An absent grant becomes JSON null, so the missionGrantId member is present in the audit details
// whether or not a grant covered the run.
Json grant_id_json(const std::optional<std::string>& grant_id) { return grant_id ? Json(*grant_id) : Json(); }

// What the worker thread owns for the run's whole life.
struct ManagedRunWork {
  // A copy rather than a reference to the call's state, because the worker uses the registries and
  // the audit buffer after the start call has been answered.
  AppState state;
  WorkspaceSession session;
  PreparedRun run;
  // Optional so that it can be given up early: the start resets it on each failure path, and the
  // worker moves it out when the run begins.
  std::optional<ProcessRegistration> registration;
  std::shared_ptr<LiveProcessOutput> live_output;
  // This slot and live_output are the registry entry's own, filled in after the reservation and
  // before the thread starts, so a status call sees what the worker writes.
  std::shared_ptr<SharedSlot<ManagedRunOutcome>> outcome;
  std::optional<std::string> resource;
  std::optional<std::string> grant_id;
  // When the start request was decoded, not when the process began: the elapsed time in the
  // completion audit includes the approval dialog.
  Clock::time_point started;
  ContainedRunContext context;
};

// Carries the truncation flags but none of the output itself. A run without an exit code gets a
// null exitCode, so the member is there in either case.
Json completion_details(const CommandRunResult& r, const std::optional<std::string>& grant_id) {
  return Json{{"runId", r.run_id},
              {"presetId", r.preset_id},
              {"exitCode", r.exit_code ? Json(*r.exit_code) : Json()},
              {"timedOut", r.timed_out},
              {"cancelled", r.cancelled},
              {"phase", std::string(run_phase_name(r.phase))},
              {"isError", r.is_error()},
              {"stdoutTruncated", r.stdout_truncated},
              {"stderrTruncated", r.stderr_truncated},
              {"missionGrantId", grant_id_json(grant_id)}};
}

// How the run ended, for the log: a browser session it served points here.
std::string describe_managed_run_end(const PreparedRun& run, const ManagedRunOutcome& outcome) {
  // The cases run from the strongest reason down: an error has no result to read, and a requested
  // stop or a reached time limit is named before the exit code, so a stopped process that still
  // returned a code is logged as stopped.
  if (const auto* error = std::get_if<ApiError>(&outcome)) return "failed (" + error->code + "): " + error->message;
  const auto& r = std::get<CommandRunResult>(outcome);
  const std::string after = " after " + std::to_string(r.duration_ms) + " ms";
  if (r.phase == RunPhase::kStopped) return "stopped on request" + after;
  if (r.timed_out) return "reached its time limit of " + std::to_string(run.timeout_ms) + " ms and was ended";
  if (r.exit_code) return "exited with code " + std::to_string(*r.exit_code) + after;
  return "ended without a normal exit (by a signal)" + after;
}

// The body of the run's worker: run, say how it ended, store the outcome,
// release the start receipt's active reference and audit the completion.
void managed_run_worker(ManagedRunWork& work) {
  // Taken out of the shared work because run_prepared_command consumes the registration. The
  // optional is emptied as well, so that no moved-from registration stays behind in the work.
  ProcessRegistration registration = std::move(*work.registration);
  work.registration.reset();
  // A browser session serving the run learns of its end from the running
  // flag, and its own line then points at this run's line: the flag stays
  // set until that line is written.
  RunningFlagHold running = registration.hold_running_flag();
  // The registration is given away here, which is why the hold on its running flag had to be taken
  // first.
  Result<CommandRunResult> ran =
      run_prepared_command(work.session, work.run, std::move(registration), work.live_output, work.context);
  const std::string& workspace_id = work.session.info.id;
  // The outcome is a copy, since it is moved into the registry below while the audit still reads
  // the result from `ran`.
  ManagedRunOutcome outcome = ran.ok() ? ManagedRunOutcome(*ran) : ManagedRunOutcome(ran.error());
  std::fprintf(stderr, "zarim: background run %s (%s) ended: %s\n", work.run.run_id.c_str(), work.run.display.c_str(),
               describe_managed_run_end(work.run, outcome).c_str());
  running.clear();
  // Stored before the receipt's reference is released and the audit is written, so a status call
  // can already show the run as ended while those two steps are still to come. If the workspace
  // was closed meanwhile, the entry is gone and none is made anew.
  complete_managed_run(*work.state.managed_commands, workspace_id, work.run.run_id, work.outcome, std::move(outcome));
  // Without a usable store the release is skipped, and its own result is dropped; the completion
  // is audited either way.
  if (auto store = ensure_receipt_store(work.state.receipt_store); store.ok()) {
    (void)release_receipt_active_reference(**store, workspace_id, work.run.run_id);
  }
  // Two things must hold: the run gave a result, and that result is not an error. A stopped run
  // has a result with isError true, so it is audited as "error" along with its full details; a run
  // that gave no result leaves just its error code.
  const bool success = ran.ok() && !ran->is_error();
  Json details = ran.ok() ? completion_details(*ran, work.grant_id) : Json{{"code", ran.error().code}};
  AuditEvent event = new_audit_event("managed_command_complete", workspace_id, work.resource,
                                     success ? "success" : "error", elapsed_millis(work.started), std::move(details));
  record_audit_event(*work.state.audit_buffer, work.state.receipt_store, std::move(event));
}

// Starts the named worker in the application's worker set, which the
// orderly exit joins; the work is handed back when the thread could not be
// created or exit has begun.
Status start_worker_thread(std::shared_ptr<ManagedRunWork> work) {
  WorkerSet& workers = *work->state.workers;
  // The lambda holds its own share of the work, so the caller may drop its pointer once the thread
  // has started. A return other than 0 is an error number and means that no worker will run.
  if (int error = workers.start(kWorkerThreadName, [work] { managed_run_worker(*work); }); error != 0) {
    return io_api_error_errno("Unable to start managed command worker", error);
  }
  return ok_status();
}

// Boundary, approval and the last checks before the run is reserved, on a
// blocking worker; each failure has finalised the receipt.
Status approve_managed_run(const AppHandle& app, ManagedRunWork& work, ReceiptStore& store,
                           const NativeOperationToken& token, bool without_dialog) {
  // Checked ahead of the dialog, so the user is not asked to approve a run that its boundary would
  // refuse anyway.
  if (Status boundary = check_execution_boundary(work.run, work.context); !boundary.ok()) {
    return fail_operation_receipt(store, token, boundary.error(), /*before_execution=*/true);
  }
  const Status approved =
      without_dialog ? approve_operation_receipt(store, token)
                     : settle_operation_approval(store, token,
                                                 confirm_command_run(app, work.session.info.name, work.run));
  // Returned as it is: the approval step has already settled the receipt, and failing it again
  // here would finalise it twice.
  if (!approved.ok()) return approved;
  // Placed after the approval because the dialog can stay open for long. A stop that flagged the
  // registration in the meantime is noticed here, before a registry slot is taken or a thread
  // started.
  if (Status ready = check_run_preconditions(*work.registration); !ready.ok()) {
    return fail_operation_receipt(store, token, ready.error(), /*before_execution=*/true);
  }
  return ok_status();
}

// Serves fresh starts and replays alike. Both pass the receipt's creation time as started_at, so a
// repeated start reports the same startedAt as the first one; the fields not set here keep their
// defaults.
ManagedRunEntry entry_of(const PreparedRun& run, const std::string& workspace_id, UtcInstant started_at) {
  ManagedRunEntry entry;
  entry.workspace_id = workspace_id;
  entry.run_id = run.run_id;
  entry.preset_id = run.preset_id;
  entry.display = run.display;
  entry.program = path_text(run.executable);
  entry.argv = run.argv;
  entry.cwd = run.plain_cwd();
  entry.command_sha256 = run.command_sha256;
  entry.action_sha256 = run.action_sha256;
  entry.started_at = started_at;
  entry.permission_mode = run.permission_mode;
  return entry;
}

// Expects the event as record_audit_event returned it, so that the audit field in the reply tells
// what was recorded.
void reply_record(Call& call, Json data, const AuditEvent& event) {
  Json reply = Json::object();
  reply["data"] = std::move(data);
  write_audit_field(reply, event);
  call.resolver.resolve(reply);
}

// A committed start replayed: nothing is registered, reserved or started.
Result<Json> replayed_start(const PreparedRun& run, const std::string& workspace_id, const AdmissionReplay& replay) {
  if (!replay.safe_result) {
    return new_api_error("operation_receipt_corrupt",
                         "The committed managed-command start receipt is missing its safe result.");
  }
  const auto* start = std::get_if<CommandStartReceiptResult>(&*replay.safe_result);
  if (!start) {
    return new_api_error("operation_receipt_class_mismatch", "The receipt result does not match managed-command start.");
  }
  // The operation id alone does not prove that the request is the same. The plan just prepared
  // must agree with the stored one in its run id and both digests, or the replay is refused.
  if (start->run_id != run.run_id || start->command_sha256 != run.command_sha256 ||
      start->action_sha256 != run.action_sha256) {
    return new_api_error("operation_receipt_mismatch",
                         "The committed managed-command receipt does not match this native plan.");
  }
  ZARIM_ASSIGN_OR_RETURN(RunPhase phase, parse_run_phase(start->phase));
  // The receipt is committed at dispatch and its phase is not rewritten when the run ends, so a
  // start receipt with another phase cannot have come from this command.
  if (phase != RunPhase::kRunning) {
    return new_api_error("operation_receipt_corrupt",
                         "A managed-command start receipt must project the running dispatch phase.");
  }
  if (replay.summary.result_digest.empty() || replay.summary.receipt_signature.empty()) {
    return new_api_error("operation_receipt_corrupt",
                         "The committed managed-command start receipt is missing its proof.");
  }
  // Repeats the answer given at dispatch, not the present state: a replay after the run has ended
  // still says "running", and managed_command_status tells the rest.
  return dispatched_managed_run_json(entry_of(run, workspace_id, replay.created_at), replay.summary);
}

// The order is fixed: validate, prepare, admit the receipt, register, get approval, reserve the
// slot, start the thread, commit. From the admission on, each failure must settle the receipt, and
// from the registration on it must also release the registration, or the run id would stay taken
// by a run that never began.
void start_managed_command(Call& call) {
  auto request = decode_request<RunCommandRequest>(call, &decode_run_command_request);
  if (!request) return;
  const auto started = Clock::now();
  if (Status s = require_run_id(request->run_id); !s.ok()) return call.resolver.reject(s.error());
  // Comes before the workspace lookup, so a preset of another kind is refused with this code even
  // when the workspace id is unknown.
  if (!is_launch_preset(request->preset_id)) {
    return call.resolver.reject(new_api_error("managed_command_requires_launch_preset",
                                              "Only exact native launch presets may be started as managed "
                                              "background commands."));
  }
  // Must happen before the preparation, because the limit goes into the action digest: a request
  // for 4000000 is approved and receipted as one for 524288.
  request->max_output_bytes = std::min(request->max_output_bytes.value_or(kManagedOutputLimit), kManagedOutputLimit);

  const AppState state = clone_app_state(call.app.state);
  auto session = require_open_workspace(*state.open_workspaces, request->workspace_id);
  if (!session.ok()) return call.resolver.reject(session.error());
  if (Status s = require_write_access(state, request->workspace_id, request->permission_mode); !s.ok()) {
    return call.resolver.reject(s.error());
  }
  const std::optional<std::string> resource = cwd_resource(request->cwd);

  auto preparation = prepare_preset_operation(state, *session, *request, OperationClass::kStartManagedCommand);
  if (!preparation.ok()) return call.resolver.reject(preparation.error());
  PreparedRun& run = preparation->run;
  const std::optional<std::string>& grant_id = preparation->grant_id;
  const UtcInstant grant_deadline = preparation->grant_deadline;
  PreparedOperation& operation = preparation->operation;
  ReceiptStore& store = *operation.store;

  // Four answers are possible. Refused and previously failed both reject, so an operation id that
  // failed once does not run again; a replay answers from the stored receipt; just a new admission
  // goes on.
  AdmissionOutcome admitted = admit_operation_receipt(store, operation.request);
  if (auto* refused = std::get_if<AdmissionRefused>(&admitted)) return call.resolver.reject(refused->error);
  if (auto* failed = std::get_if<AdmissionPreviouslyFailed>(&admitted)) {
    return call.resolver.reject(previously_failed_error(*failed));
  }
  if (auto* replay = std::get_if<AdmissionReplay>(&admitted)) {
    Result<Json> record = replayed_start(run, session->info.id, *replay);
    if (!record.ok()) return call.resolver.reject(record.error());
    AuditEvent event = new_audit_event("start_managed_command", request->workspace_id, resource, "success",
                                       elapsed_millis(started),
                                       Json{{"replayed", true}, {"runId", run.run_id}, {"phase", "running"}});
    event = record_audit_event(*state.audit_buffer, state.receipt_store, std::move(event));
    return reply_record(call, std::move(*record), event);
  }
  const AdmissionAdmitted new_receipt = std::get<AdmissionAdmitted>(admitted);
  const NativeOperationToken& token = new_receipt.token;

  // Registration, and a stop committed for this start before it existed.
  auto registered =
      grant_id ? register_granted_process(state, *session, *request, run.run_id, *grant_id, grant_deadline)
               : register_process(*session, run.run_id, state.processes, std::nullopt);
  if (!registered.ok()) {
    return call.resolver.reject(fail_operation_receipt(store, token, registered.error(), /*before_execution=*/true));
  }
  // Looked up after the registration, not before. A stop that came earlier found no registration
  // to flag but left its committed receipt, which is seen here; a later stop finds the
  // registration. Checked the other way round, a stop between the two steps would be lost.
  if (committed_stop_exists(store, session->info.id, run.run_id, token.request_digest)) {
    request_process_stop(*state.processes, run.run_id);
  }

  auto work = std::make_shared<ManagedRunWork>();
  work->state = state;
  work->session = *session;
  // `run` is moved from after this line; later code must read the plan through the work or the
  // snapshot.
  work->run = std::move(run);
  work->registration = std::move(registered).value();
  work->resource = resource;
  work->grant_id = grant_id;
  work->started = started;
  work->context = application_run_context(call.app);
  // A mission grant or the full permission mode stands in for the dialog. The boundary and
  // precondition checks apply in both cases.
  const bool without_dialog = grant_id.has_value() || request->permission_mode == PermissionMode::kFull;
  Status approved = call.app.runtime->run_blocking([app = call.app, work, store = operation.store, token,
                                                    without_dialog] {
    return approve_managed_run(app, *work, *store, token, without_dialog);
  });
  if (!approved.ok()) {
    work->registration.reset();
    // This code says that the blocking task itself did not finish, so it may have left the receipt
    // open and the receipt is failed here. Other errors come from approve_managed_run, which has
    // settled it already.
    if (approved.error().code == "worker_join_failed") {
      return call.resolver.reject(fail_operation_receipt(store, token, approved.error(), /*before_execution=*/true));
    }
    return call.resolver.reject(approved.error());
  }

  // The registry entry, sharing the registration's cells.
  const PreparedRun& prepared_run = work->run;
  auto entry = std::make_shared<ManagedRunEntry>(entry_of(prepared_run, session->info.id, token.created_at));
  entry->process = work->registration->cells();
  // Copied before the entry is published in the registry. The plain fields are the handler's own
  // from then on, while the receipt, outcome and output cells stay shared with the entry.
  const ManagedRunEntry snapshot = *entry;
  if (Status reserved = reserve_run_slot(state, *session, prepared_run.run_id, entry); !reserved.ok()) {
    work->registration.reset();
    return call.resolver.reject(fail_operation_receipt(store, token, reserved.error(), /*before_execution=*/true));
  }
  // Both cells must be in place before the thread starts, since the worker reads them without a
  // lock.
  work->live_output = snapshot.live_output;
  work->outcome = snapshot.outcome;

  if (Status thread = start_worker_thread(work); !thread.ok()) {
    // The entry is already visible to status calls at this point. Storing the error as its outcome
    // keeps it from showing as running, and from counting against the workspace's limit, with no
    // worker to end it.
    complete_managed_run(*state.managed_commands, session->info.id, snapshot.run_id, snapshot.outcome,
                         thread.error());
    work->registration.reset();
    return call.resolver.reject(fail_operation_receipt(store, token, thread.error(), /*before_execution=*/true));
  }
  work.reset();

  Result<ReceiptSummary> committed = commit_operation_receipt(
      store, token,
      CommandStartReceiptResult{snapshot.run_id, snapshot.command_sha256, snapshot.action_sha256, "running"});
  // The worker is already under way, so the receipt is marked as having an uncommitted result and
  // not as failed before execution.
  if (!committed.ok()) return call.resolver.reject(mark_operation_result_uncommitted(store, token, committed.error()));
  // Opens the run to status calls, which answer operation_start_not_committed until this cell is
  // filled.
  snapshot.receipt->set(*committed);

  Json details{{"runId", snapshot.run_id},
               {"presetId", snapshot.preset_id},
               {"phase", "running"},
               {"isError", false},
               {"commandSha256", snapshot.command_sha256},
               {"actionSha256", snapshot.action_sha256},
               {"missionGrantId", grant_id_json(grant_id)}};
  AuditEvent event = new_audit_event("start_managed_command", request->workspace_id, resource, "success",
                                     elapsed_millis(started), std::move(details));
  event = record_audit_event(*state.audit_buffer, state.receipt_store, std::move(event));
  reply_record(call, dispatched_managed_run_json(snapshot, *committed), event);
}

struct ManagedCommandStatusRequest {
  std::string workspace_id;
  std::string run_id;
};

// The member list is closed: a missing member or one that is not listed makes finish() return a
// reason, and the request is turned down before any lookup.
std::optional<ManagedCommandStatusRequest> decode_status_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "ManagedCommandStatusRequest", {"workspaceId", "runId"});
  ManagedCommandStatusRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.run_id = d.required_string("runId");
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

void managed_command_status(Call& call) {
  auto request = decode_request<ManagedCommandStatusRequest>(call, &decode_status_request);
  if (!request) return;
  const auto started = Clock::now();
  if (Status s = validate_run_id(request->run_id); !s.ok()) return call.resolver.reject(s.error());
  auto session = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!session.ok()) return call.resolver.reject(session.error());
  // Searched across all workspaces so that another workspace's run can be told apart from an
  // unknown one: the first gives a mismatch error, the second not found.
  auto entry = find_managed_run_any_workspace(*call.app.state.managed_commands, request->run_id);
  if (!entry) {
    return call.resolver.reject(
        new_api_error("managed_command_not_found", "The managed command is unavailable in this application session."));
  }
  if (entry->workspace_id != request->workspace_id) {
    return call.resolver.reject(new_api_error("managed_command_workspace_mismatch",
                                              "The managed command belongs to a different workspace generation."));
  }
  const std::optional<ReceiptSummary> receipt = entry->receipt->get();
  if (!receipt) {
    // Answered through the audited path with the run id as its resource, unlike the rejections
    // above, which leave no audit event here.
    AuditedOutcome outcome = Result<Json>(
        new_api_error("operation_start_not_committed", "The managed command start is not durably committed yet."));
    outcome.workspace_id = request->workspace_id;
    outcome.resource = request->run_id;
    return answer_audited(call, "managed_command_status", started, std::move(outcome));
  }
  Json data = managed_run_status_json(*entry, *receipt);
  // Phase and isError are read before the next statement moves the data away.
  Json details{{"runId", request->run_id}, {"phase", data["phase"]}, {"isError", data["isError"]}};
  AuditedOutcome outcome = Result<Json>(std::move(data));
  outcome.workspace_id = request->workspace_id;
  outcome.resource = request->run_id;
  outcome.details = std::move(details);
  answer_audited(call, "managed_command_status", started, std::move(outcome));
}

}  // namespace

void append_managed_command_commands(std::vector<CommandRow>& rows) {
  // The start is asynchronous because it waits for the approval on a blocking worker; the status
  // call reads just what the registry already holds.
  rows.push_back({"start_managed_command", CommandKind::kAsync, &start_managed_command});
  rows.push_back({"managed_command_status", CommandKind::kSync, &managed_command_status});
}

}  // namespace zarim
