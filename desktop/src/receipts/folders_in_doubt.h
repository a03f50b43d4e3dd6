#pragma once
// The folders of the receipts that a store's opening found left pending and
// marked in doubt. The opening does not look into them: such a folder may lie
// on a mount that answers nothing, which would hold the opening and the
// program's end. Opened through its slot, the store looks into them after,
// on a thread of its own that the exit leaves behind when it still waits.

#include "desktop/src/receipts/receipt_store.h"

namespace zarim {

// Looks into each folder the opening of `store` (open_receipt_store) queued,
// once (look_for_private_names, logged as "is in doubt"), then records what
// was found with its receipt while that receipt is still in doubt on the
// same folder and has nothing recorded yet. Each record passes the calling
// thread's exit fence first, so that a thread the exit left behind stops
// before it would touch the store again. May wait on a mount for as long as
// that lasts.
void look_into_folders_in_doubt(ReceiptStore& store);

}  // namespace zarim
