/*
 * Turns a request to run a preset into a checked plan, runs that plan in a contained process and
 * shapes the outcome for the page and for the receipt. Preparation refuses inactive workspaces and
 * review mode; under a mission grant it also authorizes the preset and limits the run to the time
 * left. prepare_preset_operation then ties the plan's digests to an operation. A process must be
 * registered before run_prepared_command, which checks that the registration belongs to this
 * workspace and run. For a command already committed, replayed_command_result rebuilds the answer
 * from the receipt and a fresh plan, without the output text.
 */
#include "desktop/src/process/command_run.h"

#include <limits>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/digests.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace zarim {

// Reads every member first and asks the decoder once at the end, so the fields of r mean nothing
// until finish() reports no failure. The reason is written only on failure.
std::optional<RunCommandRequest> decode_run_command_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "RunCommandRequest",
                  {"operationId", "workspaceId", "runId", "cwd", "presetId", "permissionMode", "timeoutMs",
                   "maxOutputBytes", "missionGrant"});
  RunCommandRequest r;
  r.operation_id = d.required_string("operationId");
  r.workspace_id = d.required_string("workspaceId");
  r.run_id = d.optional_string("runId");
  r.cwd = d.optional_string("cwd");
  r.preset_id = d.required_string("presetId");
  r.permission_mode = decode_permission_mode_member(d);
  r.timeout_ms = d.optional_uint<std::uint64_t>("timeoutMs");
  r.max_output_bytes = d.optional_uint<std::uint64_t>("maxOutputBytes");
  r.mission_grant = decode_mission_grant_member(d);
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// Every mode but full gets the Seatbelt text, including review, for which prepare_run refuses to
// run anything.
std::string_view execution_boundary_text(PermissionMode mode) {
  return mode == PermissionMode::kFull ? kFullAccessExecutionBoundary : kSeatbeltExecutionBoundary;
}

Json command_run_result_json(const CommandRunResult& r) {
  Json argv = Json::array();
  for (const auto& arg : r.argv) argv.push_back(arg);
  Json out = Json::object();
  out["runId"] = r.run_id;
  out["presetId"] = r.preset_id;
  out["display"] = r.display;
  out["program"] = r.program;
  out["argv"] = std::move(argv);
  out["cwd"] = r.cwd;
  // Null means that the process left no exit code, which a reader must be able to tell from 0.
  out["exitCode"] = r.exit_code ? Json(*r.exit_code) : Json();
  out["stdout"] = r.stdout_text;
  out["stderr"] = r.stderr_text;
  out["stdoutTruncated"] = r.stdout_truncated;
  out["stderrTruncated"] = r.stderr_truncated;
  out["timedOut"] = r.timed_out;
  out["cancelled"] = r.cancelled;
  write_run_phase_entry(out, r.phase);
  out["isError"] = r.is_error();
  out["durationMs"] = r.duration_ms;
  out["commandSha256"] = r.command_sha256;
  out["actionSha256"] = r.action_sha256;
  out["permissionMode"] = std::string(permission_mode_name(r.permission_mode));
  out["executionBoundary"] = std::string(execution_boundary_text(r.permission_mode));
  write_receipt_field(out, r.receipt);
  return out;
}

// Folds both outputs, the exit code and the two stop flags into one digest, so a receipt can vouch
// for output it does not hold. It hashes the text as kept in r, after any truncation. Call it on
// the result of an actual run: a replayed one carries no output and would give a different digest.
Result<std::string> output_result_sha256(const CommandRunResult& r) {
  const Json binding{{"stdoutSha256", sha256_hex(r.stdout_text)},
                     {"stderrSha256", sha256_hex(r.stderr_text)},
                     {"exitCode", r.exit_code ? Json(*r.exit_code) : Json()},
                     {"timedOut", r.timed_out},
                     {"cancelled", r.cancelled}};
  ZARIM_ASSIGN_OR_RETURN(std::string canonical, canonical_json_bytes(binding));
  return receipt_result_digest(canonical);
}

