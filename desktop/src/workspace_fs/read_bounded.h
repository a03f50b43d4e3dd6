#pragma once
// Whole-file reads through an open handle with a byte bound.

#include <cstdint>
#include <string>

#include "desktop/src/lib/result.h"

namespace zarim {

// The whole content from offset 0, at most `max_bytes` bytes (raw bytes in a
// std::string). A file of exactly max_bytes is returned whole. Positional
// reads: the handle's offset is not moved; an unseekable handle gives the
// seek error.
//   "io_error" "Unable to seek workspace file" / "Unable to read workspace file handle"
//   "existing_file_too_large" "The existing file exceeds the safe full-file limit." {"maxBytes"}
Result<std::string> read_bounded(int fd, std::uint64_t max_bytes);

// The lowercase hexadecimal SHA-256 of what read_bounded would return, with
// its reads, bound and errors, fed to the digest piece by piece through one
// small buffer: a check of a file's digest never holds the file in memory.
Result<std::string> sha256_bounded(int fd, std::uint64_t max_bytes);

}  // namespace zarim
