#pragma once
// Who owns a file and its mode, as the log and the page name them: an owner
// by its uid and, where the system knows one, its name; a mode by its
// permission bits.

#include <sys/types.h>

#include <string>

namespace zarim {

// "uid N (name)", or "uid N" when the system has no name for it.
std::string account_of(uid_t uid);

// The permission bits in four octal digits: "0755".
std::string permission_bits(mode_t mode);

}  // namespace zarim
