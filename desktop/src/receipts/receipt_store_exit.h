#pragma once
// Before an orderly exit: the store's opening thread must not run on while
// the process tears down what it uses (OpenSSL, static tables).

#include <chrono>
#include <memory>

#include "desktop/src/state/app_state.h"

namespace zarim {

// Waits until the slot's opening thread (if one runs) has finished, at most
// `bound`. true when none runs any more.
bool wait_for_receipt_store_opening(const std::shared_ptr<ReceiptStoreSlot>& slot,
                                    std::chrono::milliseconds bound);

}  // namespace zarim
