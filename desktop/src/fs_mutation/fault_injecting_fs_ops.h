#pragma once
// Test support: an FsOps that makes chosen calls fail, or runs a race just
// before them, counted per kind of call. Linked only into tests.

#include <array>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/fs_mutation/fs_ops.h"

namespace zarim {

enum class FsCall {
  kOpen,
  kRename,
  kFsync,
  kUnlink,
  kWrite,
  kMkdir,
  kStatAt,
  kFstat,
  kFchmod,
  kDup,
  kRead,
  kFlock,
  kExchange,  // a rename with RENAME_EXCHANGE
  kLink
};
inline constexpr std::size_t kFsCallKinds = 14;

const char* fs_call_name(FsCall call);

class FaultInjectingFsOps : public FsOps {
 public:
  // The nth call (1-based) of this kind fails with error_number and never
  // reaches the system.
  void fail_at(FsCall call, int nth, int error_number);
  // Calls first .. first+count-1 of this kind fail.
  void fail_range(FsCall call, int first, int count, int error_number);
  // Runs action just before the nth call of this kind reaches the system (or
  // fails, when both are set).
  void before(FsCall call, int nth, std::function<void()> action);

  // Runs action before every call of any kind (after its count), before its
  // race: a test can end the process at the N-th step of an operation.
  void before_every(std::function<void(FsCall)> action) { every_ = std::move(action); }

  // How many calls of this kind were made so far.
  int count(FsCall call) const { return counts_[index(call)]; }
  // One line per call: "<kind> <name>[ -> <name>]" (a rename with
  // RENAME_NOREPLACE adds " noreplace"), failed ones marked " !E<n>".
  const std::vector<std::string>& log() const { return log_; }

  int open_at(int dir_fd, const char* name, int flags, mode_t mode) override;
  int rename_at(int from_dir, const char* from_name, int to_dir, const char* to_name,
                unsigned flags) override;
  int link_at(int from_dir, const char* from_name, int to_dir, const char* to_name) override;
  int fsync_fd(int fd) override;
  int unlink_at(int dir_fd, const char* name, int flags) override;
  ssize_t write_fd(int fd, const void* data, std::size_t size) override;
  int mkdir_at(int dir_fd, const char* name, mode_t mode) override;
  int stat_at(int dir_fd, const char* name, struct stat* out, int flags) override;
  int fstat_fd(int fd, struct stat* out) override;
  int fchmod_fd(int fd, mode_t mode) override;
  int dup_cloexec(int fd) override;
  ssize_t read_fd(int fd, void* data, std::size_t size) override;
  int flock_fd(int fd, int operation) override;

 private:
  static std::size_t index(FsCall call) { return static_cast<std::size_t>(call); }
  // Counts the call, runs its race and returns the injected errno (0: none).
  int enter(FsCall call, std::string description);

  std::array<int, kFsCallKinds> counts_{};
  std::map<std::pair<FsCall, int>, int> failures_;
  std::map<std::pair<FsCall, int>, std::function<void()>> races_;
  std::vector<std::string> log_;
  std::function<void(FsCall)> every_;
};

}  // namespace zarim
