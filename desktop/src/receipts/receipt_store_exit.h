#pragma once
// Before an orderly exit: the store's opening thread must not run on while
// the process tears down what it uses (OpenSSL, static tables).

#include <chrono>
#include <memory>

#include "desktop/src/state/app_state.h"

namespace zarim {

// Waits until the slot's opening thread (if one runs) has finished, at most
// `bound`. true when none runs any more.
// The look into the folders of receipts in doubt that followed the opening is
// not waited for: joined when it has ended, else left behind, fenced off the
// store.
bool wait_for_receipt_store_opening(const std::shared_ptr<ReceiptStoreSlot>& slot,
                                    std::chrono::milliseconds bound);

// After wait_for_receipt_store_opening: whether it left that look behind,
// waiting in the kernel (on a mount that answers nothing, say).
bool receipt_store_left_a_look_behind(const std::shared_ptr<ReceiptStoreSlot>& slot);

}  // namespace zarim
