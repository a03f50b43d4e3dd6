/*
 * Builds the JSON object that tells the page where the runner is and why the private place was
 * refused. The fault decides the members: the four faults about what was found there describe its
 * owner, mode and kind, and the others name an error number.
 */
#include "desktop/src/state/start_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/fs/owner_words.h"
#include "platform/fs/private_place_words.h"

namespace zarim {

namespace {

std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "link";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISREG(mode)) return "file";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  // Whatever matched none of the tests above, such as a block or character device.
  return "device";
}

}  // namespace

Json page_start_facts(const std::optional<std::filesystem::path>& runner_path, const std::string& place_path,
                      const PrivatePlaceFinding& place) {
  Json facts = Json::object();
  facts["runnerPath"] = runner_path ? Json(runner_path->string()) : Json(nullptr);
  if (place.fault == PrivatePlaceFault::kNone) {
    // The member stays present as null, so a held place can be told from a missing fact.
    facts["privatePlace"] = nullptr;
    return facts;
  }
  Json problem = Json::object();
  problem["path"] = place_path;
  problem["problem"] = std::string(private_place_fault_name(place.fault));
  switch (place.fault) {
    case PrivatePlaceFault::kLink:
    case PrivatePlaceFault::kNotFolder:
    case PrivatePlaceFault::kOtherOwner:
    case PrivatePlaceFault::kWrongMode: {
      problem["owner"] = account_of(place.owner);
      // Compared with the effective user, so a program running as root sees true for root's own
      // folder.
      problem["ownedByUser"] = place.owner == ::geteuid();
      // Root removes what another user planted in /tmp itself.
      problem["userIsRoot"] = ::geteuid() == 0;
      problem["mode"] = permission_bits(place.mode);
      problem["kind"] = kind_of(place.mode);
      if (place.fault == PrivatePlaceFault::kLink) problem["linkTarget"] = place.link_target;
      break;
    }
    default: {
      // Gives the symbolic name, such as "ENOSPC", not a message; it is null for a number the
      // library does not know, and the decimal number is used then.
      const char* name = ::strerrorname_np(place.error);
      problem["error"] = name != nullptr ? std::string(name) : std::to_string(place.error);
      break;
    }
  }
  facts["privatePlace"] = std::move(problem);
  return facts;
}

}  // namespace zarim
