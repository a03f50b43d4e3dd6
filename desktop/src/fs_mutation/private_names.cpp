#include "desktop/src/fs_mutation/private_names.h"

#include <unistd.h>

#include <string_view>

#include "desktop/src/lib/crypto.h"

namespace zarim {

namespace {

std::string private_name(std::string_view role, std::string_view suffix) {
  std::string name = ".zarim-";
  name += role;
  name += '-';
  name += std::to_string(::getpid());
  name += '-';
  name += uuid_v4();
  name += suffix;
  return name;
}

}  // namespace

std::string new_write_temp_name() { return private_name("write", ".tmp"); }
std::string new_tombstone_name() { return private_name("cas", ".old"); }
std::string new_isolation_name() { return private_name("delete", ".tmp"); }

}  // namespace zarim
