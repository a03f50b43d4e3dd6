#pragma once
// One byte over a local socket, carrying a descriptor (SCM_RIGHTS) or not.
// Both calls are async-signal-safe, for a forked child.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace zarim {

// Sends one byte with `passed` attached (none when it is negative), to `to`
// when given, else to the peer. True when the byte went.
inline bool send_descriptor(int socket, int passed, const sockaddr_un* to = nullptr) {
  char byte = 'x';
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_un*>(to);
  message.msg_namelen = to != nullptr ? sizeof *to : 0;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (passed >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  }
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

// Receives one byte and the descriptor it carries (close-on-exec): -1 when
// nothing came or it carried none. `flags` as for recvmsg.
inline int receive_descriptor(int socket, int flags = 0) {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return -1;
  int passed = -1;
  std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
  return passed;
}

}  // namespace zarim
