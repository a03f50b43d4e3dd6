// The preset commands: list the presets a workspace can run, detect its
// runtimes, preview one run, and run one to completion under a durable
// receipt.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/process/command_presets.h"
#include "desktop/src/process/command_run.h"
#include "desktop/src/process/command_run_dialog.h"
#include "desktop/src/process/preset_run.h"
#include "desktop/src/process/workspace_runtimes.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

namespace {

using Clock = std::chrono::steady_clock;

// Decoded for both the preset listing and the runtime detection, which need nothing beyond the
// workspace.
struct ListCommandPresetsRequest {
  std::string workspace_id;
};

std::optional<ListCommandPresetsRequest> decode_list_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "ListCommandPresetsRequest", {"workspaceId"});
  ListCommandPresetsRequest r;
  r.workspace_id = d.required_string("workspaceId");
  // Failures are collected while the members are read and asked for once here, so r leaves this
  // function only if the whole record decoded; reason is written only on failure.
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// Mirrors the run request closely enough to prepare the same kind of run, but carries no run id,
// since a preview starts nothing.
struct InspectCommandRequest {
  std::string workspace_id;
  std::optional<std::string> cwd;
  std::string preset_id;
  PermissionMode permission_mode = PermissionMode::kAsk;
  std::optional<std::uint64_t> timeout_ms;
};

std::optional<InspectCommandRequest> decode_inspect_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "InspectCommandRequest", {"workspaceId", "cwd", "presetId", "permissionMode", "timeoutMs"});
  InspectCommandRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.cwd = d.optional_string("cwd");
  r.preset_id = d.required_string("presetId");
  r.permission_mode = decode_permission_mode_member(d);
  r.timeout_ms = d.optional_uint<std::uint64_t>("timeoutMs");
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// The request's cwd when it holds something besides white space.
std::optional<std::string> cwd_resource(const std::optional<std::string>& cwd) {
  // Trimming serves only the test. A cwd of three spaces gives no resource, while " src" is
  // returned with its leading space intact.
  if (!cwd || trim_unicode_white_space(*cwd).empty()) return std::nullopt;
  return *cwd;
}

bool session_active(const WorkspaceSession& session) {
  // A session without a flag counts as inactive. The flag is shared and can change at any moment,
  // so callers test it again after slow work instead of keeping an earlier answer.
  return session.active && session.active->load(std::memory_order_acquire);
}

// Gathers what a contained run needs from the application. The data directory is copied under the
// store's mutex and stays empty when there is no receipt store; the launcher is null when there is
// no platform.
ContainedRunContext application_run_context(const AppHandle& app) {
  std::optional<std::filesystem::path> data_dir;
  if (app.state.receipt_store) {
    std::lock_guard lock(app.state.receipt_store->mutex);
    data_dir = app.state.receipt_store->app_data_dir;
  }
  return contained_run_context(app.platform ? app.platform->sandbox_launcher : nullptr, data_dir,
                               app.state.private_folder);
}

void list_command_presets(Call& call) {
  auto request = decode_request<ListCommandPresetsRequest>(call, &decode_list_request);
  if (!request) return;
  const auto started = Clock::now();
  auto session = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!session.ok()) return call.resolver.reject(session.error());
  const CommandPresetListing listing = describe_command_presets(session->root);
  Json presets = Json::array();
  std::uint64_t available = 0;
  for (const auto& status : listing.presets) {
    // Counted separately because the audit details hold totals only: three presets of which two
    // can run are recorded as presets 3, available 2.
    if (status.available) ++available;
    presets.push_back(command_preset_status_json(status));
  }
  Json data = Json::object();
  data["presets"] = std::move(presets);
  data["executionBoundary"] = std::string(listing.execution_boundary);
  AuditedOutcome outcome = Result<Json>(std::move(data));
  outcome.workspace_id = request->workspace_id;
  outcome.details = Json{{"presets", listing.presets.size()}, {"available", available}};
  answer_audited(call, "list_command_presets", started, std::move(outcome));
}

