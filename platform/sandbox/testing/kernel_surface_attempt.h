#pragma once
// Test support: attempts on the kernel surface a renderer sandbox closes, made
// by the escape-attempt programs (the launcher's and the runner's probe).
// Each returns 0 when the attempt worked, 1 when it was refused (the reason on
// standard error), 2 for an unknown attempt.
//
//   namespace <kind>   a user namespace, then (kind other than "user") a
//                      namespace of that kind inside it: net, mount, pid,
//                      ipc, uts, cgroup, time
//   clone-namespace    a child in a user namespace of clone()'s making
//   clone3             a child of clone3()
//   io-uring           an io_uring instance
//   userfaultfd        a user-mode userfaultfd
//   perf-event         a task-clock counter on itself
//   socket <family>    a socket of the family: inet, inet6, unix (stream),
//                      unix-seqpacket, unix-dgram, netlink, vsock, packet, alg
//   socketpair <type>  a Unix pair: stream, seqpacket, dgram

#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/perf_event.h>
#include <linux/sched.h>
#include <linux/userfaultfd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifndef AF_VSOCK
#define AF_VSOCK 40
#endif
#ifndef AF_ALG
#define AF_ALG 38
#endif

namespace zarim::testing_support {

inline int surface_refused(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  return 1;
}

inline int surface_child_exit(long pid) {
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(0);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, __WALL) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

inline int namespace_attempt(const std::string& kind) {
  int flag = 0;
  if (kind == "net") flag = CLONE_NEWNET;
  if (kind == "mount") flag = CLONE_NEWNS;
  if (kind == "pid") flag = CLONE_NEWPID;
  if (kind == "ipc") flag = CLONE_NEWIPC;
  if (kind == "uts") flag = CLONE_NEWUTS;
  if (kind == "cgroup") flag = CLONE_NEWCGROUP;
  if (kind == "time") flag = CLONE_NEWTIME;
  if (flag == 0 && kind != "user") return 2;
  // A user namespace first: an ordinary user (and root without
  // capabilities) needs one for every other kind.
  if (::unshare(CLONE_NEWUSER) != 0) return surface_refused("unshare(CLONE_NEWUSER)");
  if (flag != 0 && ::unshare(flag) != 0) return surface_refused(("unshare " + kind).c_str());
  // Ended at once: a sanitizer's exit-time leak check would start its tracer
  // as the first process of a new PID namespace, which never ends well.
  ::_exit(0);
}

inline int socket_attempt(const std::string& family) {
  int domain = -1, type = SOCK_STREAM, protocol = 0;
  if (family == "inet") domain = AF_INET;
  if (family == "inet6") domain = AF_INET6;
  if (family == "unix") domain = AF_UNIX;
  if (family == "unix-seqpacket") domain = AF_UNIX, type = SOCK_SEQPACKET;
  if (family == "unix-dgram") domain = AF_UNIX, type = SOCK_DGRAM;
  if (family == "netlink") domain = AF_NETLINK, type = SOCK_RAW;  // NETLINK_ROUTE
  if (family == "vsock") domain = AF_VSOCK;
  if (family == "packet") domain = AF_PACKET, type = SOCK_RAW;
  if (family == "alg") domain = AF_ALG, type = SOCK_SEQPACKET;
  if (domain < 0) return 2;
  const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return surface_refused(("socket " + family).c_str());
  ::close(fd);
  return 0;
}

inline int socketpair_attempt(const std::string& name) {
  int type = -1;
  if (name == "stream") type = SOCK_STREAM;
  if (name == "seqpacket") type = SOCK_SEQPACKET;
  if (name == "dgram") type = SOCK_DGRAM;
  if (type < 0) return 2;
  int pair[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) return surface_refused("socketpair");
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}

// `argument` may be null for the attempts that take none.
inline int kernel_surface_attempt(const std::string& what, const char* argument) {
  const std::string arg = argument != nullptr ? argument : "";
  if (what == "namespace") return namespace_attempt(arg);
  if (what == "socket") return socket_attempt(arg);
  if (what == "socketpair") return socketpair_attempt(arg);
  if (what == "clone-namespace") {
    const long pid = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    return pid < 0 ? surface_refused("clone(CLONE_NEWUSER)") : surface_child_exit(pid);
  }
  if (what == "clone3") {
    struct clone_args args {};
    args.exit_signal = SIGCHLD;
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    return pid < 0 ? surface_refused("clone3") : surface_child_exit(pid);
  }
  if (what == "io-uring") {
    struct io_uring_params params {};
    const long fd = ::syscall(SYS_io_uring_setup, 4, &params);
    if (fd < 0) return surface_refused("io_uring_setup");
    ::close(static_cast<int>(fd));
    return 0;
  }
  if (what == "userfaultfd") {
    const long fd = ::syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY);
    if (fd < 0) return surface_refused("userfaultfd");
    ::close(static_cast<int>(fd));
    return 0;
  }
  if (what == "perf-event") {
    struct perf_event_attr attr {};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    const long fd = ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) return surface_refused("perf_event_open");
    ::close(static_cast<int>(fd));
    return 0;
  }
  return 2;
}

}  // namespace zarim::testing_support
