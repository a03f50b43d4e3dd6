#pragma once
// Where a file mutation whose outcome is in doubt may have left objects under
// its private names. The scope is known before the operation runs (the
// directory of its target and this process's id, which every private name
// carries), so it is kept in the receipt from admission; once the outcome is
// in doubt, one look into that directory says what is there.

#include <filesystem>
#include <string_view>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/receipts/receipt_records.h"

namespace zarim {

// The scope of an operation of this process on `relative_path` (separated by
// "/") inside the workspace rooted at `root`.
PrivateNameScope private_name_scope_for(const std::filesystem::path& root, std::string_view relative_path);

// Looks into the scope's directory once, following no link and waiting on no
// FIFO: the private names of its process there, sorted, and whether anything
// is under the target's name. A directory that cannot be read leaves both
// unknown. Nothing is changed, moved or removed.
void look_for_private_names(PrivateNameScope& scope, FsOps& ops = system_fs_ops());

// The recovery entry's "leftovers" member:
// {"directory","target","targetPresent": bool or null,"names": [...] or null}.
Json private_name_scope_entry(const PrivateNameScope& scope);

}  // namespace zarim
