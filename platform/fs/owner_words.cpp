/*
 * Formats owners and modes as text, asking the system's account database for the name.
 */
#include "platform/fs/owner_words.h"

#include <pwd.h>

#include <cstdio>
#include <vector>

namespace zarim {

std::string account_of(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  // getpwuid_r keeps the strings of `entry` in this buffer, so the name is copied into `text`
  // before it goes.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // An unknown uid is no error: the call returns 0 and leaves `found` null.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    text += " (" + std::string(found->pw_name) + ")";
  }
  return text;
}

std::string permission_bits(mode_t mode) {
  char text[8];
  // The mask drops the file type: 0100755 gives "0755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace zarim
