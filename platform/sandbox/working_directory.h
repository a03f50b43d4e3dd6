#pragma once
// The launcher's working directory: the folder its caller started it in
// (entered through the descriptor the caller checked), held from the first
// step to the last, so that the run stands in that folder whatever its name
// leads to meanwhile. A name inside a workspace is the repository's to change
// (a run of it can exchange a folder with a link at any moment): the folder
// is taken by its identity, and its name is only where it is put back.
//
//   hold     before anything else: "." held, and its path (the caller's
//            --cwd, else the kernel's path of it), which must lead, walked
//            without following a link, to that very folder;
//   reopen   once the run's mount namespace is entered: the same folder on
//            the namespace's own mounts, from which its copies are made (a
//            copy can only be made of a mount of one's own namespace);
//   enter    last: through the copy of it the view puts back at its path, or,
//            where none does, at its path, which must show that very folder.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "desktop/src/lib/unique_fd.h"
#include "platform/sandbox/confinement.h"

namespace zarim {

class WorkingDirectory {
 public:
  std::optional<ConfinementFailure> hold(const std::optional<std::string>& named);
  std::optional<ConfinementFailure> reopen();
  // A new handle of the folder, on the run's mounts once reopened (-1 with
  // errno when it cannot be made).
  int duplicate() const;
  // Whether `handle` is this folder (device and inode).
  bool is(int handle) const;
  // `attached_copy`: the mount of a copy made from duplicate() and attached
  // at path(), or -1.
  std::optional<ConfinementFailure> enter(int attached_copy) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd held_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace zarim
