/*
 * Builds the device-and-inode text that identifies a filesystem object, from raw numbers, a stat
 * result or an open descriptor, all through one formatter so the texts compare equal. same_object
 * compares two descriptors directly, without that text.
 */
#include "desktop/src/workspace_fs/file_identity.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

namespace zarim {

FileIdentity file_identity_from_numbers(std::uint64_t device, std::uint64_t inode) {
  // The device number is a 32-bit value where these identities were first
  // written; keep that width so identities stay comparable as text.
  const auto device32 = static_cast<std::uint32_t>(device);
  // Room for the longest text: 8 digits, a colon, 16 digits and the terminator make 26 bytes.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%x:%llx", static_cast<unsigned>(device32),
                static_cast<unsigned long long>(inode));
  return buffer;
}

FileIdentity file_identity_of_stat(const struct stat& status) {
  return file_identity_from_numbers(static_cast<std::uint64_t>(status.st_dev),
                                    static_cast<std::uint64_t>(status.st_ino));
}

Result<FileIdentity> file_identity_of_handle(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return io_api_error_errno("Unable to identify workspace filesystem object", errno);
  }
  return file_identity_of_stat(status);
}

bool same_object(int a, int b) {
  const auto ask = [](int fd, struct statx& st) {
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself.
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &st) == 0;
  };
  struct statx sa {};
  struct statx sb {};
  return ask(a, sa) && ask(b, sb) && sa.stx_dev_major == sb.stx_dev_major && sa.stx_dev_minor == sb.stx_dev_minor &&
         sa.stx_ino == sb.stx_ino;
}

}  // namespace zarim
