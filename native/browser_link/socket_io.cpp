/*
 * Loops over send and recv until the whole span is done, since one call may handle only part of
 * it.
 */
#include "native/browser_link/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace zarim::browser_link {

// False does not tell how much was sent, so the caller cannot resume the stream midway.
bool send_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

RecvOutcome recv_exact(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // An empty `out` gives kOk without a call, even on an ended stream.
  while (done < out.size()) {
    const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return RecvOutcome::kError;
    if (n == 0) return RecvOutcome::kEndOfStream;
    done += static_cast<std::size_t>(n);
  }
  return RecvOutcome::kOk;
}

}  // namespace zarim::browser_link
