#pragma once
// Proof that a loopback port is held by the process group that the
// application started: some member of the group, still the same process at the
// end of the look, owns a socket listening on exactly 127.0.0.1:<port> over
// IPv4 TCP without SO_REUSEPORT.
//
// Linux: group members and start times from /proc/<pid>/stat, socket inodes
// from /proc/<pid>/fd, listening IPv4 sockets from NETLINK_SOCK_DIAG, and
// SO_REUSEPORT read from a duplicate of the member's descriptor
// (pidfd_getfd), or, where the host refuses that duplicate (Yama's
// ptrace_scope) and the socket is the caller's by user,
// loopback_port_shareable. Every failed step only withholds the proof.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace zarim {

bool origin_listener_owned(std::uint16_t port, pid_t process_group);

// Whether a socket of the caller's could bind 127.0.0.1:<port> beside the
// listeners there, that is whether one of them has SO_REUSEPORT (a group is
// joined only by sockets of its owner's user): it binds such a socket, never
// listens on it, and closes it. nullopt when the bind fails otherwise.
std::optional<bool> loopback_port_shareable(std::uint16_t port);

}  // namespace zarim
