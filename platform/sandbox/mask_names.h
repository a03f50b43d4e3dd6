#pragma once
// Where a mask given by name lies, as the launcher masks it, for the launcher
// and for the program's own check of a run's folders before it asks the user
// (confined_paths.h): where a link of another user stands in for the last
// component, that name was planted (in a folder everyone may write, such as
// /tmp) and nothing of the caller's lies behind it, so nothing is masked; a
// link of the caller's own or root's is followed, and what it leads to is
// masked. Links on the way to the last component are resolved (a home may
// lie behind one).

#include <sys/types.h>

#include <string>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

struct MaskName {
  std::string path;  // canonical
  UniqueFd handle;   // the object masked, opened without following links
  bool skip = false;  // nothing there to mask
  int error = 0;      // and `step`, what could not be done
  std::string step;
};

MaskName resolve_mask_name(const std::string& given, uid_t user);

// Whether the user's private place at `path` is masked: only when it is the
// user's own folder (not a link); anything else there holds nothing of the
// user's.
bool own_place_masked(const std::string& path, uid_t user);

}  // namespace zarim
