/*
 * Lists the receipts whose outcome is in doubt and lets the user settle one as not executed. A
 * request is decoded, then precheck_receipt_reconciliation checks it against the store and returns
 * an entry, which reconcile_operation_receipt_blocking shows in a dialog. Accepting the dialog
 * leads to finalize_receipt_reconciliation, which checks everything again, since the receipt lock
 * is not held while the user decides. The functions here that read or change store.receipts take
 * that lock themselves.
 */
#include "desktop/src/receipts/receipt_recovery.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/encoding.h"
#include "desktop/src/receipts/private_name_scope.h"
#include "desktop/src/security/dialog_field.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {

namespace {

// Shared by the pre-check and the final transition, so a receipt that is gone gives the same code
// at both stages; only the wrong-state refusal differs between them.
ApiError receipt_not_found() {
  return new_api_error("operation_receipt_not_found", "The native operation receipt no longer exists.");
}
ApiError receipt_mismatch() {
  return new_api_error("operation_receipt_mismatch", "The recovery request does not match the durable operation digest.");
}

}  // namespace

Json receipt_recovery_entry(const StoredReceipt& receipt) {
  Json out = Json::object();
  out["operationId"] = receipt.operation_id;
  out["operationClass"] = std::string(operation_class_wire_name(receipt.operation_class));
  out["workspaceId"] = receipt.workspace_id;
  // An absent run or error code leaves its member out instead of setting null;
  // reconciliation_dialog_body relies on that to print "not applicable" or "outcome unknown".
  if (receipt.run_id) out["runId"] = *receipt.run_id;
  out["requestDigest"] = receipt.request_digest;
  out["preparedAt"] = rfc3339_millis(receipt.created_at);
  out["updatedAt"] = rfc3339_millis(receipt.updated_at);
  if (receipt.error_code) out["reasonCode"] = *receipt.error_code;
  return out;
}

Json list_operation_receipt_recovery(ReceiptStore& store) {
  std::vector<Json> entries;
  {
    // The lock covers only the copying into entries, so sorting and trimming hold up no other user
    // of the store.
    std::lock_guard lock(store.receipt_mutex);
    for (const auto& [id, receipt] : store.receipts.receipts) {
      if (receipt.state == ReceiptState::kAmbiguous) entries.push_back(receipt_recovery_entry(receipt));
    }
  }
  // The fixed-width UTC texts order like the times they stand for.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    const auto& pa = a["preparedAt"].get_ref<const std::string&>();
    const auto& pb = b["preparedAt"].get_ref<const std::string&>();
    // Both texts stop at milliseconds, so receipts created 0.1 ms and 0.4 ms into the same second
    // compare equal here and fall through to the operation id.
    if (pa != pb) return pa < pb;
    return a["operationId"].get_ref<const std::string&>() < b["operationId"].get_ref<const std::string&>();
  });
  // Trimming must follow the sort so that the newest are dropped: of 300 ambiguous receipts the
  // 256 oldest stay, and the other 44 can appear once older ones are settled.
  if (entries.size() > kMaxRecoveryEntries) entries.resize(kMaxRecoveryEntries);
  Json out = Json::array();
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

Json receipt_device_capability(const ReceiptStore& store) {
  Json out = Json::object();
  // The versions and readiness flags are fixed values, not probed from the store; only deviceKeyId
  // and publicKey come from it.
  out["receiptVersion"] = 1;
  out["durableAuditVersion"] = 1;
  out["durableAuditReady"] = true;
  out["algorithm"] = "Ed25519";
  out["deviceKeyId"] = store.device_key_id();
  const auto& key = store.device_key().public_key();
  out["publicKey"] = hex_encode(std::span<const std::uint8_t>(key.data(), key.size()));
  out["remoteAuthenticityReady"] = false;
  return out;
}

std::optional<std::monostate> decode_empty_receipt_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "EmptyReceiptRequest", {});
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return std::monostate{};
}

std::optional<ReconcileOperationReceiptRequest> decode_reconcile_operation_receipt_request(const Json& value,
                                                                                          std::string& reason) {
  // The name order is also the positional order of the array form: ["o", digest,
  // "verifiedNotExecuted"] fills the same three fields, so reordering the list changes what arrays
  // mean.
  RecordDecoder d(value, "ReconcileOperationReceiptRequest", {"operationId", "requestDigest", "resolution"});
  ReconcileOperationReceiptRequest r;
  r.operation_id = d.required_string("operationId");
  r.request_digest = d.required_string("requestDigest");
  // After a failure on either string, resolution stays null and adds no reason of its own; a null
  // without a failure means the field is missing.
  const Json* resolution = d.failed() ? nullptr : d.get("resolution");
  if (!d.failed() && resolution == nullptr) d.fail("missing field `resolution`");
  if (resolution != nullptr) {
    // A unit variant: "verifiedNotExecuted" or {"verifiedNotExecuted": null}.
    const std::string* name = nullptr;
    if (resolution->is_string()) {
      name = resolution->get_ptr<const std::string*>();
    } else if (resolution->is_object() && resolution->size() == 1 && resolution->begin().value().is_null()) {
      name = &resolution->begin().key();
    }
    if (name == nullptr) {
      d.fail("invalid type: " + describe_unexpected(*resolution) + ", expected enum ReconcileResolution");
    } else if (*name != "verifiedNotExecuted") {
      d.fail("unknown variant `" + *name + "`, expected `verifiedNotExecuted`");
    }
  }
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  // The resolution is not kept in r: with one accepted variant, a decoded request already implies
  // it.
  return r;
}

