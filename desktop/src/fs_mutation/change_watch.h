#pragma once
// Whether a mutation may have changed its workspace, as its own calls tell:
// an FsOps that passes every call on and notes each one that changes a name
// (a rename, a hard link, an unlink, a new folder or file). A file it made
// itself (created exclusively) and unlinked again is no change. A failed call
// changed nothing only when its error is one the kernel gives before it acts;
// any other failure (an I/O error of a mount that may have acted and not
// answered) may have changed something. A receipt is recorded failed, rather
// than in doubt, only when nothing may have changed.

#include <set>
#include <string>
#include <utility>

#include "desktop/src/fs_mutation/fs_ops.h"

namespace zarim {

class ChangeWatchingFsOps : public FsOps {
 public:
  explicit ChangeWatchingFsOps(FsOps& inner) : inner_(inner) {}

  // True once a call changed a name, or may have, or a change was noted.
  bool may_have_changed() const { return changed_ || !made_.empty(); }

  int open_at(int dir_fd, const char* name, int flags, mode_t mode) override;
  int rename_at(int from_dir, const char* from_name, int to_dir, const char* to_name,
                unsigned flags) override;
  int link_at(int from_dir, const char* from_name, int to_dir, const char* to_name) override;
  int fsync_fd(int fd) override { return inner_.fsync_fd(fd); }
  int unlink_at(int dir_fd, const char* name, int flags) override;
  ssize_t write_fd(int fd, const void* data, std::size_t size) override {
    return inner_.write_fd(fd, data, size);
  }
  int mkdir_at(int dir_fd, const char* name, mode_t mode) override;
  int stat_at(int dir_fd, const char* name, struct stat* out, int flags) override {
    return inner_.stat_at(dir_fd, name, out, flags);
  }
  int fstat_fd(int fd, struct stat* out) override { return inner_.fstat_fd(fd, out); }
  int fchmod_fd(int fd, mode_t mode) override { return inner_.fchmod_fd(fd, mode); }
  int dup_cloexec(int fd) override { return inner_.dup_cloexec(fd); }
  ssize_t read_fd(int fd, void* data, std::size_t size) override {
    return inner_.read_fd(fd, data, size);
  }
  int flock_fd(int fd, int operation) override { return inner_.flock_fd(fd, operation); }
  void changed_outside() override { changed_ = true; }

 private:
  // Notes the outcome of a name-changing call and hands it back, errno kept.
  int note(int result);

  FsOps& inner_;
  bool changed_ = false;
  // Files this operation created exclusively and has not unlinked again, by
  // directory handle and name.
  std::set<std::pair<int, std::string>> made_;
};

}  // namespace zarim