// Picks what may be kept in a receipt. Neither stdout nor stderr is copied; they are represented
// only by the digest computed at the end, whose failure fails the whole conversion.
Result<SafeReceiptResult> command_safe_result(const CommandRunResult& r) {
  CommandReceiptResult safe;
  safe.run_id = r.run_id;
  safe.command_sha256 = r.command_sha256;
  safe.action_sha256 = r.action_sha256;
  safe.phase = std::string(run_phase_name(r.phase));
  // A missing exit code stays missing in the receipt and does not become 0.
  if (r.exit_code) safe.exit_code = static_cast<std::int32_t>(*r.exit_code);
  safe.timed_out = r.timed_out;
  safe.cancelled = r.cancelled;
  safe.duration_ms = r.duration_ms;
  ZARIM_ASSIGN_OR_RETURN(safe.output_result_sha256, output_result_sha256(r));
  return SafeReceiptResult(std::move(safe));
}

// The decoder lets runId be absent, but a replay compares the stored run id with that of the new
// plan, so a durable command needs one that stays the same when the request is repeated.
Status require_run_id(const std::optional<std::string>& run_id) {
  if (!run_id) return new_api_error("receipt_run_id_required", "A stable runId is required for durable command replay.");
  return validate_run_id(*run_id);
}

// The workspace id and the mission grant are left out on purpose of the plan's input: the session
// stands for the first, and the second reaches preparation only as the milliseconds remaining.
PresetRunRequest preset_run_request(const RunCommandRequest& request) {
  PresetRunRequest p;
  p.preset_id = request.preset_id;
  p.cwd = request.cwd;
  p.permission_mode = request.permission_mode;
  p.timeout_ms = request.timeout_ms;
  p.max_output_bytes = request.max_output_bytes;
  p.run_id = request.run_id;
  p.operation_id = request.operation_id;
  return p;
}

namespace {

// The shared gate for runs with and without a grant. An absent grant_remaining means that no grant
// limits the timeout.
Result<PreparedRun> prepare_run(const WorkspaceSession& session, const RunCommandRequest& request,
                                std::optional<std::uint64_t> grant_remaining) {
  // A session without the flag counts as inactive, just like one whose flag is false.
  if (!session.active || !session.active->load(std::memory_order_acquire)) return workspace_not_active_error();
  if (request.permission_mode == PermissionMode::kReview) {
    return new_api_error("permission_mode_blocked", "Review mode does not allow command execution.");
  }
  return prepare_preset_run(session, preset_run_request(request), grant_remaining);
}

}  // namespace

// Does not look at request.mission_grant. A caller must have made sure that there is none, or the
// run would escape the grant's authorization and deadline.
Result<PreparedRun> prepare_run_without_grant(const WorkspaceSession& session, const RunCommandRequest& request) {
  return prepare_run(session, request, std::nullopt);
}

// Uses only the time left; the caller must already have authorized the preset under the grant, as
// prepare_granted_run does.
Result<PreparedRun> prepare_run_under_grant(const WorkspaceSession& session, const RunCommandRequest& request,
                                            std::uint64_t grant_remaining) {
  return prepare_run(session, request, grant_remaining);
}

// Whole milliseconds until the deadline, rounded down. With a deadline at 10 s + 200,000,000 ns
// and now at 8 s + 700,000,000 ns, the sum is 2,000,000,000 - 500,000,000 ns, which gives 1500.
Result<std::uint64_t> grant_remaining_ms(const MissionGrant& grant, UtcInstant now) {
  // In nanoseconds first, so that the sub-second parts truncate the whole.
  const __int128 nanos = static_cast<__int128>(grant.deadline.seconds - now.seconds) * 1'000'000'000 +
                         (static_cast<__int128>(grant.deadline.nanosecond) - now.nanosecond);
  const __int128 whole_ms = nanos / 1'000'000;
  // A deadline already past gives a negative number and is refused here too, so the conversion to
  // unsigned below never sees one.
  if (whole_ms < static_cast<__int128>(kMinCommandTimeoutMs)) {
    return new_api_error("mission_grant_expired",
                         "Less than one second remains before the native mission grant deadline.");
  }
  constexpr __int128 kMax = std::numeric_limits<std::uint64_t>::max();
  // Capped before narrowing; a larger value would wrap round to a short or arbitrary time.
  return static_cast<std::uint64_t>(whole_ms > kMax ? kMax : whole_ms);
}

