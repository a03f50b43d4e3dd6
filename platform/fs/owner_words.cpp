#include "platform/fs/account_name.h"

#include <pwd.h>

#include <vector>

namespace zarim {

std::string account_of(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    text += " (" + std::string(found->pw_name) + ")";
  }
  return text;
}

}  // namespace zarim
