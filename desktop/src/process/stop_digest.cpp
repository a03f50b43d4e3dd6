/*
 * Ties a stop to one particular start of a run. The first lookup yields the start's request
 * digest, which is hashed into the stop's digest and later passed to the second lookup to ask
 * whether that same start is still active. Both lookups scan the receipts under the store's mutex,
 * so a caller must not already hold it.
 */
#include "desktop/src/process/stop_digest.h"

#include <mutex>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/receipt_store.h"

namespace zarim {

std::string stop_digest(std::string_view workspace_id, std::string_view run_id, std::string_view start_request_digest) {
  std::string text = "stop-command";
  for (std::string_view field : {workspace_id, run_id, start_request_digest}) {
    // The separator keeps field borders visible: without it "ab" and "c" would hash like "a" and
    // "bc".
    text.push_back('\0');
    text += field;
  }
  return sha256_hex(text);
}

namespace {

// The run id is optional on a receipt, so its presence is tested before it is compared.
bool is_start_of(const StoredReceipt& receipt, std::string_view workspace_id, std::string_view run_id) {
  return is_process_operation_class(receipt.operation_class) && receipt.workspace_id == workspace_id &&
         receipt.run_id && *receipt.run_id == run_id;
}

}  // namespace

std::optional<std::string> find_original_start_digest(ReceiptStore& store, std::string_view workspace_id,
                                                      std::string_view run_id) {
  std::lock_guard lock(store.receipt_mutex);
  for (const auto& [id, receipt] : store.receipts.receipts) {
    if (is_start_of(receipt, workspace_id, run_id)) return receipt.request_digest;
  }
  return std::nullopt;
}

bool find_start_receipt(ReceiptStore& store, std::string_view workspace_id, std::string_view run_id,
                        std::string_view start_request_digest) {
  std::lock_guard lock(store.receipt_mutex);
  for (const auto& [id, receipt] : store.receipts.receipts) {
    if (is_start_of(receipt, workspace_id, run_id) && receipt.request_digest == start_request_digest &&
        receipt.active_reference) {
      return true;
    }
  }
  return false;
}

}  // namespace zarim
