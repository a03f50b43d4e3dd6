#pragma once
// Where a file mutation whose outcome is in doubt may have left objects under
// its private names. The scope is known before the operation runs (the
// directory of its target and this process's id, which every private name
// carries), so it is kept in the receipt from admission; once the outcome is
// in doubt, one look into that directory says what is there.

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/src/fs_mutation/fs_ops.h"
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

// What the look found, in one line for the application's log: the directory,
// the private names there (or that it could not be read) and whether the
// target's name is empty. Names are written as JSON strings: a file name may
// hold anything.
std::string describe_private_name_scope(const PrivateNameScope& scope);

// "zarim: operation <id> <what>: <describe_private_name_scope>" on standard
// error. The recovery entry and the reconciliation dialog have no place for
// it; the user who has to decide finds it there.
void log_private_name_scope(std::string_view operation_id, std::string_view what, const PrivateNameScope& scope);

// An operation that came into doubt: its directory looked into, and what was
// found logged, while the look is fresh.
void look_for_private_names_in_doubt(std::string_view operation_id, std::string_view reason_code,
                                     PrivateNameScope& scope);

}  // namespace zarim
