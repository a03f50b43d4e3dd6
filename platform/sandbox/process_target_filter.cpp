#include "platform/sandbox/process_target_filter.h"

#include <errno.h>
#include <seccomp.h>
#include <sys/resource.h>

#include <memory>

#include "platform/sandbox/seccomp_export.h"

namespace zarim {

namespace {

constexpr scmp_datum_t kIoprioWhoProcess = 1;

}  // namespace

Result<std::vector<sock_filter>> compile_process_target_filter() {
  std::unique_ptr<void, decltype(&seccomp_release)> ctx(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
  if (!ctx) return export_seccomp_program(nullptr, 0, "starting the process-target filter");
  int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  const auto refuse = [&](int call, scmp_arg_cmp condition) {
    if (rc == 0) rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), call, 1, condition);
  };
  // The first argument names the target process; 0 is the caller. Compared
  // in full: upper bits the kernel would ignore only refuse more.
  for (int call : {SCMP_SYS(prlimit64), SCMP_SYS(sched_setaffinity), SCMP_SYS(sched_setscheduler),
                   SCMP_SYS(sched_setparam), SCMP_SYS(sched_setattr), SCMP_SYS(migrate_pages),
                   SCMP_SYS(move_pages)}) {
    refuse(call, SCMP_A0(SCMP_CMP_NE, 0));
  }
  // (which, who): only the caller as a process; a group or a user is refused.
  refuse(SCMP_SYS(setpriority), SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(PRIO_PROCESS)));
  refuse(SCMP_SYS(setpriority), SCMP_A1(SCMP_CMP_NE, 0));
  refuse(SCMP_SYS(ioprio_set), SCMP_A0(SCMP_CMP_NE, kIoprioWhoProcess));
  refuse(SCMP_SYS(ioprio_set), SCMP_A1(SCMP_CMP_NE, 0));
  // Nothing leaves the run's process group, which is what its end kills.
  for (int call : {SCMP_SYS(setsid), SCMP_SYS(setpgid)}) {
    if (rc == 0) rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), call, 0);
  }
  return export_seccomp_program(ctx.get(), rc, "compiling the process-target filter");
}

}  // namespace zarim
