#include "platform/fs/private_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace zarim {

namespace {

PrivatePlaceFinding refused(PrivatePlaceFault fault, int error, const struct stat* status = nullptr) {
  PrivatePlaceFinding finding;
  finding.fault = fault;
  finding.error = error;
  if (status != nullptr) {
    finding.owner = status->st_uid;
    finding.mode = status->st_mode;
  }
  return finding;
}

}  // namespace

std::string private_place_path() { return "/tmp/zarim-" + std::to_string(::geteuid()); }

PrivatePlaceFinding check_private_place(const std::string& path, UniqueFd& out) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return refused(PrivatePlaceFault::kNotMade, errno);
  // Whatever stands there, a link included, is looked at through this one
  // descriptor, and the folder held is opened through it: nothing put there
  // after the look is what is held.
  UniqueFd there(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!there) return refused(PrivatePlaceFault::kUnopenable, errno);
  struct stat status {};
  if (::fstat(there.get(), &status) != 0) return refused(PrivatePlaceFault::kUnopenable, errno);
  if (S_ISLNK(status.st_mode)) {
    auto finding = refused(PrivatePlaceFault::kLink, EPERM, &status);
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlinkat(there.get(), "", target.data(), target.size() - 1);
    if (length > 0) finding.link_target.assign(target.data(), static_cast<std::size_t>(length));
    return finding;
  }
  if (!S_ISDIR(status.st_mode)) return refused(PrivatePlaceFault::kNotFolder, EPERM, &status);
  if (status.st_uid != ::geteuid()) return refused(PrivatePlaceFault::kOtherOwner, EPERM, &status);
  // The umask may have taken bits from the mode asked for, never added any:
  // a mode other than 0700 is someone else's doing.
  if ((status.st_mode & 07777) != 0700) return refused(PrivatePlaceFault::kWrongMode, EPERM, &status);
  UniqueFd held(::openat(there.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held) return refused(PrivatePlaceFault::kUnopenable, errno, &status);
  out = std::move(held);
  return {};
}

int open_private_place(const std::string& path, UniqueFd& out) { return check_private_place(path, out).error; }

}  // namespace zarim
