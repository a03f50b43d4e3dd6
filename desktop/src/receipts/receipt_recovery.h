#pragma once
// Seeing and resolving the receipts that are never retried, and what the
// device can attest: the ambiguous-receipt list, the user's reconciliation of
// one ambiguous receipt (after a native dialog the page cannot answer) and the
// device capability. None of these records an audit event.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/receipts/receipt_store.h"

namespace zarim {

inline constexpr std::size_t kMaxRecoveryEntries = 256;
inline constexpr std::string_view kReconcileDialogTitle = "zarim Code - reconcile ambiguous operation";
inline constexpr std::string_view kReconcileAcceptLabel = "I verified it did not execute";
inline constexpr std::string_view kReconcileCancelLabel = "Keep ambiguous";
// The failure reason a reconciled receipt carries.
inline constexpr std::string_view kUserVerifiedNotExecuted = "user_verified_not_executed";

// {"operationId","operationClass","workspaceId","runId"?,"requestDigest",
//  "preparedAt","updatedAt","reasonCode"?}: times as RFC 3339 UTC millis.
// What a file mutation left in its folder is the log's
// (log_private_name_scope), not the entry's.
Json receipt_recovery_entry(const StoredReceipt& receipt);

// The ambiguous receipts, oldest preparedAt first (ties by operation id), at
// most 256. Takes the receipt lock.
Json list_operation_receipt_recovery(ReceiptStore& store);

// {"receiptVersion":1,"durableAuditVersion":1,"durableAuditReady":true,
//  "algorithm":"Ed25519","deviceKeyId","publicKey","remoteAuthenticityReady":false}.
Json receipt_device_capability(const ReceiptStore& store);

struct ReconcileOperationReceiptRequest {
  std::string operation_id;
  std::string request_digest;
};

// Rejects an empty-record request with members or elements.
std::optional<std::monostate> decode_empty_receipt_request(const Json& value, std::string& reason);
std::optional<ReconcileOperationReceiptRequest> decode_reconcile_operation_receipt_request(const Json& value,
                                                                                          std::string& reason);

// The two validations (operationId opaque 16..128, requestDigest 64 hex).
Status validate_reconcile_request(const ReconcileOperationReceiptRequest& request);

// Under the receipt lock: the receipt exists, its digest equals the request's
// exactly, and it is ambiguous; returns its recovery entry.
Result<Json> precheck_receipt_reconciliation(ReceiptStore& store, const ReconcileOperationReceiptRequest& request);

// The dialog body for a recovery entry.
std::string reconciliation_dialog_body(const Json& entry);

// Compare-and-set under the receipt lock: the ambiguous receipt becomes failed
// with "user_verified_not_executed", inactive, at the next store sequence; a
// receipt gone, changed or no longer ambiguous is refused; a failed write
// leaves it ambiguous.
Status finalize_receipt_reconciliation(ReceiptStore& store, const ReconcileOperationReceiptRequest& request);

// Validation, pre-check, the dialog (blocks until answered: a blocking worker
// only) and the transition; the bare reply
// {"operationId","requestDigest","resolution":"verifiedNotExecuted","blockedFromReplay":true}.
Result<Json> reconcile_operation_receipt_blocking(const AppHandle& app, ReceiptStore& store,
                                                  const ReconcileOperationReceiptRequest& request,
                                                  const Json& entry);

}  // namespace zarim
