// stop_command: a durable request to stop one process run of a workspace. It
// names the run's start receipt by its request digest and reaches the process
// only through the stop flag of its registration; a start that registers
// later finds the committed stop and does not begin.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/process/command_presets.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/process/stop_digest.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

namespace {

using Clock = std::chrono::steady_clock;

struct StopCommandRequest {
  std::string operation_id;
  std::string workspace_id;
  std::string run_id;
};

// Reads all three fields before asking finish() for a failure; a partly filled request is then
// discarded and only the reason is passed back.
std::optional<StopCommandRequest> decode_stop_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "StopCommandRequest", {"operationId", "workspaceId", "runId"});
  StopCommandRequest r;
  r.operation_id = d.required_string("operationId");
  r.workspace_id = d.required_string("workspaceId");
  r.run_id = d.required_string("runId");
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

struct StopReply {
  bool stop_requested = false;
  ReceiptSummary receipt;
};

// Answers a repeated stop from its committed receipt, without touching the process table or the
// start receipt again. The stored result must exist, be a stop result, name the same run and
// start, and carry its digest and signature before it is used.
Result<StopReply> replayed_stop(const AdmissionReplay& replay, std::string_view run_id,
                                std::string_view original_digest) {
  if (!replay.safe_result) {
    return new_api_error("operation_receipt_corrupt", "The committed Stop receipt is missing its safe result.");
  }
  const auto* stop = std::get_if<StopReceiptResult>(&*replay.safe_result);
  if (!stop) return new_api_error("operation_receipt_class_mismatch", "The receipt result does not match Stop.");
  // The run id alone is not enough: a receipt for the same run id but another start request digest
  // belongs to a different run generation and is refused.
  if (stop->run_id != run_id || stop->original_start_request_digest != original_digest) {
    return new_api_error("operation_receipt_mismatch",
                         "The committed Stop receipt does not match the original run generation.");
  }
  if (replay.summary.result_digest.empty() || replay.summary.receipt_signature.empty()) {
    return new_api_error("operation_receipt_corrupt", "The committed Stop receipt is missing its proof.");
  }
  // The flag is the one committed the first time. A stop stored with true is answered with true
  // even if the run has ended since.
  return StopReply{stop->stop_requested, replay.summary};
}

// Works in a fixed order: find the start, admit and approve the stop's own receipt, set the flag,
// commit, then release the start's active reference. Errors before admission return directly,
// since there is no stop receipt yet; once the receipt is approved, a failed flag request or
// commit is also recorded against its token.
Result<StopReply> stop_run(const AppState& state, const StopCommandRequest& request) {
  ZARIM_TRY(validate_run_id(request.run_id));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceSession session,
                         require_open_workspace(*state.open_workspaces, request.workspace_id));
  ZARIM_ASSIGN_OR_RETURN(std::shared_ptr<ReceiptStore> store, ensure_receipt_store(state.receipt_store));

  // Looked up before admission because the start's digest is an input of the stop's own digest and
  // of the stored binding.
  const std::optional<std::string> original = find_original_start_digest(*store, request.workspace_id, request.run_id);
  if (!original) {
    return new_api_error("receipt_start_not_found", "The stop request has no durable original process-start receipt.");
  }
  // The same workspace, run and start always give the same digest, so a repeated request can be
  // recognised; a different start under the same run id changes it.
  const std::string digest = stop_digest(request.workspace_id, request.run_id, *original);
  ZARIM_ASSIGN_OR_RETURN(PreparedOperation operation,
                         prepare_native_operation_request(state.receipt_store, session, request.operation_id,
                                                          OperationClass::kStopCommand, PermissionMode::kAsk, digest,
                                                          std::nullopt, request.run_id,
                                                          {{"originalStartRequestDigest", *original}}));

  AdmissionOutcome admitted = admit_operation_receipt(*store, operation.request);
  if (auto* refused = std::get_if<AdmissionRefused>(&admitted)) return refused->error;
  if (auto* failed = std::get_if<AdmissionPreviouslyFailed>(&admitted)) return previously_failed_error(*failed);
  if (auto* replay = std::get_if<AdmissionReplay>(&admitted)) return replayed_stop(*replay, request.run_id, *original);
  // std::get throws if the variant holds anything else, so the refused, previously failed and
  // replayed outcomes must all have returned above.
  const NativeOperationToken token = std::get<AdmissionAdmitted>(admitted).token;
  ZARIM_TRY(approve_operation_receipt(*store, token));

  // The workspace check and the flag in one critical section of the table.
  Result<bool> flagged = request_workspace_process_stop(*state.processes, request.workspace_id, request.run_id);
  // Recorded as a failure before execution, since the request for the stop flag did not succeed.
  if (!flagged.ok()) return fail_operation_receipt(*store, token, flagged.error(), /*before_execution=*/true);
  // No registration: a start admitted but not yet registered still holds its
  // receipt's active reference, and will find this stop when it registers.
  const bool stop_requested = *flagged || find_start_receipt(*store, request.workspace_id, request.run_id, *original);

  Result<ReceiptSummary> committed =
      commit_operation_receipt(*store, token, StopReceiptResult{request.run_id, stop_requested, *original});
  // By now the flag may already be set, so a failed commit cannot be treated as if nothing had
  // happened; the receipt is marked as having an uncommitted result instead.
  if (!committed.ok()) return mark_operation_result_uncommitted(*store, token, committed.error());
  // Comes after the commit, so the start's active reference is given up only once the stop is
  // durable. With stop_requested false no active reference was found, and there is nothing to
  // release.
  if (stop_requested) ZARIM_TRY(release_receipt_active_reference(*store, request.workspace_id, request.run_id));
  return StopReply{stop_requested, *committed};
}

void stop_command(Call& call) {
  auto request = decode_request<StopCommandRequest>(call, &decode_stop_request);
  if (!request) return;
  // Taken after decoding, so the audited duration covers the stop itself and not the parsing of
  // the request.
  const auto started = Clock::now();
  Result<StopReply> stopped = stop_run(call.app.state, *request);
  // A failed stop is rejected here directly; only a stop that produced a reply continues to
  // answer_audited.
  if (!stopped.ok()) return call.resolver.reject(stopped.error());
  Json data = Json::object();
  data["runId"] = request->run_id;
  data["stopRequested"] = stopped->stop_requested;
  write_receipt_field(data, stopped->receipt);
  AuditedOutcome outcome = Result<Json>(std::move(data));
  outcome.workspace_id = request->workspace_id;
  outcome.resource = request->run_id;
  outcome.details = Json{{"stopRequested", stopped->stop_requested}};
  answer_audited(call, "stop_command", started, std::move(outcome));
}

}  // namespace

// stop_command has internal linkage, so this row is what makes it reachable from the command
// table.
void append_stop_command(std::vector<CommandRow>& rows) {
  rows.push_back({"stop_command", CommandKind::kSync, &stop_command});
}

}  // namespace zarim
