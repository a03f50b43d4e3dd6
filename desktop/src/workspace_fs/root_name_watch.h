#pragma once
// Whether an open root's name led to the folder the workspace holds for the
// whole of an operation that names the root (a git run finds its files by
// that name): checked at the start and at the end, and in between every move
// or removal of the folder, or of a folder above it, noticed through the
// kernel's notifications of them (inotify). A run of another workspace can
// exchange the root's name with a link and back many times between two
// looks; the notifications miss none of those moves. A folder above that
// cannot be watched (one the user may not read, or the user's quota of
// watches spent) is left to the two looks.

#include <atomic>

#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/workspace_fs/workspace_root.h"

namespace zarim {

class RootNameWatch {
 public:
  // Starts watching, then looks at the name.
  explicit RootNameWatch(OpenedRoot root);

  const OpenedRoot& root() const { return root_; }
  bool named_at_start() const { return named_at_start_; }
  // The name led to the folder at the start, nothing watched was moved or
  // removed since, and the name leads to the folder now. Once false, false
  // for good. Any thread may ask.
  bool held_throughout() const;

 private:
  OpenedRoot root_;
  UniqueFd notifications_;
  bool named_at_start_ = false;
  mutable std::atomic<bool> moved_{false};
};

}  // namespace zarim
