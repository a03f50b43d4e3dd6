#include "desktop/src/file_mutations/mutation_frame.h"

#include <variant>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/receipts/digests.h"
#include "desktop/src/receipts/private_name_scope.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/receipt_store.h"

namespace zarim {
namespace {

bool is_join_failure(const ApiError& error) { return error.code == "worker_join_failed"; }

bool needs_dialog(DialogRule rule, PermissionMode mode) {
  if (mode == PermissionMode::kAsk) return true;
  return rule == DialogRule::kAskAndTrusted && mode == PermissionMode::kTrusted;
}

using WorkerResult = Result<std::pair<Json, Json>>;

// Checks a committed receipt's stored result before a replay uses it.
Result<FileReceiptResult> replayable_result(const MutationKind& kind, const AdmissionReplay& replay) {
  if (!replay.safe_result) return new_api_error("operation_receipt_corrupt", kind.corrupt_message);
  const auto* file = std::get_if<FileReceiptResult>(&*replay.safe_result);
  if (file == nullptr) return new_api_error("operation_receipt_class_mismatch", kind.kind_mismatch_message);
  if (file->action != operation_class_wire_name(kind.operation_class)) {
    return new_api_error("operation_receipt_class_mismatch", kind.action_mismatch_message);
  }
  return *file;
}

Status add_facts(const ReceiptStore& store, const MutationExecution& execution,
                 std::map<std::string, std::string>& facts) {
  for (const ReceiptFact& fact : execution.facts) {
    if (fact.hmac_purpose) {
      ZARIM_TRY(add_identity_hmac_fact(store, facts, fact.name, *fact.hmac_purpose, fact.value));
    } else {
      facts[fact.name] = fact.value;
    }
  }
  if (execution.grant) {
    ZARIM_TRY(add_identity_hmac_fact(store, facts, "missionGrantHmac", "mission-grant",
                                     execution.grant->mission_id + ":" + execution.grant->grant_id));
  }
  return ok_status();
}

// The grant stands in for the dialog: it must authorise this exact class.
Result<MissionExecutionGuard> authorize_grant(const AppState& state, const WorkspaceSession& session,
                                              const MutationExecution& execution) {
  ZARIM_ASSIGN_OR_RETURN(MissionGrant grant, find_mission_grant(state, session, *execution.grant));
  return authorize_mission_operation(grant, execution.mode, execution.kind.grant_class, std::nullopt);
}

// What a write whose outcome is not known left in the folder (private names,
// its target), looked at apart from the receipt records, which touch no
// folder: the program's end gives this look up like any step in the folder.
std::optional<PrivateNameScope> what_was_left(const WorkspaceSession& session, const MutationExecution& execution) {
  if (!execution.private_name_target) return std::nullopt;
  PrivateNameScope scope = private_name_scope_for(session.root, *execution.private_name_target);
  look_for_private_names(scope);
  return scope;
}

void answer(Call& call, const MutationExecution& execution, WorkerResult result) {
  AuditedOutcome outcome = result.ok() ? Result<Json>(std::move(result->first)) : Result<Json>(result.error());
  outcome.workspace_id = execution.workspace_id;
  outcome.resource = execution.resource;
  if (result.ok()) outcome.details = std::move(result->second);
  answer_audited(call, execution.kind.command, execution.started, std::move(outcome));
}

}  // namespace

std::optional<std::string> audit_resource(const std::string& text) {
  if (trim_unicode_white_space(text).empty()) return std::nullopt;
  return text;
}

Json mode_json(PermissionMode mode) { return std::string(permission_mode_name(mode)); }

Result<std::pair<Json, Json>> run_file_mutation_worker(const AppHandle& app, const WorkspaceSession& session,
                                      const std::shared_ptr<ReceiptStore>& store_ptr,
                                      const NativeOperationToken& token, const MutationExecution& execution) {
  // Every step here but the receipt records (each a store step, written
  // whole or, the program's end having come first, not at all: in doubt at
  // the next start) may wait on the folder's mount: the end gives it up.
  ReceiptStore& store = *store_ptr;
  MissionExecutionGuard hold;
  if (execution.grant) {
    Result<MissionExecutionGuard> held = authorize_grant(app.state, session, execution);
    const AsyncRuntime::StoreStep recording;
    if (!held.ok()) return fail_operation_receipt(store, token, held.error(), /*before_execution=*/true);
    hold = std::move(*held);
    ZARIM_TRY(approve_operation_receipt(store, token));
  } else if (needs_dialog(execution.kind.dialog_rule, execution.mode)) {
    Status confirmed = execution.confirm();
    const AsyncRuntime::StoreStep recording;
    ZARIM_TRY(settle_operation_approval(store, token, std::move(confirmed)));
  } else {
    const AsyncRuntime::StoreStep recording;
    ZARIM_TRY(approve_operation_receipt(store, token));
  }

  StepReport report;
  Result<MutationOutcome> stepped = execution.step(report);
  if (!stepped.ok()) {
    const bool unchanged = report.nothing_changed && !report.workspace_changed;
    if (unchanged) {
      const AsyncRuntime::StoreStep recording;
      ApiError failed = fail_operation_receipt(store, token, stepped.error(), /*before_execution=*/true);
      hold.release();
      return failed;
    }
    const bool in_doubt =
        report.workspace_changed || !receipt_failure_reason(stepped.error().code, /*before_execution=*/false);
    const std::optional<PrivateNameScope> left = in_doubt ? what_was_left(session, execution) : std::nullopt;
    const AsyncRuntime::StoreStep recording;
    ApiError failed = report.workspace_changed
                          ? fail_operation_receipt_after_change(store, token, stepped.error(), left)
                          : fail_operation_receipt(store, token, stepped.error(), /*before_execution=*/false, left);
    hold.release();
    return failed;
  }
  hold.release();

  MutationOutcome& outcome = *stepped;
  std::optional<ApiError> uncommitted;
  {
    const AsyncRuntime::StoreStep recording;
    for (const ResultIdentity& identity : outcome.identities) {
      Result<std::string> hmac = identity_hmac(store.hmac_key(), identity.purpose, identity.identity);
      if (!hmac.ok()) {
        uncommitted = hmac.error();
        break;
      }
      (identity.field == ResultIdentity::kSource ? outcome.safe_result.source_identity_hmac
                                                 : outcome.safe_result.destination_identity_hmac) = std::move(*hmac);
    }
    if (!uncommitted) {
      Result<ReceiptSummary> committed = commit_operation_receipt(store, token, SafeReceiptResult(outcome.safe_result));
      if (committed.ok()) {
        Json data = std::move(outcome.data);
        write_receipt_field(data, *committed);
        return std::make_pair(std::move(data), std::move(outcome.audit_details));
      }
      uncommitted = committed.error();
    }
  }
  // Done, but not recorded so: in doubt, with what the write left.
  const std::optional<PrivateNameScope> left = what_was_left(session, execution);
  const AsyncRuntime::StoreStep recording;
  return mark_operation_result_uncommitted(store, token, *uncommitted, left);
}

void execute_file_mutation(Call& call, const WorkspaceSession& session, MutationExecution execution) {
  Result<PreparedOperation> prepared = prepare_native_operation_request(
      call.app.state.receipt_store, session, execution.operation_id, execution.kind.operation_class,
      execution.mode, execution.action_sha256, std::nullopt, std::nullopt, {});
  if (!prepared.ok()) return call.resolver.reject(prepared.error());
  std::shared_ptr<ReceiptStore> store = prepared->store;
  if (execution.private_name_target) {
    prepared->request.private_names = private_name_scope_for(session.root, *execution.private_name_target);
  }
  if (Status facts = add_facts(*store, execution, prepared->request.facts); !facts.ok()) {
    return call.resolver.reject(facts.error());
  }

  AdmissionOutcome admission = admit_operation_receipt(*store, prepared->request);
  if (auto* refused = std::get_if<AdmissionRefused>(&admission)) return call.resolver.reject(refused->error);
  if (auto* failed = std::get_if<AdmissionPreviouslyFailed>(&admission)) {
    return call.resolver.reject(previously_failed_error(*failed));
  }
  if (auto* replay = std::get_if<AdmissionReplay>(&admission)) {
    Result<FileReceiptResult> stored = replayable_result(execution.kind, *replay);
    if (!stored.ok()) return call.resolver.reject(stored.error());
    auto [data, details] = execution.replay(*stored);
    write_receipt_field(data, replay->summary);
    return answer(call, execution, std::make_pair(std::move(data), std::move(details)));
  }
  NativeOperationToken token = std::get<AdmissionAdmitted>(admission).token;

  // The write may wait in the kernel on a mount that never answers: the
  // program's end does not wait for it. A write it gave up on under way is
  // neither failed nor applied here; the next start finds its receipt in
  // doubt unless the write recorded its outcome first.
  bool left_running = false;
  WorkerResult result = call.app.runtime->run_writing(
      [app = call.app, session, store, token, execution]() -> WorkerResult {
        return run_file_mutation_worker(app, session, store, token, execution);
      },
      left_running);
  if (!result.ok() && is_join_failure(result.error())) {
    if (left_running) return call.resolver.reject(result.error());
    // Never begun: nothing of it ran, and nothing here looks at the folder.
    return call.resolver.reject(fail_operation_receipt(*store, token, result.error(), /*before_execution=*/true));
  }
  answer(call, execution, std::move(result));
}

void inspect_file_mutation(Call& call, std::string_view action, std::chrono::steady_clock::time_point started,
                           std::string workspace_id, std::optional<std::string> resource,
                           std::function<Result<std::pair<Json, Json>>(const WorkspaceSession&)> plan) {
  Result<WorkspaceSession> session = require_open_workspace(*call.app.state.open_workspaces, workspace_id);
  if (!session.ok()) return call.resolver.reject(session.error());
  // A plan only reads the folder: neither the workspace's close nor the
  // program's end waits for it.
  const std::shared_ptr<std::atomic<bool>> active = session->active;
  WorkerResult planned =
      call.app.runtime->run_reading([session = std::move(*session), plan = std::move(plan)]() -> WorkerResult {
        return plan(session);
      });
  planned = unless_closed_while_reading(std::move(planned), active);
  if (!planned.ok() && is_join_failure(planned.error())) return call.resolver.reject(planned.error());
  AuditedOutcome outcome = planned.ok() ? Result<Json>(std::move(planned->first)) : Result<Json>(planned.error());
  outcome.workspace_id = std::move(workspace_id);
  outcome.resource = std::move(resource);
  if (planned.ok()) outcome.details = std::move(planned->second);
  answer_audited(call, action, started, std::move(outcome));
}

}  // namespace zarim
