#pragma once
// Test support: a listening Unix stream socket at a path, as an agent or a
// service keeps one, that `owner` may connect to with `mode`; empty when it
// cannot be made.

#include <poll.h>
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

// One connection waiting at `listener` taken and closed; false for none.
inline bool take_connection(const UniqueFd& listener) {
  pollfd ready{listener.get(), POLLIN, 0};
  if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return false;
  UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return static_cast<bool>(peer);
}

}  // namespace zarim::testing_support
