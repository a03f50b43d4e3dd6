/*
 * Thin wrappers around Linux system calls that turn a failure into data the caller can test: an
 * errno value, or -1 with errno left set. They share no state and need no order of calls.
 */
#include "platform/fs/fs_calls.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zarim {

DescriptorPath descriptor_path(int fd) {
  DescriptorPath out;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer(kDescriptorPathBufferSize, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) {
    out.error = errno;
    return out;
  }
  // readlink does not terminate; a result that fills the buffer left no room
  // for the terminator the original call would have written.
  const auto length = static_cast<std::size_t>(n);
  // readlink returns at most the buffer size, so a count of 4096 may be a cut path and stays
  // unterminated; 4095 is the longest marked terminated.
  if (length >= buffer.size()) {
    out.path.assign(buffer.data(), buffer.size());
    return out;
  }
  out.path.assign(buffer.data(), length);
  out.terminated = true;
  return out;
}

int rename_exclusive_at(int from_dir, const char* from_name, int to_dir, const char* to_name) {
  if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

int open_beneath(int dir, const char* name, int flags, std::uint64_t resolve) {
  // Zeroed because openat2 fails with EINVAL on a nonzero mode when the flags create nothing.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.resolve = resolve | RESOLVE_BENEATH;
  long fd = -1;
  for (int tries = 0; tries < kOpenBeneathTries; ++tries) {
    fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    // After the last try errno still holds EINTR or EAGAIN for the caller.
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return static_cast<int>(fd);
}

int full_fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace zarim
