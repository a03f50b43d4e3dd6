#include "desktop/src/workspace_fs/read_bounded.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "desktop/src/lib/crypto.h"

namespace zarim {

namespace {

ApiError too_large(std::uint64_t max_bytes) {
  return api_error_with_details("existing_file_too_large", "The existing file exceeds the safe full-file limit.",
                                Json{{"maxBytes", max_bytes}});
}

// Positional read from `offset`, retried when interrupted.
Result<std::size_t> read_at(int fd, char* into, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ESPIPE) return io_api_error_errno("Unable to seek workspace file", errno);
    return io_api_error_errno("Unable to read workspace file handle", errno);
  }
}

}  // namespace

Result<std::string> sha256_bounded(int fd, std::uint64_t max_bytes) {
  // Small enough to come from the heap's free lists (no fresh pages per
  // check), large enough that the reads cost little beside the digest.
  constexpr std::size_t kPiece = 64 * 1024;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  Sha256Stream digest;
  std::uint64_t have = 0;
  for (;;) {
    // At most one byte past the bound, which tells "exactly max_bytes" from "more".
    const std::uint64_t room = max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes
                                                                                        : max_bytes + 1 - have;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, room));
    if (want == 0) break;
    ZARIM_ASSIGN_OR_RETURN(std::size_t n, read_at(fd, buffer.get(), want, have));
    if (n == 0) break;
    have += n;
    if (have > max_bytes) return too_large(max_bytes);
    digest.update(std::string_view(buffer.get(), n));
  }
  return hex_encode(digest.finish());
}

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
    ZARIM_ASSIGN_OR_RETURN(std::size_t n, read_at(fd, data.data() + have, data.size() - have, have));
    if (n == 0) break;
    have += n;
  }
  data.resize(have);
  if (have > max_bytes) return too_large(max_bytes);
  return data;
}

}  // namespace zarim
