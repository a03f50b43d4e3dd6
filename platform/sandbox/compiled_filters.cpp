/*
 * Hands a finished BPF program to the kernel's seccomp call and returns any failure as an errno
 * value.
 */
#include "platform/sandbox/compiled_filters.h"

#include <errno.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits>

namespace zarim {

int install_filter_program(std::span<const sock_filter> program) {
  // The kernel's length field is an unsigned short: 65536 instructions would wrap to 0.
  if (program.empty() || program.size() > std::numeric_limits<unsigned short>::max()) return EINVAL;
  sock_fprog fprog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) return errno;
  return 0;
}

}  // namespace zarim