void inspect_workspace_runtimes(Call& call) {
  auto request = decode_request<ListCommandPresetsRequest>(call, &decode_list_request);
  if (!request) return;
  const auto started = Clock::now();
  auto session = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!session.ok()) return call.resolver.reject(session.error());
  if (!session_active(*session)) return call.resolver.reject(workspace_not_active_error());
  const auto runtimes = detect_workspace_runtimes(session->root);
  // Detection takes time, and the workspace may have been deactivated meanwhile. The second test
  // drops findings for a session that is no longer active.
  if (!session_active(*session)) return call.resolver.reject(workspace_not_active_error());
  AuditedOutcome outcome = Result<Json>(workspace_runtimes_json(runtimes));
  outcome.workspace_id = request->workspace_id;
  outcome.details = Json{{"processesStarted", false}};
  answer_audited(call, "inspect_workspace_runtimes", started, std::move(outcome));
}

Json command_preview_json(const PreparedRun& run) {
  // This one flag drives riskLevel, reasons, requiresConfirmation and allowed, so they cannot
  // contradict each other. Review yields "blocked", a single reason and allowed false; any other
  // mode yields "requiresConfirmation", three reasons and allowed true.
  const bool review = run.permission_mode == PermissionMode::kReview;
  Json argv = Json::array();
  for (const auto& arg : run.argv) argv.push_back(arg);
  Json reasons = Json::array();
  if (review) {
    reasons.push_back("Review mode blocks all command execution.");
  } else {
    reasons.push_back(
        "The executable and argv are selected from a native exact-match allowlist; no user shell string is "
        "parsed.");
    reasons.push_back(
        "The selected build, test, or launch target is project-controlled code and runs inside this platform's "
        "declared command boundary.");
    reasons.push_back(
        "A native exact-action confirmation is required unless Trusted mode carries an active native mission "
        "grant for this exact preset.");
  }
  Json out = Json::object();
  out["presetId"] = run.preset_id;
  out["display"] = run.display;
  out["program"] = path_text(run.executable);
  out["argv"] = std::move(argv);
  out["cwd"] = run.portable_cwd();
  out["riskLevel"] = review ? "blocked" : "requiresConfirmation";
  out["reasons"] = std::move(reasons);
  out["requiresConfirmation"] = !review;
  out["allowed"] = !review;
  out["timeoutMs"] = run.timeout_ms;
  out["commandSha256"] = run.command_sha256;
  out["actionSha256"] = run.action_sha256;
  out["permissionMode"] = std::string(permission_mode_name(run.permission_mode));
  out["executionBoundary"] = std::string(execution_boundary_text(run.permission_mode));
  return out;
}

// Prepares a run just far enough to show it: no receipt is admitted, no process registered and no
// dialog opened. The hashes in the reply come from the same prepared run as the argv and cwd
// beside them.
void inspect_command(Call& call) {
  auto request = decode_request<InspectCommandRequest>(call, &decode_inspect_request);
  if (!request) return;
  const auto started = Clock::now();
  auto session = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!session.ok()) return call.resolver.reject(session.error());

  // Review is previewed as blocked and full whether or not it is granted:
  // nothing is refused here that the run itself refuses.
  Result<PreparedRun> prepared = [&]() -> Result<PreparedRun> {
    if (!session_active(*session)) return workspace_not_active_error();
    PresetRunRequest preview;
    preview.preset_id = request->preset_id;
    preview.cwd = request->cwd;
    preview.permission_mode = request->permission_mode;
    preview.timeout_ms = request->timeout_ms;
    return prepare_preset_run(*session, preview, std::nullopt);
  }();

  // A failed preparation is not rejected on the spot like a workspace that is not open. It travels
  // on as an outcome, so answer_audited gets it with the workspace and resource attached.
  AuditedOutcome outcome = prepared.ok() ? Result<Json>(command_preview_json(*prepared)) : Result<Json>(prepared.error());
  outcome.workspace_id = request->workspace_id;
  outcome.resource = cwd_resource(request->cwd);
  // The details read from the prepared run, which exists only on success, so a failure carries
  // none.
  if (prepared.ok()) {
    outcome.details = Json{{"presetId", prepared->preset_id},
                           {"riskLevel", request->permission_mode == PermissionMode::kReview ? "blocked"
                                                                                              : "requiresConfirmation"},
                           {"commandSha256", prepared->command_sha256},
                           {"actionSha256", prepared->action_sha256},
                           {"permissionMode", std::string(permission_mode_name(request->permission_mode))}};
  }
  answer_audited(call, "inspect_command", started, std::move(outcome));
}

