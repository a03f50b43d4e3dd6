#include "desktop/src/workspace_fs/read_bounded.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace zarim {

Result<std::string> read_bounded(int fd, std::uint64_t max_bytes) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return io_api_error_errno("Unable to seek workspace file", errno);
  // One byte past the bound tells "exactly max_bytes" from "more".
  const std::uint64_t limit =
      max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  constexpr std::uint64_t kChunk = 65536;
  std::string data;
  data.reserve(static_cast<std::size_t>(std::min(max_bytes, kChunk)));
  while (data.size() < limit) {
    const std::uint64_t want = std::min<std::uint64_t>(kChunk, limit - data.size());
    const std::size_t old_size = data.size();
    data.resize(old_size + static_cast<std::size_t>(want));
    const ssize_t n = ::read(fd, data.data() + old_size, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) {
        data.resize(old_size);
        continue;
      }
      return io_api_error_errno("Unable to read workspace file handle", errno);
    }
    data.resize(old_size + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  if (data.size() > max_bytes) {
    return api_error_with_details("existing_file_too_large",
                                  "The existing file exceeds the safe full-file limit.",
                                  Json{{"maxBytes", max_bytes}});
  }
  return data;
}

}  // namespace zarim
