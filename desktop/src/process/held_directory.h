#pragma once
// A run's folder as its caller checked it: held open, and taken by that
// descriptor rather than looked up again by a name that a run of the
// workspace can change in between (a folder of the workspace exchanged with a
// link to one outside it, say).

#include <string>

namespace zarim {

// Both borrowed: the caller keeps them open until the run has ended.
struct HeldDirectory {
  int folder = -1;  // the folder itself, opened without following links
  int within = -1;  // the folder it must lie at or beneath (the workspace root)
};

struct HeldDirectoryPath {
  std::string path;     // the folder's path as the kernel knows it now
  int error = 0;        // reading a path failed
  std::string refusal;  // why the folder cannot be used: it was moved or replaced
};

// The folder's path, once the name it was checked by (`checked_name`), its
// path now and the within folder's path, each walked without following
// links, still lead to those very folders, and the one lies at or beneath the
// other; otherwise the words that say what changed.
HeldDirectoryPath held_directory_path(const HeldDirectory& held, const std::string& checked_name);

}  // namespace zarim
