#pragma once
// Test support: the kernel's protection against planted links
// (fs.protected_symlinks), read and never changed. A test runs with the
// machine's setting as it finds it, and says which it covered.
//
// With the protection on, a process does not follow a link in a sticky
// folder anyone may write (/tmp) unless it owns the link or the folder's
// owner owns it too: another user's link at /tmp/zarim-<uid> is not followed
// by that user's processes, while root's is followed by everyone. Off, every
// such link is followed.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace zarim::testing {

inline constexpr char kLinkProtectionSetting[] = "/proc/sys/fs/protected_symlinks";

enum class LinkProtection { kOff, kOn, kUnknown };

// From the setting's text ("0\n" or "1\n"); kUnknown for anything else.
LinkProtection link_protection_from(std::string_view text);
// The machine's, read from kLinkProtectionSetting.
LinkProtection machine_link_protection();
// "fs.protected_symlinks 0" and the like, for a test's output.
std::string describe(LinkProtection protection);

// Whether a process of `follower` follows a link owned by `link_owner` in a
// sticky folder every user may write, owned by `folder_owner`; nullopt when
// the protection is unknown and it would depend on it.
std::optional<bool> link_followed(LinkProtection protection, uid_t follower, uid_t link_owner, uid_t folder_owner);

}  // namespace zarim::testing
