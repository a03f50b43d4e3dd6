/*
 * Reads one cookie from the authority file, connects a Unix socket itself, then has xcb run the X
 * setup over it with that cookie.
 */
#include "platform/gtk_shell/testing/cookie_connection.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "desktop/src/lib/socket_address.h"
#include "desktop/src/lib/unique_fd.h"

namespace zarim::testing {

XcbConnection connect_with_cookie(const std::string& socket, const std::string& authority) {
  XcbConnection connection(nullptr, &xcb_disconnect);
  FILE* file = std::fopen(authority.c_str(), "rb");
  if (file == nullptr) return connection;
  Xauth* entry = XauReadAuth(file);
  std::fclose(file);
  if (entry == nullptr) return connection;
  xcb_auth_info_t auth{};
  auth.namelen = entry->name_length;
  auth.name = entry->name;
  auth.datalen = entry->data_length;
  auth.data = entry->data;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto slash = socket.rfind('/');
  // The address is resolved through this descriptor, so it must stay open until connect returns.
  UniqueFd folder(::open(socket.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto address = socket_address_in(folder.get(), socket.substr(slash + 1));
  if (fd && folder && address &&
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    // From release on, xcb owns the descriptor and closes it; keeping it in fd would close it
    // twice.
    connection = XcbConnection(xcb_connect_to_fd(fd.release(), &auth), &xcb_disconnect);
  }
  // auth only borrows the entry's name and data, so the entry must outlive the setup above.
  XauDisposeAuth(entry);
  return connection;
}

}  // namespace zarim::testing
