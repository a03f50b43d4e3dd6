#pragma once
// The system-call filter of every launch, the last rule applied.
//
// Always: ioctl(TIOCSTI) and ioctl(TIOCLINUX) fail with EPERM, on any
// descriptor, inherited or not, whatever session the caller makes for itself:
// nothing in a run pushes input into a terminal. keyctl, add_key and
// request_key fail with ENOSYS, as in a kernel without keys: the keyrings a
// process reaches without possessing them (its user's, as root the root
// user's, and the persistent one) are the caller's, and nothing a run or the
// browser runner starts needs a key. The launcher's own session keyring is
// made before the filter.
//
// With `no_network` (an empty network namespace: git runs): abstract Unix
// sockets already live in that namespace, but a path socket (an agent, a
// terminal multiplexer, a container daemon) is reached by its name, wherever
// it is, and connecting or sending to it needs only write permission on the
// socket file, which neither read-only mounts nor Landlock check. So no socket
// of the run may address one: socket(AF_UNIX, …) fails with EACCES, and so
// does socketpair of any type but SOCK_STREAM (a datagram pair can connect or
// send to any path; a connected stream pair cannot). Families other than
// IPv4 and IPv6 fail with EAFNOSUPPORT: some are not confined by the network
// namespace (a VM socket reaches the host), and the others have nothing to
// reach in an empty one. io_uring, which can create sockets without the filter
// seeing them, fails with ENOSYS.
//
// With `narrow_surface` (the browser runner and its nested display server,
// whose programs parse what the web sends), what a renderer sandbox closes
// and neither WebKit nor the display server uses: creating namespaces
// (unshare, and clone with any CLONE_NEW* flag, fail with EPERM; clone3, whose
// flags a filter cannot read, fails with ENOSYS, so callers fall back to
// clone), joining one (setns), userfaultfd and perf_event_open (EPERM), and
// io_uring (ENOSYS). Without `no_network`, sockets are narrowed to what real
// browser sessions make (strace -f of sessions as root and as an ordinary
// user: the runner and WebKit's processes make Unix stream sockets for X and
// D-Bus, IPv4 stream sockets for the page's server and the runner's proxy,
// and Unix seqpacket pairs between WebKit's processes; the display server
// Unix stream sockets): socket() of AF_UNIX stream type, AF_INET and AF_INET6
// (a server on ::1 is as local as one on 127.0.0.1); socketpair() of AF_UNIX
// stream or seqpacket type (a connected pair reaches nothing else). Every
// other family fails with EAFNOSUPPORT: netlink (GLib's network monitor and
// libc's address checks try it and fall back), VM sockets, packet sockets
// and the rest. Unix sockets of any other type, and datagram pairs, which
// could send to any path socket whose file the run may write (a D-Bus daemon
// the runner starts tries the system log that way), fail with EACCES.
//
// A system call of another architecture (where socketcall hides the family
// and ioctl numbers differ) kills the process.
//
// The rules are compiled into a BPF program when the launcher is built
// (compiled_filters.h), not at each launch.

#include <linux/filter.h>

#include <vector>

#include "desktop/src/lib/result.h"

namespace zarim {

// The program libseccomp makes of these rules.
Result<std::vector<sock_filter>> compile_syscall_filter(bool no_network, bool narrow_surface = false);

}  // namespace zarim