// The request must carry a mission grant, as it is dereferenced unchecked;
// prepare_preset_operation tests for it first. The order runs from lookup through authorization to
// the clock, so a refused preset is never prepared.
Result<GrantedRunPreparation> prepare_granted_run(const AppState& state, const WorkspaceSession& session,
                                                  const RunCommandRequest& request) {
  ZARIM_ASSIGN_OR_RETURN(MissionGrant grant, find_mission_grant(state, session, *request.mission_grant));
  ZARIM_ASSIGN_OR_RETURN(MissionExecutionGuard guard,
                         authorize_mission_operation(grant, request.permission_mode, MissionOperationClass::kRunCommand,
                                                     std::string_view(request.preset_id)));
  // Read only after authorization succeeded, so the time handed to the plan is as fresh as
  // possible.
  ZARIM_ASSIGN_OR_RETURN(std::uint64_t remaining, grant_remaining_ms(grant));
  ZARIM_ASSIGN_OR_RETURN(PreparedRun run, prepare_run_under_grant(session, request, remaining));
  // The grant's id and deadline travel with the plan, since registration needs the same values
  // later.
  return GrantedRunPreparation{std::move(run), grant.grant_id, grant.deadline};
}

// Finds and authorizes the grant a second time, because it may have ceased to be valid since the
// plan was made. The id and deadline registered are the ones passed in from preparation, so they
// match those the plan was built on.
Result<ProcessRegistration> register_granted_process(const AppState& state, const WorkspaceSession& session,
                                                     const RunCommandRequest& request, const std::string& run_id,
                                                     const std::string& grant_id, UtcInstant deadline) {
  if (!request.mission_grant) {
    return new_api_error("mission_grant_missing", "The native mission process registration lost its exact authorization.");
  }
  ZARIM_ASSIGN_OR_RETURN(MissionGrant grant, find_mission_grant(state, session, *request.mission_grant));
  ZARIM_ASSIGN_OR_RETURN(MissionExecutionGuard guard,
                         authorize_mission_operation(grant, request.permission_mode, MissionOperationClass::kRunCommand,
                                                     std::string_view(request.preset_id)));
  // Counts from the clock's epoch. Where the clock is coarser than a nanosecond the cast drops the
  // remainder, so the registered deadline is never later than the grant's.
  const SystemTime deadline_time = SystemTime{} + std::chrono::seconds(deadline.seconds) +
                                   std::chrono::duration_cast<SystemTime::duration>(
                                       std::chrono::nanoseconds(deadline.nanosecond));
  return register_process(session, run_id, state.processes, RegistrationGrant{grant_id, deadline_time});
}

// Tells whether a stop of this very start was already committed. Holds receipt_mutex during the
// scan, which walks all receipts and skips those without a safe result instead of failing on them.
bool committed_stop_exists(ReceiptStore& store, std::string_view workspace_id, std::string_view run_id,
                           std::string_view start_request_digest) {
  std::lock_guard lock(store.receipt_mutex);
  for (const auto& [id, receipt] : store.receipts.receipts) {
    if (receipt.operation_class != OperationClass::kStopCommand || receipt.workspace_id != workspace_id ||
        receipt.state != ReceiptState::kCommitted || !receipt.safe_result) {
      continue;
    }
    const auto* stop = std::get_if<StopReceiptResult>(&*receipt.safe_result);
    // The run id alone is not enough, since the page chooses it and another start could carry the
    // same one; the digest of the start request settles which start was stopped.
    if (stop && stop->stop_requested && stop->run_id == run_id &&
        stop->original_start_request_digest == start_request_digest) {
      return true;
    }
  }
  return false;
}

