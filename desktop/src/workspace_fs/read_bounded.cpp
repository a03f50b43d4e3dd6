#include "desktop/src/workspace_fs/read_bounded.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace zarim {

Result<std::string> read_bounded(int fd, std::uint64_t max_bytes) {
  // One byte past the bound tells "exactly max_bytes" from "more".
  const std::uint64_t limit =
      max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  constexpr std::uint64_t kGrowStep = 65536;
  // Size the buffer from the file's own size (+1 to notice growth) so a small
  // file costs a small buffer; the size is only a hint, the reads decide.
  std::uint64_t first = kGrowStep;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0) {
    first = static_cast<std::uint64_t>(status.st_size) + 1;
  }
  std::string data;
  data.resize(static_cast<std::size_t>(std::min(limit, first)));
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      if (have >= limit) break;
      // Larger than it said: grow geometrically, never past the bound.
      const std::uint64_t step = std::max<std::uint64_t>(have, kGrowStep);
      data.resize(static_cast<std::size_t>(std::min(limit, have + step)));
    }
    // Positional reads from 0: the handle's own offset is neither used nor moved.
    const ssize_t n = ::pread(fd, data.data() + have, data.size() - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ESPIPE) return io_api_error_errno("Unable to seek workspace file", errno);
      return io_api_error_errno("Unable to read workspace file handle", errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  if (have > max_bytes) {
    return api_error_with_details("existing_file_too_large",
                                  "The existing file exceeds the safe full-file limit.",
                                  Json{{"maxBytes", max_bytes}});
  }
  return data;
}

}  // namespace zarim
