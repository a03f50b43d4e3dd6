#pragma once
// The private place's refusal in words, for the log and the page. Apart from
// the check itself, since naming an owner asks the system's user database,
// which the statically linked launcher, which checks the place too, must not
// pull in.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/fs/owner_words.h"
#include "platform/fs/private_place.h"

namespace zarim {

// "link", "not_folder", "other_owner", "wrong_mode", "not_made",
// "unopenable", "folder_not_made"; empty for kNone.
std::string_view private_place_fault_name(PrivatePlaceFault fault);

// The refusal in one English line for the log: what stands at `path`
// (a link and its target, another user's folder and its owner, a file or a
// FIFO, its mode, a full /tmp) and what the user can do about it. Empty for
// kNone.
std::string describe_private_place_refusal(const std::string& path, const PrivatePlaceFinding& finding);
// The same for `user` (the effective user above): root removes what another
// user planted itself, an ordinary user asks them or root.
std::string describe_private_place_refusal(const std::string& path, const PrivatePlaceFinding& finding, uid_t user);

}  // namespace zarim
