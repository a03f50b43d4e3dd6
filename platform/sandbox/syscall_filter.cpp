#include "platform/sandbox/syscall_filter.h"

#include <errno.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>

namespace zarim {

namespace {

struct FilterReleaser {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

// The kernel reads these arguments as 32-bit values: the upper half must not
// hide them.
constexpr scmp_datum_t kLow32 = 0xFFFFFFFFULL;

}  // namespace

int install_syscall_filter(bool refuse_unix_sockets) {
  std::unique_ptr<void, FilterReleaser> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return ENOMEM;
  int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  for (unsigned long request : {TIOCSTI, TIOCLINUX}) {
    if (rc == 0) {
      rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, kLow32, static_cast<scmp_datum_t>(request)));
    }
  }
  if (refuse_unix_sockets) {
    if (rc == 0) {
      rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, kLow32, static_cast<scmp_datum_t>(AF_UNIX)));
    }
    for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
      if (rc == 0) rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), call, 0);
    }
  }
  if (rc == 0) rc = seccomp_load(ctx.get());
  return rc < 0 ? -rc : rc;
}

}  // namespace zarim
