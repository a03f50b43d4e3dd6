#include "platform/sandbox/syscall_filter.h"

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>

#include "platform/sandbox/seccomp_export.h"

namespace zarim {

namespace {

struct FilterReleaser {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

// The kernel reads these arguments as 32-bit values: the upper half must not
// hide them. Where a rule compares the whole 64-bit value instead, a set
// upper half only makes it refuse.
constexpr scmp_datum_t kLow32 = 0xFFFFFFFFULL;
// The kernel's SOCK_TYPE_MASK: the rest of a type argument is SOCK_CLOEXEC
// and SOCK_NONBLOCK (anything else fails with EINVAL).
constexpr scmp_datum_t kSocketTypeMask = 0xF;

int add_network_rules(scmp_filter_ctx ctx) {
  const auto refuse_family = SCMP_ACT_ERRNO(EAFNOSUPPORT);
  const auto refuse_unix = SCMP_ACT_ERRNO(EACCES);
  // socket(): AF_INET and AF_INET6 alone.
  int rc = seccomp_rule_add(ctx, refuse_family, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_LT, AF_UNIX));
  if (rc == 0) rc = seccomp_rule_add(ctx, refuse_unix, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, AF_UNIX));
  for (scmp_datum_t family = AF_INET + 1; family < AF_INET6; ++family) {
    if (rc == 0) rc = seccomp_rule_add(ctx, refuse_family, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, family));
  }
  if (rc == 0) rc = seccomp_rule_add(ctx, refuse_family, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_GT, AF_INET6));
  // socketpair(): Unix stream pairs alone.
  if (rc == 0) rc = seccomp_rule_add(ctx, refuse_family, SCMP_SYS(socketpair), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX));
  for (scmp_datum_t type = 0; type <= kSocketTypeMask; ++type) {
    if (rc == 0 && type != SOCK_STREAM) {
      rc = seccomp_rule_add(ctx, refuse_unix, SCMP_SYS(socketpair), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, type));
    }
  }
  for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), call, 0);
  }
  return rc;
}

// Every namespace kind: a new one of any gives the run a kernel surface (and,
// in a user namespace, capabilities) of its own making.
constexpr scmp_datum_t kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                            CLONE_NEWUSER, CLONE_NEWPID,   CLONE_NEWNET};

int add_narrow_surface_rules(scmp_filter_ctx ctx, bool socket_rules) {
  const auto refuse = SCMP_ACT_ERRNO(EPERM);
  int rc = 0;
  for (scmp_datum_t flag : kNamespaceFlags) {
    if (rc == 0) rc = seccomp_rule_add(ctx, refuse, SCMP_SYS(unshare), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
    if (rc == 0) rc = seccomp_rule_add(ctx, refuse, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
  }
  // clone() cannot ask for a time namespace (its low byte is the exit
  // signal); unshare can.
  if (rc == 0) {
    rc = seccomp_rule_add(ctx, refuse, SCMP_SYS(unshare), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWTIME, CLONE_NEWTIME));
  }
  // clone3's flags lie in memory a filter cannot read: callers (glibc's
  // threads and posix_spawn among them) fall back to clone on ENOSYS.
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // io_uring also does what the rules here cannot see (socket creation
  // among it); refused already where sockets are.
  for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    if (rc == 0 && socket_rules) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), call, 0);
  }
  for (int call : {SCMP_SYS(setns), SCMP_SYS(userfaultfd), SCMP_SYS(perf_event_open)}) {
    if (rc == 0) rc = seccomp_rule_add(ctx, refuse, call, 0);
  }
  if (!socket_rules) return rc;
  const auto refuse_family = SCMP_ACT_ERRNO(EAFNOSUPPORT);
  // socket(): Unix stream sockets (X and D-Bus clients), IPv4 and IPv6 alone.
  if (rc == 0) rc = seccomp_rule_add(ctx, refuse_family, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_LT, AF_UNIX));
  for (scmp_datum_t family = AF_UNIX + 1; family < AF_INET6; ++family) {
    if (rc == 0 && family != AF_INET) {
      rc = seccomp_rule_add(ctx, refuse_family, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, family));
    }
  }
  if (rc == 0) rc = seccomp_rule_add(ctx, refuse_family, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_GT, AF_INET6));
  for (scmp_datum_t type = 0; type <= kSocketTypeMask; ++type) {
    if (rc == 0 && type != SOCK_STREAM) {
      rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 2, SCMP_A0(SCMP_CMP_EQ, AF_UNIX),
                            SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, type));
    }
  }
  // socketpair(): the seqpacket pairs WebKit's processes talk over, and
  // stream pairs; a datagram pair could send to any path socket.
  if (rc == 0) rc = seccomp_rule_add(ctx, refuse_family, SCMP_SYS(socketpair), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX));
  for (scmp_datum_t type = 0; type <= kSocketTypeMask; ++type) {
    if (rc == 0 && type != SOCK_STREAM && type != SOCK_SEQPACKET) {
      rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, type));
    }
  }
  return rc;
}

}  // namespace

Result<std::vector<sock_filter>> compile_syscall_filter(bool no_network, bool narrow_surface) {
  std::unique_ptr<void, FilterReleaser> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return export_seccomp_program(nullptr, 0, "starting the system-call filter");
  int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  for (unsigned long request : {TIOCSTI, TIOCLINUX}) {
    if (rc == 0) {
      rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, kLow32, static_cast<scmp_datum_t>(request)));
    }
  }
  for (int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)}) {
    if (rc == 0) rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), call, 0);
  }
  if (no_network && rc == 0) rc = add_network_rules(ctx.get());
  // Without network the socket rules above are the narrower ones.
  if (narrow_surface && rc == 0) rc = add_narrow_surface_rules(ctx.get(), !no_network);
  return export_seccomp_program(ctx.get(), rc, "compiling the system-call filter");
}

}  // namespace zarim
