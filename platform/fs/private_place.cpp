#include "platform/fs/private_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zarim {

std::string private_place_path() { return "/tmp/zarim-" + std::to_string(::geteuid()); }

int open_private_place(const std::string& path, UniqueFd& out) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return errno;
  // The umask may have taken bits from the mode asked for, never added any:
  // a mode other than 0700 is someone else's doing.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0700) return EPERM;
  out = std::move(fd);
  return 0;
}

}  // namespace zarim
