// The IPC commands of receipt recovery, device capability, remote
// attestations and mission grants.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/receipts/grant_commands.h"
#include "desktop/src/receipts/receipt_recovery.h"
#include "desktop/src/receipts/remote_attestation.h"

namespace zarim {
namespace {

using Clock = std::chrono::steady_clock;

// Looks the store up afresh for each command, so a call made after the store becomes ready gets it
// without any retry logic here. The error comes back unchanged, for example
// "operation_receipt_initializing" while the slot is still waiting.
Result<std::shared_ptr<ReceiptStore>> store_of(const Call& call) {
  return ensure_receipt_store(call.app.state.receipt_store);
}

void list_operation_receipt_recovery_command(Call& call) {
  // A failed decode returns without touching the resolver, which relies on decode_request having
  // answered the call already. The decoded value carries nothing, so its presence is all that is
  // tested.
  if (!decode_request<std::monostate>(call, &decode_empty_receipt_request)) return;
  auto store = store_of(call);
  if (!store.ok()) return call.resolver.reject(store.error());
  call.resolver.resolve(list_operation_receipt_recovery(**store));
}

void receipt_device_capability_command(Call& call) {
  if (!decode_request<std::monostate>(call, &decode_empty_receipt_request)) return;
  auto store = store_of(call);
  if (!store.ok()) return call.resolver.reject(store.error());
  call.resolver.resolve(receipt_device_capability(**store));
}

void reconcile_operation_receipt_command(Call& call) {
  auto request = decode_request<ReconcileOperationReceiptRequest>(call, &decode_reconcile_operation_receipt_request);
  if (!request) return;
  auto store = store_of(call);
  if (!store.ok()) return call.resolver.reject(store.error());
  // Checked after the store, so an invalid request sent while the store is initializing gets the
  // readiness error, not the validation error.
  if (auto valid = validate_reconcile_request(*request); !valid.ok()) return call.resolver.reject(valid.error());
  // Runs ahead of the blocking part, so a receipt that is no longer ambiguous is refused before a
  // dialog appears. The entry found here is handed on to the reconciliation.
  auto entry = precheck_receipt_reconciliation(**store, *request);
  if (!entry.ok()) return call.resolver.reject(entry.error());
  // Everything is captured by value: the work owns its request and entry, and its shared_ptr keeps
  // the store alive while the dialog waits for an answer.
  auto reply = call.app.runtime->run_blocking([app = call.app, store = *store, request = *request, entry = *entry] {
    return reconcile_operation_receipt_blocking(app, *store, request, entry);
  });
  answer_bare(call, reply);
}

void sign_remote_operation_attestation_command(Call& call) {
  auto request = decode_request<SignRemoteOperationAttestationRequest>(
      call, &decode_sign_remote_operation_attestation_request);
  if (!request) return;
  // The store comes first: while it opens, nothing of the request is examined.
  auto store = store_of(call);
  if (!store.ok()) return call.resolver.reject(store.error());
  answer_bare(call, sign_remote_operation_attestation(**store, *request));
}

// Runs in a fixed order: validate, ask the user, fetch the store, sign. A request refused at one
// step never reaches the next, so nothing is signed without an accepted dialog.
void confirm_and_sign_remote_mcp_approval_command(Call& call) {
  auto request = decode_request<SignRemoteMcpApprovalRequest>(call, &decode_sign_remote_mcp_approval_request);
  if (!request) return;
  // Comes before the dialog so that the user is not asked about a request that would be refused
  // anyway.
  if (auto valid = validate_mcp_approval_request(*request); !valid.ok()) return call.resolver.reject(valid.error());
  auto approved = call.app.runtime->run_blocking(
      [app = call.app, request = *request] { return confirm_remote_mcp_approval(app, request); });
  if (!approved.ok()) return call.resolver.reject(approved.error());
  // The Result and the bool inside it are separate answers: an error above means no decision was
  // obtained, while false here is a refusal and gets its own code.
  if (!*approved) {
    return call.resolver.reject(new_api_error("native_mcp_approval_denied",
                                              "The remote MCP invocation was not approved in the native dialog."));
  }
  // An approval given while the store is not ready is not kept.
  auto store = store_of(call);
  if (!store.ok()) return call.resolver.reject(store.error());
  answer_bare(call, sign_mcp_approval(**store, *request));
}

void create_mission_grant_command(Call& call) {
  auto request = decode_request<CreateMissionGrantRequest>(call, &decode_create_mission_grant_request);
  if (!request) return;
  // Taken after decoding, so a request that cannot be decoded returns without reaching
  // answer_audited. The grant call below is evaluated as an argument, after this line, so time
  // measured from here includes the wait for the dialog.
  const auto started = Clock::now();
  answer_audited(call, "create_mission_grant", started,
                 create_mission_grant(call.app, *request, command_preset_catalog()));
}

void recover_mission_grant_command(Call& call) {
  auto request = decode_request<RecoverMissionGrantRequest>(call, &decode_recover_mission_grant_request);
  if (!request) return;
  const auto started = Clock::now();
  answer_audited(call, "recover_mission_grant", started, recover_mission_grant(call.app.state, *request));
}

void revoke_mission_grant_command(Call& call) {
  auto request = decode_request<RevokeMissionGrantRequest>(call, &decode_revoke_mission_grant_request);
  if (!request) return;
  const auto started = Clock::now();
  answer_audited(call, "revoke_mission_grant", started, revoke_mission_grant(call.app.state, *request));
}

}  // namespace

// Adds its rows behind whatever the table already holds. The kAsync rows are the three commands
// that ask the user through a native dialog; the kSync ones answer without asking.
void append_receipt_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"list_operation_receipt_recovery", CommandKind::kSync, &list_operation_receipt_recovery_command});
  rows.push_back({"receipt_device_capability", CommandKind::kSync, &receipt_device_capability_command});
  rows.push_back({"reconcile_operation_receipt", CommandKind::kAsync, &reconcile_operation_receipt_command});
  rows.push_back(
      {"sign_remote_operation_attestation", CommandKind::kSync, &sign_remote_operation_attestation_command});
  rows.push_back(
      {"confirm_and_sign_remote_mcp_approval", CommandKind::kAsync, &confirm_and_sign_remote_mcp_approval_command});
  rows.push_back({"create_mission_grant", CommandKind::kAsync, &create_mission_grant_command});
  rows.push_back({"recover_mission_grant", CommandKind::kSync, &recover_mission_grant_command});
  rows.push_back({"revoke_mission_grant", CommandKind::kSync, &revoke_mission_grant_command});
}

}  // namespace zarim
