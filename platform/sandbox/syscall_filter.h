#pragma once
// The system-call filter of every launch, the last rule applied.
//
// Always: ioctl(TIOCSTI) and ioctl(TIOCLINUX) fail with EPERM, on any
// descriptor, inherited or not, whatever session the caller makes for itself:
// nothing in a run pushes input into a terminal.
//
// With `refuse_unix_sockets` (--no-network runs): abstract Unix sockets
// already live in the empty network namespace, but a path socket (an agent, a
// terminal multiplexer, a container daemon) is reached by its name, wherever
// it is, and connecting needs only write permission on the socket file, which
// neither read-only mounts nor Landlock check. So the run creates no Unix
// socket at all: socket(AF_UNIX, …) fails with EACCES, while socketpair,
// which can only join the run to itself, stays allowed. io_uring, which can
// create sockets without the filter seeing them, fails with ENOSYS.
//
// A system call of another architecture (where socketcall hides the family
// and ioctl numbers differ) kills the process.
//
// Returns 0, or the errno of the step that failed. Needs no_new_privs.

namespace zarim {

int install_syscall_filter(bool refuse_unix_sockets);

}  // namespace zarim
