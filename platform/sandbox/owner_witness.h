#pragma once
// Who owns a file as the machine has it, for a process whose user namespace
// cannot tell. In a run's user namespace only the run's own user is mapped:
// every other owner, root included, reads as the overflow id, which is also
// the id of a user who is that id (nobody). A process left in the caller's
// user namespace before it is left answers for the object a descriptor
// refers to, so the answer binds the object the launcher holds.

#include <sys/types.h>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

class OwnerWitness {
 public:
  OwnerWitness() = default;
  OwnerWitness(const OwnerWitness&) = delete;
  OwnerWitness& operator=(const OwnerWitness&) = delete;
  // Its process ends and is reaped: nothing of it outlives the caller's exec.
  ~OwnerWitness();

  // Started in the caller's user namespace: 0, or the errno.
  int start();
  bool started() const { return static_cast<bool>(socket_); }
  // The owner of what `fd` refers to, as the caller's namespace has it: 0,
  // or the errno.
  int owner(int fd, uid_t& out) const;

 private:
  UniqueFd socket_;
  pid_t pid_ = -1;
};

}  // namespace zarim