Status validate_reconcile_request(const ReconcileOperationReceiptRequest& request) {
  ZARIM_TRY(validate_opaque_identifier("operationId", request.operation_id, 16, 128));
  return validate_sha256_hex("requestDigest", request.request_digest);
}

Result<Json> precheck_receipt_reconciliation(ReceiptStore& store, const ReconcileOperationReceiptRequest& request) {
  std::lock_guard lock(store.receipt_mutex);
  auto it = store.receipts.receipts.find(request.operation_id);
  if (it == store.receipts.receipts.end()) return receipt_not_found();
  const StoredReceipt& receipt = it->second;
  // The comparison is exact, so an uppercase copy of a lowercase digest is refused even though
  // validate_reconcile_request accepts it. It comes before the state check, so a wrong digest
  // gives a mismatch whatever the state.
  if (receipt.request_digest != request.request_digest) return receipt_mismatch();
  if (receipt.state != ReceiptState::kAmbiguous) {
    return new_api_error("operation_receipt_not_ambiguous",
                         "Only an ambiguous native operation may be manually reconciled.");
  }
  // What it left where, as found when it came into doubt: for the user who
  // is about to answer the dialog.
  if (receipt.private_names) {
    log_private_name_scope(receipt.operation_id, "awaits reconciliation", *receipt.private_names);
  }
  return receipt_recovery_entry(receipt);
}

std::string reconciliation_dialog_body(const Json& entry) {
  auto field = [&](std::string_view name, std::string_view absent) {
    auto it = entry.find(name);
    return it == entry.end() ? std::string(absent) : render_dialog_field(it->get_ref<const std::string&>());
  };
  std::string body =
      "This operation has an ambiguous durable receipt. zarim Code will never retry it automatically.\n\n";
  body += "Operation: " + field("operationId", "") + "\n";
  body += "Class: " + field("operationClass", "") + "\n";
  body += "Workspace generation: " + field("workspaceId", "") + "\n";
  body += "Run ID: " + field("runId", "not applicable") + "\n";
  body += "Request digest: " + field("requestDigest", "") + "\n";
  body += "Prepared: " + field("preparedAt", "") + "\n";
  body += "Last update: " + field("updatedAt", "") + "\n";
  body += "Reason: " + field("reasonCode", "outcome unknown") + "\n";
  body += "\n";
  body +=
      "Only continue if you independently verified that the operation did NOT execute. This permanently blocks "
      "this operation ID from replay. If execution might have happened, cancel and keep the record ambiguous.";
  return body;
}

Status finalize_receipt_reconciliation(ReceiptStore& store, const ReconcileOperationReceiptRequest& request) {
  ZARIM_TRY(validate_reconcile_request(request));
  std::lock_guard lock(store.receipt_mutex);
  // Edits go to a copy that replaces store.receipts only after the write succeeds, so an early
  // return below leaves the in-memory store as it was.
  StoreSnapshot copy = store.receipts;
  // Counts on from the higher of the in-memory and the placed sequence: 7 in memory with 9 placed
  // gives 10. The receipt takes the same number below, since loading refuses a receipt whose
  // sequence exceeds the store's.
  copy.sequence = next_receipt_sequence(store);
  auto it = copy.receipts.find(request.operation_id);
  if (it == copy.receipts.end()) return receipt_not_found();
  StoredReceipt& receipt = it->second;
  if (receipt.request_digest != request.request_digest) return receipt_mismatch();
  if (receipt.state != ReceiptState::kAmbiguous) {
    return new_api_error("operation_receipt_state_conflict",
                         "The operation is no longer awaiting manual reconciliation.");
  }
  receipt.state = ReceiptState::kFailed;
  receipt.error_code = std::string(kUserVerifiedNotExecuted);
  // Retention in persist_receipt_store passes over receipts with an active reference, so clearing
  // it lets this one age out, counted from the new updated_at.
  receipt.active_reference = false;
  receipt.sequence = copy.sequence;
  receipt.updated_at = store.now();
  ZARIM_TRY(persist_receipt_store(store, copy));
  store.receipts = std::move(copy);
  return ok_status();
}

Result<Json> reconcile_operation_receipt_blocking(const AppHandle& app, ReceiptStore& store,
                                                  const ReconcileOperationReceiptRequest& request,
                                                  const Json& entry) {
  if (!app.platform || !app.platform->dialogs) return dialog_answer_lost_error();
  MessageDialogSpec spec;
  spec.title = std::string(kReconcileDialogTitle);
  spec.body = reconciliation_dialog_body(entry);
  spec.kind = MessageDialogKind::kWarning;
  spec.accept_label = std::string(kReconcileAcceptLabel);
  spec.cancel_label = std::string(kReconcileCancelLabel);
  ZARIM_ASSIGN_OR_RETURN(bool accepted, app.platform->dialogs->show_message(spec));
  if (!accepted) {
    return new_api_error("operation_receipt_reconciliation_cancelled",
                         "The ambiguous operation remains blocked from automatic execution.");
  }
  // This may still refuse after the user accepted: if two dialogs for one receipt are both
  // accepted, the second finds it no longer ambiguous and gets operation_receipt_state_conflict.
  ZARIM_TRY(finalize_receipt_reconciliation(store, request));
  Json out = Json::object();
  out["operationId"] = request.operation_id;
  out["requestDigest"] = request.request_digest;
  out["resolution"] = "verifiedNotExecuted";
  out["blockedFromReplay"] = true;
  return out;
}

}  // namespace zarim
