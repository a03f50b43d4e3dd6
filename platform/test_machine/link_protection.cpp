/*
 * Reads the kernel's symlink setting and predicts from it whether a given user's process would
 * follow a link in a sticky, world-writable folder.
 */
#include "platform/test_machine/link_protection.h"

#include <fstream>
#include <iterator>

namespace zarim::testing {

LinkProtection link_protection_from(std::string_view text) {
  // Drops one newline at most: "1\n" means on, "1\n\n" is unknown.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text == "0") return LinkProtection::kOff;
  if (text == "1") return LinkProtection::kOn;
  return LinkProtection::kUnknown;
}

LinkProtection machine_link_protection() {
  std::ifstream in(kLinkProtectionSetting);
  // An unreadable setting is unknown, not off.
  if (!in) return LinkProtection::kUnknown;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return link_protection_from(text);
}

std::string describe(LinkProtection protection) {
  switch (protection) {
    case LinkProtection::kOff:
      return "fs.protected_symlinks 0";
    case LinkProtection::kOn:
      return "fs.protected_symlinks 1";
    case LinkProtection::kUnknown:
      break;
  }
  return "fs.protected_symlinks unknown";
}

std::optional<bool> link_followed(LinkProtection protection, uid_t follower, uid_t link_owner, uid_t folder_owner) {
  // The protection never stands between a link and its owner, nor a link of
  // the folder's owner and anyone.
  if (follower == link_owner || link_owner == folder_owner) return true;
  switch (protection) {
    case LinkProtection::kOff:
      return true;
    case LinkProtection::kOn:
      return false;
    case LinkProtection::kUnknown:
      break;
  }
  return std::nullopt;
}

}  // namespace zarim::testing
