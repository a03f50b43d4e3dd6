/*
 * Judges after each name-changing call whether the folder underneath may now differ, and hands the
 * inner call's result and errno back unaltered. Renames, links and new folders share one
 * judgement, which sets a flag that is not cleared again. Files created exclusively go into a set
 * instead, so that a later unlink through the same handle and name can cancel them out.
 */
#include "desktop/src/fs_mutation/change_watch.h"

#include <fcntl.h>

#include <cerrno>

namespace zarim {

namespace {

// Errors the kernel gives for a name change it refused before acting.
bool refused_before_acting(int error_number) {
  switch (error_number) {
    case EEXIST:
    case ENOENT:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
    case EPERM:
    case EACCES:
    case EXDEV:
    case EMLINK:
    case EROFS:
    case ENOTDIR:
    case EISDIR:
    case ENOTEMPTY:
    case ENAMETOOLONG:
    case ELOOP:
    case EBADF:
      return true;
    // An errno not listed, such as EIO or ENOSPC, counts as a possible change.
    default:
      return false;
  }
}

}  // namespace

int ChangeWatchingFsOps::note(int result) {
  if (result == 0 || !refused_before_acting(errno)) changed_ = true;
  return result;
}

int ChangeWatchingFsOps::open_at(int dir_fd, const char* name, int flags, mode_t mode) {
  const int fd = inner_.open_at(dir_fd, name, flags, mode);
  if ((flags & O_CREAT) == 0) return fd;
  const int saved = errno;
  if (fd >= 0 && (flags & O_EXCL) != 0) {
    made_.emplace(dir_fd, name);
  } else if (fd >= 0 || !refused_before_acting(saved)) {
    // Without O_EXCL a success does not tell whether the file was there before, so it counts as a
    // change.
    changed_ = true;
  }
  // The set insertion may allocate and disturb errno, which the caller still reads.
  errno = saved;
  return fd;
}

int ChangeWatchingFsOps::rename_at(int from_dir, const char* from_name, int to_dir,
                                   const char* to_name, unsigned flags) {
  return note(inner_.rename_at(from_dir, from_name, to_dir, to_name, flags));
}

int ChangeWatchingFsOps::link_at(int from_dir, const char* from_name, int to_dir,
                                 const char* to_name) {
  return note(inner_.link_at(from_dir, from_name, to_dir, to_name));
}

int ChangeWatchingFsOps::unlink_at(int dir_fd, const char* name, int flags) {
  const int result = inner_.unlink_at(dir_fd, name, flags);
  if (result == 0) {
    // Its own file gone again is no change; anything else unlinked is.
    if (made_.erase({dir_fd, name}) == 0) changed_ = true;
    return result;
  }
  return note(result);
}

int ChangeWatchingFsOps::mkdir_at(int dir_fd, const char* name, mode_t mode) {
  return note(inner_.mkdir_at(dir_fd, name, mode));
}

}  // namespace zarim