// Full access runs without Seatbelt, so it must not depend on the launcher. Every other mode fails
// here if the launcher is absent or its check fails, and never falls back to an unconfined run.
Status check_execution_boundary(const PreparedRun& run, const ContainedRunContext& context) {
  if (run.permission_mode == PermissionMode::kFull) return ok_status();
  if (!context.launcher || !context.launcher->check()) {
    return new_api_error("macos_execution_boundary_unavailable", "The required macOS Seatbelt launcher is unavailable.");
  }
  return check_confined_run_paths(run.executable, run.cwd.absolute_path.string(), {}, context);
}

Result<CommandRunResult> run_prepared_command(const WorkspaceSession& session, const PreparedRun& run,
                                              ProcessRegistration registration,
                                              std::shared_ptr<LiveProcessOutput> live_output,
                                              const ContainedRunContext& context) {
  // Checked again because the workspace may have been closed after the plan was prepared.
  if (!session.active || !session.active->load(std::memory_order_acquire)) return workspace_not_active_error();
  // Must come before the registration is moved into the request, and stops a registration made for
  // another workspace or run from being used for this one.
  ZARIM_TRY(check_registration_binding(registration, session.info.id, run.run_id));

  ContainedProcessRequest request;
  request.program = run.executable;
  request.argv = run.argv;
  request.cwd = run.cwd.absolute_path;
  // Both values are borrowed from the plan, which must therefore outlive the call. The list of
  // handles must not be empty, as front() needs an element.
  request.held_cwd = HeldDirectory{run.cwd.fd(), run.cwd.handles.front().get()};
  request.timeout_ms = run.timeout_ms;
  request.max_output_bytes = static_cast<std::size_t>(run.max_output_bytes);
  request.git_mode = false;
  request.registration = std::move(registration);
  request.live_output = std::move(live_output);
  request.full_access = run.permission_mode == PermissionMode::kFull;
  // An error here means that there is no outcome to report. A command that ran and exited with a
  // failure code is instead an ordinary result with its exit code.
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome outcome, run_contained_process(std::move(request), context));

  CommandRunResult r;
  r.run_id = run.run_id;
  r.preset_id = run.preset_id;
  r.display = run.display;
  r.program = path_text(run.executable);
  r.argv = run.argv;
  r.cwd = run.portable_cwd();
  r.exit_code = outcome.exit_code();
  r.stdout_text = std::move(outcome.stdout_text);
  r.stderr_text = std::move(outcome.stderr_text);
  r.stdout_truncated = outcome.stdout_truncated;
  r.stderr_truncated = outcome.stderr_truncated;
  r.timed_out = outcome.timed_out;
  r.cancelled = outcome.cancelled;
  // The texts have been moved out of outcome by now, so the phase must not depend on them.
  r.phase = run_phase_of(outcome);
  r.duration_ms = outcome.duration_ms;
  r.command_sha256 = run.command_sha256;
  r.action_sha256 = run.action_sha256;
  r.permission_mode = run.permission_mode;
  // The receipt is left unset, because its safe result is derived from this one.
  return r;
}

