#pragma once
// Private folders of one run in the temporary root (a browser session's
// sandbox and display folders, a contained run's execution folder). Each is
// locked, with flock on the folder itself, by the process that made it, from
// its making until after its removal: a folder whose lock can be taken has
// no owner any more. It was left by a program that was killed, and the next
// start removes it; a folder of a running instance is never touched.
//
// A folder is made under its name + kNewFolderSuffix, locked, and only then
// renamed to its name, so that a sweep never finds one of its names unlocked
// in between. One left under the new name by a kill in between is removed
// once it is older than kNewFolderAge.

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

inline constexpr std::string_view kNewFolderSuffix = ".new";
inline constexpr std::chrono::seconds kNewFolderAge{60};

// Locks the folder just made at `path` + kNewFolderSuffix and renames it to
// `path`, never replacing anything. 0, or an errno with nothing renamed and
// no lock held.
int lock_new_folder(const std::string& path, UniqueFd& lock);

// Empties and removes the folder `name` in the folder open at `parent_fd`,
// never following a link; a tree deeper than 256 levels is left.
void remove_folder_tree(int parent_fd, const std::string& name);

// The names a sweep may take: `prefix` followed by what `rest` accepts.
struct LeftFolderName {
  std::string_view prefix;
  bool (*rest)(std::string_view);
};

// Removes the folders of `root` left behind: named as one of `names` (or so
// + kNewFolderSuffix, and older than `new_folder_age`), a folder, not a
// link, owned by this process's effective user, whose lock it takes. The
// paths removed.
std::vector<std::string> remove_left_folders(const std::string& root, std::span<const LeftFolderName> names,
                                             std::chrono::seconds new_folder_age = kNewFolderAge);

}  // namespace zarim
