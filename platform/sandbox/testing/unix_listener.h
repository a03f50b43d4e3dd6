#pragma once
// Test support: a listening Unix stream socket at a path, as an agent or a
// service keeps one, that `owner` may connect to with `mode`; empty when it
// cannot be made.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "desktop/src/lib/unique_fd.h"

namespace zarim::testing_support {

inline UniqueFd unix_listener(const std::filesystem::path& path, uid_t owner, mode_t mode) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (!fd || text.size() >= sizeof addr.sun_path) return UniqueFd();
  text.copy(addr.sun_path, text.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 64) != 0 ||
      ::chown(path.c_str(), owner, owner) != 0 || ::chmod(path.c_str(), mode) != 0) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace zarim::testing_support