// What the blocking worker of one run owns. Shared, so the pool's copyable
// job can carry the move-only registration and working directory.
struct RunWork {
  AppHandle app;
  WorkspaceSession session;
  PreparedRun run;
  // Optional so that the worker can move it out and leave the slot empty. It is filled when the
  // work is built and must still be filled on every early exit that releases it.
  std::optional<ProcessRegistration> registration;
  // Shared ownership keeps the store alive for as long as the worker holds its reference to it.
  std::shared_ptr<ReceiptStore> store;
  NativeOperationToken token;
  // Either of these two flags lets the worker approve the receipt without asking the user; with
  // both false the confirmation dialog decides.
  bool mission_authorized = false;
  bool full_access_authorized = false;
  ContainedRunContext context;
};

// Takes an admitted, registered run through boundary check, approval, preconditions, execution and
// receipt commit, in that order. Each way out settles or marks the receipt through the store, and
// each one before execution also releases the registration, so the run id does not stay registered
// for a run that never started.
Result<CommandRunResult> run_command_blocking(RunWork& work) {
  ReceiptStore& store = *work.store;
  // Tested before the approval so that nobody is asked to confirm a run that the boundary would
  // refuse anyway.
  if (Status boundary = check_execution_boundary(work.run, work.context); !boundary.ok()) {
    ApiError error = fail_operation_receipt(store, work.token, boundary.error(), /*before_execution=*/true);
    work.registration->release();
    return error;
  }
  // Only the chosen branch is evaluated, so the dialog does not open for a run authorized by a
  // mission grant or by full access.
  const Status approved =
      work.mission_authorized || work.full_access_authorized
          ? approve_operation_receipt(store, work.token)
          : settle_operation_approval(store, work.token,
                                      confirm_command_run(work.app, work.session.info.name, work.run));
  if (!approved.ok()) {
    work.registration->release();
    return approved.error();
  }
  // Comes after the approval because the dialog can stay open for a long time, and what held at
  // registration may have changed by the time it is answered.
  if (Status ready = check_run_preconditions(*work.registration); !ready.ok()) {
    ApiError error = fail_operation_receipt(store, work.token, ready.error(), /*before_execution=*/true);
    work.registration->release();
    return error;
  }
  // Ownership passes to the runner here. The slot is emptied at once, so from this point nothing
  // may dereference or release work.registration.
  ProcessRegistration registration = std::move(*work.registration);
  work.registration.reset();
  Result<CommandRunResult> ran =
      run_prepared_command(work.session, work.run, std::move(registration), nullptr, work.context);
  // The process may already have started, so the receipt is failed with before_execution false,
  // unlike the exits above.
  if (!ran.ok()) return fail_operation_receipt(store, work.token, ran.error(), /*before_execution=*/false);

  CommandRunResult result = std::move(ran).value();
  // The macro returns from its enclosing function on error. Inside the lambda that return lands in
  // committed, so a failed conversion and a failed commit both reach the handling below instead of
  // leaving the worker with an unmarked receipt.
  Result<ReceiptSummary> committed = [&]() -> Result<ReceiptSummary> {
    ZARIM_ASSIGN_OR_RETURN(SafeReceiptResult safe, command_safe_result(result));
    return commit_operation_receipt(store, work.token, safe);
  }();
  // The command has run by now, but its result is not in the receipt. The caller gets an error in
  // place of the result, and the receipt is marked to tell this case from a run that failed.
  if (!committed.ok()) return mark_operation_result_uncommitted(store, work.token, committed.error());
  result.receipt = std::move(committed).value();
  return result;
}