// Answers from the receipt without starting a process. The stored result must exist, be of the
// finite command kind and agree with the plan just prepared; each failure has its own code.
Result<CommandRunResult> replayed_command_result(const PreparedRun& run,
                                                 const std::optional<SafeReceiptResult>& stored,
                                                 const ReceiptSummary& summary) {
  if (!stored) {
    return new_api_error("operation_receipt_corrupt", "The committed command receipt is missing its safe result.");
  }
  const auto* command = std::get_if<CommandReceiptResult>(&*stored);
  if (!command) {
    return new_api_error("operation_receipt_class_mismatch",
                         "The receipt result does not match finite command execution.");
  }
  // The digests stand for the command and its circumstances. A repeat under the same runId with,
  // say, another output limit has a different action digest and is refused, so it does not receive
  // the old result.
  if (command->run_id != run.run_id || command->command_sha256 != run.command_sha256 ||
      command->action_sha256 != run.action_sha256) {
    return new_api_error("operation_receipt_mismatch", "The committed command receipt does not match this native plan.");
  }
  // The phase is stored as text, so a name that is not recognized fails the replay.
  ZARIM_ASSIGN_OR_RETURN(RunPhase phase, parse_run_phase(command->phase));

  CommandRunResult r;
  r.run_id = run.run_id;
  r.preset_id = run.preset_id;
  r.display = run.display;
  r.program = path_text(run.executable);
  r.argv = run.argv;
  r.cwd = run.plain_cwd();
  r.exit_code = command->exit_code;
  // The receipt holds no output. Marking both streams as truncated tells the page that the missing
  // text does not mean the command printed nothing.
  r.stdout_truncated = true;
  r.stderr_truncated = true;
  r.timed_out = command->timed_out;
  r.cancelled = command->cancelled;
  r.phase = phase;
  r.duration_ms = command->duration_ms;
  r.command_sha256 = run.command_sha256;
  r.action_sha256 = run.action_sha256;
  r.permission_mode = run.permission_mode;
  r.receipt = summary;
  return r;
}


Result<PreparedPresetOperation> prepare_preset_operation(const AppState& state, const WorkspaceSession& session,
                                                         const RunCommandRequest& request,
                                                         OperationClass operation_class) {
  std::optional<std::string> grant_id;
  UtcInstant grant_deadline;
  // The lambda gives both ways of preparing one result type and lets the macro leave early with an
  // error. It fills grant_id and grant_deadline by reference, so they are set only once the
  // granted path has succeeded.
  Result<PreparedRun> prepared = [&]() -> Result<PreparedRun> {
    if (!request.mission_grant) return prepare_run_without_grant(session, request);
    ZARIM_ASSIGN_OR_RETURN(GrantedRunPreparation granted, prepare_granted_run(state, session, request));
    grant_id = granted.grant_id;
    grant_deadline = granted.deadline;
    return std::move(granted.run);
  }();
  if (!prepared.ok()) return prepared.take_error();
  PreparedRun& run = *prepared;

  // These are the effective limits after clamping, not the ones the page asked for.
  std::map<std::string, std::string> facts;
  facts["presetId"] = run.preset_id;
  facts["timeoutMs"] = std::to_string(run.timeout_ms);
  facts["outputLimit"] = std::to_string(run.max_output_bytes);
  ZARIM_ASSIGN_OR_RETURN(PreparedOperation operation,
                         prepare_native_operation_request(state.receipt_store, session, request.operation_id,
                                                          operation_class, request.permission_mode,
                                                          run.action_sha256, run.command_sha256, run.run_id, facts));
  ReceiptStore& store = *operation.store;
  // Added only now because the keyed hash needs the store, which comes with the prepared
  // operation. The directory enters the facts as that hash and not as readable text.
  ZARIM_TRY(add_identity_hmac_fact(store, operation.request.facts, "cwdHmac",
                                               "command-working-directory", run.plain_cwd()));
  // A run without a grant gets no such fact at all, which keeps it distinct from a granted one.
  if (grant_id) {
    ZARIM_TRY(
        add_identity_hmac_fact(store, operation.request.facts, "missionGrantHmac", "mission-grant-id", *grant_id));
  }
  // The deadline has meaning only when grant_id is set. run refers into prepared, which is emptied
  // here and must not be used afterwards.
  return PreparedPresetOperation{std::move(run), std::move(grant_id), grant_deadline, std::move(operation)};
}

}  // namespace zarim
