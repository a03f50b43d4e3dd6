/*
 * Stands in for the real calls in tests. Each override goes through enter, which counts the call
 * by kind, runs the registered callbacks, looks up a planned failure and logs one line. A planned
 * failure comes back as -1 with errno set; otherwise the base class makes the system call. Plans
 * are keyed by kind and number, so they must be registered before the count reaches that number.
 */
#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"

#include <stdio.h>

#include <cerrno>

namespace zarim {

const char* fs_call_name(FsCall call) {
  switch (call) {
    case FsCall::kOpen:
      return "open";
    case FsCall::kRename:
      return "rename";
    case FsCall::kFsync:
      return "fsync";
    case FsCall::kUnlink:
      return "unlink";
    case FsCall::kWrite:
      return "write";
    case FsCall::kMkdir:
      return "mkdir";
    case FsCall::kStatAt:
      return "statat";
    case FsCall::kFstat:
      return "fstat";
    case FsCall::kFchmod:
      return "fchmod";
    case FsCall::kDup:
      return "dup";
    case FsCall::kRead:
      return "read";
    case FsCall::kFlock:
      return "flock";
    case FsCall::kExchange:
      return "exchange";
    case FsCall::kLink:
      return "link";
  }
  return "?";
}

void FaultInjectingFsOps::fail_at(FsCall call, int nth, int error_number) {
  // A second plan for the same kind and number replaces the first. error_number must be non-zero,
  // because enter returns 0 for no failure.
  failures_[{call, nth}] = error_number;
}

void FaultInjectingFsOps::fail_range(FsCall call, int first, int count, int error_number) {
  for (int i = 0; i < count; ++i) fail_at(call, first + i, error_number);
}

void FaultInjectingFsOps::before(FsCall call, int nth, std::function<void()> action) {
  races_[{call, nth}] = std::move(action);
}

int FaultInjectingFsOps::enter(FsCall call, std::string description) {
  // The count moves first, so callbacks already see this call in count(). The array access is not
  // range-checked: a new FsCall value needs kFsCallKinds raised with it.
  const int nth = ++counts_[index(call)];
  if (every_) every_(call);
  if (auto race = races_.find({call, nth}); race != races_.end()) {
    // The action is moved out and its entry erased before it runs, so it fires once and may itself
    // use this object. Calls it makes advance the counters and are logged first, while nth still
    // names the outer call.
    auto action = std::move(race->second);
    races_.erase(race);
    action();
  }
  std::string line = std::string(fs_call_name(call)) + " " + description;
  int injected = 0;
  if (auto failure = failures_.find({call, nth}); failure != failures_.end()) {
    injected = failure->second;
    line += " !E" + std::to_string(injected);
  }
  log_.push_back(std::move(line));
  return injected;
}

// expr is evaluated only when enter returns 0, so a planned failure changes nothing on disk. errno
// is set after the logging, just before the return, so nothing in enter can overwrite it. The
// FsOps:: prefix in each expr bypasses virtual dispatch; without it the override would call
// itself.
#define ZARIM_FAULT_OR(call, description, expr) \
  do {                                          \
    if (int e = enter(call, description)) {     \
      errno = e;                                \
      return -1;                                \
    }                                           \
    return expr;                                \
  } while (0)

int FaultInjectingFsOps::open_at(int dir_fd, const char* name, int flags, mode_t mode) {
  ZARIM_FAULT_OR(FsCall::kOpen, name, FsOps::open_at(dir_fd, name, flags, mode));
}

int FaultInjectingFsOps::rename_at(int from_dir, const char* from_name, int to_dir,
                                   const char* to_name, unsigned flags) {
  // Exchanges have their own counter: after one exchange, the next plain rename is still number 1
  // of kRename.
  const FsCall kind = (flags & RENAME_EXCHANGE) != 0 ? FsCall::kExchange : FsCall::kRename;
  const char* exclusive = (flags & RENAME_NOREPLACE) != 0 ? " noreplace" : "";
  ZARIM_FAULT_OR(kind, std::string(from_name) + " -> " + to_name + exclusive,
                 FsOps::rename_at(from_dir, from_name, to_dir, to_name, flags));
}

int FaultInjectingFsOps::link_at(int from_dir, const char* from_name, int to_dir, const char* to_name) {
  ZARIM_FAULT_OR(FsCall::kLink, std::string(from_name) + " -> " + to_name,
                 FsOps::link_at(from_dir, from_name, to_dir, to_name));
}

int FaultInjectingFsOps::fsync_fd(int fd) {
  ZARIM_FAULT_OR(FsCall::kFsync, std::to_string(fd), FsOps::fsync_fd(fd));
}

int FaultInjectingFsOps::unlink_at(int dir_fd, const char* name, int flags) {
  ZARIM_FAULT_OR(FsCall::kUnlink, name, FsOps::unlink_at(dir_fd, name, flags));
}

ssize_t FaultInjectingFsOps::write_fd(int fd, const void* data, std::size_t size) {
  // The log shows the requested size, not the descriptor: 4096 bytes with a planned error 28 give
  // "write 4096 !E28".
  ZARIM_FAULT_OR(FsCall::kWrite, std::to_string(size), FsOps::write_fd(fd, data, size));
}

int FaultInjectingFsOps::mkdir_at(int dir_fd, const char* name, mode_t mode) {
  ZARIM_FAULT_OR(FsCall::kMkdir, name, FsOps::mkdir_at(dir_fd, name, mode));
}

int FaultInjectingFsOps::stat_at(int dir_fd, const char* name, struct stat* out, int flags) {
  ZARIM_FAULT_OR(FsCall::kStatAt, name, FsOps::stat_at(dir_fd, name, out, flags));
}

int FaultInjectingFsOps::fstat_fd(int fd, struct stat* out) {
  ZARIM_FAULT_OR(FsCall::kFstat, std::to_string(fd), FsOps::fstat_fd(fd, out));
}

int FaultInjectingFsOps::fchmod_fd(int fd, mode_t mode) {
  ZARIM_FAULT_OR(FsCall::kFchmod, std::to_string(fd), FsOps::fchmod_fd(fd, mode));
}

int FaultInjectingFsOps::dup_cloexec(int fd) {
  ZARIM_FAULT_OR(FsCall::kDup, std::to_string(fd), FsOps::dup_cloexec(fd));
}

ssize_t FaultInjectingFsOps::read_fd(int fd, void* data, std::size_t size) {
  ZARIM_FAULT_OR(FsCall::kRead, std::to_string(size), FsOps::read_fd(fd, data, size));
}

int FaultInjectingFsOps::flock_fd(int fd, int operation) {
  ZARIM_FAULT_OR(FsCall::kFlock, std::to_string(operation), FsOps::flock_fd(fd, operation));
}

#undef ZARIM_FAULT_OR

}  // namespace zarim
