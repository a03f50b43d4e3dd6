#pragma once
// Proof that a loopback port is held by the process group that the
// application started: some member of the group, still the same process at the
// end of the look, owns a socket listening on exactly 127.0.0.1:<port> over
// IPv4 TCP without SO_REUSEPORT.
//
// Linux: group members and start times from /proc/<pid>/stat, socket inodes
// from /proc/<pid>/fd, listening IPv4 sockets from NETLINK_SOCK_DIAG, and
// SO_REUSEPORT read from a duplicate of the member's descriptor
// (pidfd_getfd). Every failed step only withholds the proof.

#include <sys/types.h>

#include <cstdint>

namespace zarim {

bool origin_listener_owned(std::uint16_t port, pid_t process_group);

}  // namespace zarim
