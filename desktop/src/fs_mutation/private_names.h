#pragma once
// The private names that mutations create inside workspace directories. Each
// is gone when its operation succeeds, and is reported as "recoveryName" when
// a failure leaves an object under it. A fresh UUID per name; the process id
// tells which run left one behind.

#include <cstdint>
#include <string>
#include <string_view>

namespace zarim {

// ".zarim-write-<pid>-<uuid>.tmp": the temporary file of a write.
std::string new_write_temp_name();
// ".zarim-cas-<pid>-<uuid>.old": the replaced file while its successor is published.
std::string new_tombstone_name();
// ".zarim-delete-<pid>-<uuid>.tmp": an object being deleted.
std::string new_isolation_name();

// Whether `name` is one of the three private names above, made by process `pid`.
bool is_private_name_of(std::string_view name, std::uint64_t pid);

}  // namespace zarim
