#pragma once
// Accounts named for the log and the page: an owner is told by its uid and,
// where the system knows one, its name.

#include <sys/types.h>

#include <string>

namespace zarim {

// "uid N (name)", or "uid N" when the system has no name for it.
std::string account_of(uid_t uid);

}  // namespace zarim
