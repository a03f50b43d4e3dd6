#pragma once
// The operation-receipt life cycle: every file mutation and command run is
// admitted under a durable receipt before it runs, and its outcome is
// committed (signed), failed or marked ambiguous exactly once.
//
// Calling order for a mutating command (file mutations, command runs):
//   1. validate the request; plan; compute the action digest and facts;
//   2. prepare_native_operation_request, then add_identity_hmac_fact once per
//      identity fact (paths, object identities, the mission grant);
//   3. admit_operation_receipt:
//        Refused          -> return its error; nothing ran;
//        Replay           -> do not execute; reply from the stored result and
//                            summary; audit as a replay;
//        PreviouslyFailed -> do not execute; previously_failed_error();
//        Admitted         -> keep the token;
//   4. settle_operation_approval with the approval's outcome (or
//      approve_operation_receipt once approval is established);
//   5. a refusal before anything irreversible: fail_operation_receipt(...,
//      before_execution = true);
//   6. execute;
//   7. success: commit_operation_receipt; if that fails, return
//      mark_operation_result_uncommitted(its error) - never retry;
//   8. execution failure: return fail_operation_receipt(..., false); when the
//      workspace had already changed, fail_operation_receipt_after_change;
//   9. start receipts: release_receipt_active_reference when the process ends;
//  10. audit and reply with write_receipt_field.
// Every operation blocks (file write and Keychain update under the receipt
// lock): call them from the command's task only for admission, and from the
// blocking worker that executes the operation for everything after it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "desktop/src/lib/result.h"
#include "desktop/src/receipts/receipt_records.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/state/permission_mode.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::size_t kMaxPendingReceipts = 32;
inline constexpr std::size_t kMaxAmbiguousReceipts = 256;
inline constexpr std::size_t kMaxReceiptFacts = 32;

struct NativeOperationRequest {
  std::string operation_id;
  std::string workspace_id;
  std::string workspace_root_identity;  // identity_hmac of the root's FileIdentity
  std::optional<std::string> permission_mode;
  std::optional<std::string> action_sha256;
  std::optional<std::string> command_sha256;
  std::optional<std::string> run_id;
  std::map<std::string, std::string> facts;  // secret-free; ordered by bytes
  OperationClass operation_class = OperationClass::kWriteFile;
  // File mutations: where their private names would be. Kept in the receipt
  // while the outcome is open; not part of the request digest.
  std::optional<PrivateNameScope> private_names;
};

// Held by the caller from admission to its final transition.
struct NativeOperationToken {
  std::string operation_id;
  std::string request_digest;
  UtcInstant created_at;
};

struct AdmissionAdmitted {
  NativeOperationToken token;
};
struct AdmissionReplay {
  std::optional<SafeReceiptResult> safe_result;
  ReceiptSummary summary;
  UtcInstant created_at;
};
struct AdmissionPreviouslyFailed {
  std::optional<std::string> error_code;
  UtcInstant created_at;
};
struct AdmissionRefused {
  ApiError error;
};
using AdmissionOutcome =
    std::variant<AdmissionAdmitted, AdmissionReplay, AdmissionPreviouslyFailed, AdmissionRefused>;

struct PreparedOperation {
  std::shared_ptr<ReceiptStore> store;
  NativeOperationRequest request;
};

// Obtains the ready store (its error unchanged), the workspace root identity
// HMAC, and fills the request; the fact "operationClass" is always set.
// Nothing is validated here: admission validates.
Result<PreparedOperation> prepare_native_operation_request(
    const std::shared_ptr<ReceiptStoreSlot>& slot, const WorkspaceSession& session, std::string operation_id,
    OperationClass operation_class, PermissionMode mode, std::string action_sha256,
    std::optional<std::string> command_sha256, std::optional<std::string> run_id,
    std::map<std::string, std::string> facts);

// The same from an already known root identity (tests, and callers that
// pinned the root earlier).
PreparedOperation prepare_native_operation_request_for(
    std::shared_ptr<ReceiptStore> store, std::string workspace_id, std::string workspace_root_identity_hmac,
    std::string operation_id, OperationClass operation_class, PermissionMode mode, std::string action_sha256,
    std::optional<std::string> command_sha256, std::optional<std::string> run_id,
    std::map<std::string, std::string> facts);

// Sets facts[name] = identity_hmac(purpose, identity).
Status add_identity_hmac_fact(const ReceiptStore& store, std::map<std::string, std::string>& facts,
                              const std::string& name, std::string_view purpose, std::string_view identity);

// The keyed request digest (lowercase hex).
Result<std::string> receipt_request_digest(const ReceiptStore& store, const NativeOperationRequest& request);

AdmissionOutcome admit_operation_receipt(ReceiptStore& store, const NativeOperationRequest& request);

// The refusal a command returns for AdmissionPreviouslyFailed.
ApiError previously_failed_error(const AdmissionPreviouslyFailed& outcome);

// prepared -> approved.
Status approve_operation_receipt(ReceiptStore& store, const NativeOperationToken& token);
// Approval succeeded: approve; approval failed: fail before execution.
Status settle_operation_approval(ReceiptStore& store, const NativeOperationToken& token, const Status& approval);
// approved -> committed, signed with the device key.
Result<ReceiptSummary> commit_operation_receipt(ReceiptStore& store, const NativeOperationToken& token,
                                                const SafeReceiptResult& result);
// Marks the receipt ambiguous ("result_commit_failed"); always returns
// "operation_result_uncommitted".
ApiError mark_operation_result_uncommitted(ReceiptStore& store, const NativeOperationToken& token,
                                           const ApiError& commit_error,
                                           const std::optional<PrivateNameScope>& left = std::nullopt);
// Finalises a failed operation: failed with the mapped reason, or ambiguous
// when the outcome after execution is unknown. Returns the operation's own
// error, or "operation_receipt_transition_failed" when the receipt could not
// be finalised.
ApiError fail_operation_receipt(ReceiptStore& store, const NativeOperationToken& token, const ApiError& error,
                                bool before_execution, const std::optional<PrivateNameScope>& left = std::nullopt);
// For an operation that had already changed the workspace when it failed (a
// directory created before a later failure, a deleted object left under its
// private name): never recorded as "not executed", whatever the error code.
// Marks the receipt ambiguous ("execution_outcome_unknown") and returns the
// operation's error, or "operation_receipt_transition_failed".
ApiError fail_operation_receipt_after_change(ReceiptStore& store, const NativeOperationToken& token,
                                             const ApiError& error,
                                             const std::optional<PrivateNameScope>& left = std::nullopt);
// prepared/approved -> ambiguous with a reason of [a-z0-9_]. A receipt that
// keeps where its operation's private names would be takes what `left`
// found there, and the log names it: the caller looks beforehand
// (look_for_private_names), apart from the record, since a record is written
// under the store's lock and waited for at the program's end, and a
// workspace's folder may be held by a mount that never answers.
Status mark_operation_receipt_ambiguous(ReceiptStore& store, const NativeOperationToken& token,
                                        std::string_view reason_code,
                                        const std::optional<PrivateNameScope>& left = std::nullopt);
// Clears the active reference of the process receipt of (workspace, run).
Status release_receipt_active_reference(ReceiptStore& store, std::string_view workspace_id,
                                        std::string_view run_id);

// The receipt's reason code for an operation error, or nullopt when the
// outcome after execution is unknown.
std::optional<std::string> receipt_failure_reason(std::string_view operation_code, bool before_execution);

}  // namespace zarim
