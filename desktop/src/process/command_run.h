#pragma once
// The run of one prepared preset to completion and what preset runs, managed
// runs and shell runs share around it: the request record, the runId
// requirement, preparation with or without a mission grant's cap, the
// detection of a stop committed before a run was registered, the run step
// itself (run_prepared_command), the result record with its output digest
// and safe receipt result, and the result rebuilt from a committed receipt.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/process/contained_process.h"
#include "desktop/src/process/preset_run.h"
#include "desktop/src/process/run_phase.h"
#include "desktop/src/receipts/mission_grant.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/receipt_records.h"

namespace zarim {

struct WorkspaceSession;
class ReceiptStore;

// The one argument "request" of run_command and start_managed_command.
struct RunCommandRequest {
  std::string operation_id;
  std::string workspace_id;
  std::optional<std::string> run_id;
  std::optional<std::string> cwd;
  std::string preset_id;
  PermissionMode permission_mode = PermissionMode::kAsk;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_output_bytes;
  std::optional<MissionGrantAuthorization> mission_grant;
};

std::optional<RunCommandRequest> decode_run_command_request(const Json& value, std::string& reason);


// The boundary text of a mode: full access for "full", else Seatbelt.
std::string_view execution_boundary_text(PermissionMode mode);

struct CommandRunResult {
  std::string run_id;
  std::string preset_id;
  std::string display;
  std::string program;  // lossy text
  std::vector<std::string> argv;
  std::string cwd;  // portable ("." for the root); plain ("" for the root) on a replay
  std::optional<int> exit_code;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;
  bool cancelled = false;
  RunPhase phase = RunPhase::kFailed;
  std::uint64_t duration_ms = 0;
  std::string command_sha256;
  std::string action_sha256;
  PermissionMode permission_mode = PermissionMode::kAsk;
  std::optional<ReceiptSummary> receipt;

  bool is_error() const { return is_error_phase(phase); }
};

// The reply's "data": members in the documented order, "receipt" last.
Json command_run_result_json(const CommandRunResult& result);

// The receipt's binding to the exact output returned: receipt_result_digest
// of canonical {"stdoutSha256","stderrSha256","exitCode","timedOut","cancelled"}.
Result<std::string> output_result_sha256(const CommandRunResult& result);
// The "command" safe result committed for a finished run.
Result<SafeReceiptResult> command_safe_result(const CommandRunResult& result);

// receipt_run_id_required when absent; else validate_run_id.
Status require_run_id(const std::optional<std::string>& run_id);

PresetRunRequest preset_run_request(const RunCommandRequest& request);
// Session still active (workspace_not_open), mode not review
// (permission_mode_blocked), then prepare_preset_run without a grant cap.
Result<PreparedRun> prepare_run_without_grant(const WorkspaceSession& session, const RunCommandRequest& request);
// The same, the time-out capped at the grant's remaining milliseconds.
Result<PreparedRun> prepare_run_under_grant(const WorkspaceSession& session, const RunCommandRequest& request,
                                            std::uint64_t grant_remaining_ms);

// Whole milliseconds from `now` until the grant's deadline (truncated);
// mission_grant_expired when fewer than 1000 remain.
Result<std::uint64_t> grant_remaining_ms(const MissionGrant& grant, UtcInstant now = utc_now());

// A run prepared under a mission grant, with what its registration needs.
struct GrantedRunPreparation {
  PreparedRun run;
  std::string grant_id;
  UtcInstant deadline;
};

// find_mission_grant, authorize_mission_operation (runCommand, the preset),
// grant_remaining_ms, prepare_run_under_grant; the grant's execution lock is
// held from the authorisation until the run is prepared.
Result<GrantedRunPreparation> prepare_granted_run(const AppState& state, const WorkspaceSession& session,
                                                  const RunCommandRequest& request);

// A preset run prepared (under its grant's execution lock when it names one)
// and its receipt request with the run's facts ("presetId", "timeoutMs",
// "outputLimit", "cwdHmac", and "missionGrantHmac" for a granted run), ready
// for admission.
struct PreparedPresetOperation {
  PreparedRun run;
  std::optional<std::string> grant_id;
  UtcInstant grant_deadline;
  PreparedOperation operation;
};
Result<PreparedPresetOperation> prepare_preset_operation(const AppState& state, const WorkspaceSession& session,
                                                         const RunCommandRequest& request,
                                                         OperationClass operation_class);

// The registration of a granted run: the request must still name its grant
// (mission_grant_missing), which is found and authorised again, and the run
// is entered while the grant's execution lock is held, so a revocation either
// refuses it here or finds it in the table.
Result<ProcessRegistration> register_granted_process(const AppState& state, const WorkspaceSession& session,
                                                     const RunCommandRequest& request, const std::string& run_id,
                                                     const std::string& grant_id, UtcInstant deadline);

// Under the store's lock: a committed stop_command receipt of this workspace
// whose stop result names this runId and this start request digest.
bool committed_stop_exists(ReceiptStore& store, std::string_view workspace_id, std::string_view run_id,
                           std::string_view start_request_digest);

// A confined run needs a usable sandbox launcher:
// macos_execution_boundary_unavailable when it has none; and a working
// folder that no view or mask of the run would meet
// (check_confined_run_paths's refusal). Checked before
// approval, so that a run that could never start is recorded as not executed
// and the user is not asked about it.
Status check_execution_boundary(const PreparedRun& run, const ContainedRunContext& context);

// The run step: the session must be active and the registration this exact
// run's (released here when not); then run_contained_process in Seatbelt mode,
// or direct mode for a run prepared in mode full. The result has no receipt.
Result<CommandRunResult> run_prepared_command(const WorkspaceSession& session, const PreparedRun& run,
                                              ProcessRegistration registration,
                                              std::shared_ptr<LiveProcessOutput> live_output,
                                              const ContainedRunContext& context);

// A committed run replayed from its receipt: the stored safe result must be a
// command result of this run and these digests with a valid phase. Output
// empty, both truncation flags set, cwd in its plain form.
Result<CommandRunResult> replayed_command_result(const PreparedRun& run,
                                                 const std::optional<SafeReceiptResult>& stored,
                                                 const ReceiptSummary& summary);

}  // namespace zarim
