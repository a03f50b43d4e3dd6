/*
 * Builds the private names and recognises them again; the table of forms must match the role and
 * suffix pairs passed by the three builders, or leftovers go unrecognised.
 */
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

bool is_private_name_of(std::string_view name, std::uint64_t pid) {
  struct Form {
    std::string_view role;
    std::string_view suffix;
  };
  static constexpr Form kForms[] = {{"write", ".tmp"}, {"cas", ".old"}, {"delete", ".tmp"}};
  // Hyphens on both sides bind the whole number: pid 12 gives "-12-", which a name holding "-123-"
  // does not match.
  const std::string stem = "-" + std::to_string(pid) + "-";
  for (const Form& form : kForms) {
    std::string prefix = ".zarim-";
    prefix += form.role;
    prefix += stem;
    // The exact length is settled first, so the 36 characters taken below are everything between
    // prefix and suffix.
    if (name.size() != prefix.size() + 36 + form.suffix.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(form.suffix)) continue;
    if (is_hyphenated_lowercase_uuid(name.substr(prefix.size(), 36))) return true;
  }
  return false;
}

std::string new_write_temp_name() { return private_name("write", ".tmp"); }
std::string new_tombstone_name() { return private_name("cas", ".old"); }
std::string new_isolation_name() { return private_name("delete", ".tmp"); }

}  // namespace zarim
