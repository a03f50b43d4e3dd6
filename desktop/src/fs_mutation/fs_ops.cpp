/*
 * Passes file operations straight to the system calls, keeping their return values and errno, and
 * builds a directory listing on top. The methods are virtual, so code holding an FsOps& can be
 * given a different implementation. list_names_at takes only its duplicate handle from ops;
 * reading and closing the stream go directly to the C library.
 */
#include "desktop/src/fs_mutation/fs_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

namespace zarim {

int FsOps::open_at(int dir_fd, const char* name, int flags, mode_t mode) {
  return ::openat(dir_fd, name, flags, mode);
}

int FsOps::rename_at(int from_dir, const char* from_name, int to_dir, const char* to_name,
                     unsigned flags) {
  return ::renameat2(from_dir, from_name, to_dir, to_name, flags);
}

int FsOps::link_at(int from_dir, const char* from_name, int to_dir, const char* to_name) {
  return ::linkat(from_dir, from_name, to_dir, to_name, 0);
}

int FsOps::fsync_fd(int fd) { return ::fsync(fd); }

int FsOps::unlink_at(int dir_fd, const char* name, int flags) {
  return ::unlinkat(dir_fd, name, flags);
}

ssize_t FsOps::write_fd(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

int FsOps::mkdir_at(int dir_fd, const char* name, mode_t mode) {
  return ::mkdirat(dir_fd, name, mode);
}

int FsOps::stat_at(int dir_fd, const char* name, struct stat* out, int flags) {
  return ::fstatat(dir_fd, name, out, flags);
}

int FsOps::fstat_fd(int fd, struct stat* out) { return ::fstat(fd, out); }

int FsOps::fchmod_fd(int fd, mode_t mode) { return ::fchmod(fd, mode); }

// The lowest number allowed is 3, so a duplicate never lands on standard input, output or error,
// even when one of those is closed.
int FsOps::dup_cloexec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

ssize_t FsOps::read_fd(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }

int FsOps::flock_fd(int fd, int operation) { return ::flock(fd, operation); }

FsOps& system_fs_ops() {
  // Stateless: one shared instance is a constant in all but name.
  static FsOps ops;
  return ops;
}

int list_names_at(int dir_fd, FsOps& ops, const std::function<bool(const char*)>& keep,
                  std::vector<std::string>& out) {
  out.clear();
  const int dup = ops.dup_cloexec(dir_fd);
  if (dup < 0) return errno;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> stream(::fdopendir(dup));
  if (!stream) {
    // A failed fdopendir leaves dup open and still owned here. errno is saved first because close
    // may change it.
    const int e = errno;
    ::close(dup);
    return e;
  }
  ::rewinddir(stream.get());
  errno = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    if (keep(entry->d_name)) out.emplace_back(entry->d_name);
    // readdir returns null both at the end and on error, and only errno tells them apart. keep or
    // the append may have changed it, so it is cleared before the next read.
    errno = 0;
  }
  // The value is copied into the result before the stream's destructor runs closedir, which could
  // change errno.
  return errno;
}

}  // namespace zarim