// Keeps identifiers, flags and hashes but none of the captured output. A missing exit code or
// grant id is written as null, so the set of keys is the same for every run.
Json run_audit_details(const CommandRunResult& r, const std::optional<std::string>& grant_id) {
  return Json{{"runId", r.run_id},
              {"presetId", r.preset_id},
              {"exitCode", r.exit_code ? Json(*r.exit_code) : Json()},
              {"timedOut", r.timed_out},
              {"cancelled", r.cancelled},
              {"phase", std::string(run_phase_name(r.phase))},
              {"isError", r.is_error()},
              {"stdoutTruncated", r.stdout_truncated},
              {"stderrTruncated", r.stderr_truncated},
              {"commandSha256", r.command_sha256},
              {"actionSha256", r.action_sha256},
              {"permissionMode", std::string(permission_mode_name(r.permission_mode))},
              {"missionGrantId", grant_id ? Json(*grant_id) : Json()}};
}

// Records the run's event; answers with the result and the event, or
// rejects with the error (its event recorded, not returned).
void answer_run(Call& call, Clock::time_point started, const std::string& workspace_id,
                const std::optional<std::string>& resource, const Result<CommandRunResult>& outcome, Json details) {
  // Two kinds of failure are told apart. A command that finished with is_error set is audited as
  // "error" yet still resolves with its full result; only an outcome without a result is rejected.
  const bool success = outcome.ok() && !outcome->is_error();
  AuditEvent event = new_audit_event("run_command", workspace_id, resource, success ? "success" : "error",
                                     elapsed_millis(started), std::move(details));
  // The returned event replaces the local one because the reply must show the event as it was
  // recorded.
  event = record_audit_event(*call.app.state.audit_buffer, call.app.state.receipt_store, std::move(event));
  if (!outcome.ok()) return call.resolver.reject(outcome.error());
  Json reply = Json::object();
  reply["data"] = command_run_result_json(*outcome);
  write_audit_field(reply, event);
  call.resolver.resolve(reply);
}

