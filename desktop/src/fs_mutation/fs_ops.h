#pragma once
// The system calls through which the mutation primitives change a workspace.
// Every primitive takes an FsOps& (defaulting to the real calls) so that
// tests can make the N-th call of a kind fail or run a race just before it;
// the recovery paths cannot be reached otherwise. The real implementation is
// stateless, so sharing it is safe.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarim {

// Each method behaves like the system call of the same name: it returns what
// the call returns and leaves errno set on failure. Nothing here retries.
class FsOps {
 public:
  virtual ~FsOps() = default;

  virtual int open_at(int dir_fd, const char* name, int flags, mode_t mode);
  // renameat2(2); flags are RENAME_* values.
  virtual int rename_at(int from_dir, const char* from_name, int to_dir, const char* to_name,
                        unsigned flags);
  // linkat(2) without AT_SYMLINK_FOLLOW: a second name for the object the
  // first names (a link itself, never what it points to); fails when the new
  // name exists.
  virtual int link_at(int from_dir, const char* from_name, int to_dir, const char* to_name);
  virtual int fsync_fd(int fd);
  virtual int unlink_at(int dir_fd, const char* name, int flags);
  virtual ssize_t write_fd(int fd, const void* data, std::size_t size);
  virtual int mkdir_at(int dir_fd, const char* name, mode_t mode);
  virtual int stat_at(int dir_fd, const char* name, struct stat* out, int flags);
  virtual int fstat_fd(int fd, struct stat* out);
  virtual int fchmod_fd(int fd, mode_t mode);
  // fcntl(fd, F_DUPFD_CLOEXEC, 3).
  virtual int dup_cloexec(int fd);
  virtual ssize_t read_fd(int fd, void* data, std::size_t size);
  // flock(2); operation is LOCK_* values.
  virtual int flock_fd(int fd, int operation);

  // Told of a change made by a call that does not pass through here (the
  // anchored walk's creation of missing parent folders). Nothing to do for
  // the real calls; a watch notes it.
  virtual void changed_outside() {}
};

// The real system calls.
FsOps& system_fs_ops();

// The names in the directory of `dir_fd` that `keep` accepts, in listing
// order, read from its start through a duplicate handle (which shares the
// handle's offset: it is rewound first). 0, or the errno of the failed call;
// `out` is complete only on 0.
int list_names_at(int dir_fd, FsOps& ops, const std::function<bool(const char*)>& keep,
                  std::vector<std::string>& out);

// A name handed to the kernel as a C string must hold no zero byte: it would
// silently name a shorter entry. Callers refuse such names with EINVAL.
inline bool name_holds_nul(std::string_view name) {
  return name.find('\0') != std::string_view::npos;
}

}  // namespace zarim
