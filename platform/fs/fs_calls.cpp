#include "platform/fs/fs_calls.h"

#include <fcntl.h>
#include <stdio.h>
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

int full_fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace zarim