// Validates the request, admits it to the receipt store, registers the process and then waits for
// a worker to finish the run. The order matters: rejections before admission leave no receipt to
// settle, while every failure after it has to be written to the receipt as well.
void run_command(Call& call) {
  auto request = decode_request<RunCommandRequest>(call, &decode_run_command_request);
  if (!request) return;
  const auto started = Clock::now();
  if (Status s = require_run_id(request->run_id); !s.ok()) return call.resolver.reject(s.error());
  const AppState state = clone_app_state(call.app.state);
  auto session = require_open_workspace(*state.open_workspaces, request->workspace_id);
  if (!session.ok()) return call.resolver.reject(session.error());
  if (Status s = require_write_access(state, request->workspace_id, request->permission_mode); !s.ok()) {
    return call.resolver.reject(s.error());
  }
  const std::optional<std::string> resource = cwd_resource(request->cwd);

  auto preparation = prepare_preset_operation(state, *session, *request, OperationClass::kRunCommand);
  if (!preparation.ok()) return call.resolver.reject(preparation.error());
  // These references point into preparation, which lives to the end of the function. The run is
  // moved into the worker's data further down, so its run id must be used before that; grant_id is
  // copied nowhere and stays readable for the audit details.
  PreparedRun& run = preparation->run;
  const std::optional<std::string>& grant_id = preparation->grant_id;
  const UtcInstant grant_deadline = preparation->grant_deadline;
  PreparedOperation& operation = preparation->operation;
  ReceiptStore& store = *operation.store;

  // Admission.
  AdmissionOutcome admitted = admit_operation_receipt(store, operation.request);
  // Admission has four outcomes. A refusal and an earlier failure are rejected, a replay is
  // answered from the stored result, and only an admitted operation goes on to start a process.
  if (auto* refused = std::get_if<AdmissionRefused>(&admitted)) return call.resolver.reject(refused->error);
  if (auto* failed = std::get_if<AdmissionPreviouslyFailed>(&admitted)) {
    return call.resolver.reject(previously_failed_error(*failed));
  }
  if (auto* replay = std::get_if<AdmissionReplay>(&admitted)) {
    // The result is rebuilt from the receipt and the freshly prepared run. Nothing is registered
    // or launched, and the audit details say replayed so the event is not taken for a second
    // execution.
    auto replayed = replayed_command_result(run, replay->safe_result, replay->summary);
    if (!replayed.ok()) return call.resolver.reject(replayed.error());
    Json details{{"replayed", true}, {"phase", std::string(run_phase_name(replayed->phase))}};
    return answer_run(call, started, request->workspace_id, resource, replayed, std::move(details));
  }
  // The three other alternatives have returned above, so this get cannot meet one of them and
  // throw.
  const NativeOperationToken token = std::get<AdmissionAdmitted>(admitted).token;

  // Registration, and a stop committed for this start before it existed.
  auto registration =
      grant_id ? register_granted_process(state, *session, *request, run.run_id, *grant_id, grant_deadline)
               : register_process(*session, run.run_id, state.processes, std::nullopt);
  // The receipt is already admitted here, so a bare rejection would leave it open; it is failed
  // first, as not yet executed.
  if (!registration.ok()) {
    return call.resolver.reject(fail_operation_receipt(store, token, registration.error(), /*before_execution=*/true));
  }
  // Looked up after registration on purpose. A stop committed earlier is found here, and one that
  // comes later finds the run id in the registry; with the order reversed, a stop falling between
  // the two steps would be missed. The function does not return, so the worker still settles the
  // receipt.
  if (committed_stop_exists(store, session->info.id, run.run_id, token.request_digest)) {
    request_process_stop(*state.processes, run.run_id);
  }

  // From here on run and registration are moved from and must not be read. The token is copied,
  // because the join failure below still needs it.
  auto work = std::make_shared<RunWork>(RunWork{call.app, *session, std::move(run), std::move(registration).value(),
                                                operation.store, token, grant_id.has_value(),
                                                request->permission_mode == PermissionMode::kFull,
                                                application_run_context(call.app)});
  Result<CommandRunResult> outcome = call.app.runtime->run_blocking([work] { return run_command_blocking(*work); });
  // The worker's own answer never arrived, so its receipt handling cannot be relied on. The
  // receipt is failed here, with before_execution false because the command may have run. Other
  // errors were returned by the worker itself and go to the audit below.
  if (!outcome.ok() && outcome.error().code == "worker_join_failed") {
    return call.resolver.reject(fail_operation_receipt(store, token, outcome.error(), /*before_execution=*/false));
  }
  // Without a result there are no run fields to report, so a failed run is audited by its error
  // code alone.
  Json details = outcome.ok() ? run_audit_details(*outcome, grant_id) : Json{{"code", outcome.error().code}};
  answer_run(call, started, request->workspace_id, resource, outcome, std::move(details));
}

}  // namespace

void append_command_preset_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"list_command_presets", CommandKind::kSync, &list_command_presets});
  rows.push_back({"inspect_workspace_runtimes", CommandKind::kSync, &inspect_workspace_runtimes});
  rows.push_back({"inspect_command", CommandKind::kSync, &inspect_command});
  // The only asynchronous row: its handler blocks until the worker is done, which can take as long
  // as the confirmation and the process together.
  rows.push_back({"run_command", CommandKind::kAsync, &run_command});
}

}  // namespace zarim
