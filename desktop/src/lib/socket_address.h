#pragma once
// The address of a local socket named `name` in a folder held open by
// descriptor: reached through the folder's descriptor (/proc/self/fd/N/name),
// since an address holds no more than 107 bytes and the folder's own path
// may be longer. Good for bind and for connect, while the descriptor is open.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace zarim {

// nullopt when even that path does not fit (a name of about 90 bytes).
inline std::optional<sockaddr_un> socket_address_in(int folder, std::string_view name) {
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace zarim
