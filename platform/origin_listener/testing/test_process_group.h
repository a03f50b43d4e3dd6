#pragma once
// The process group a test names as the owner of the loopback listeners it
// opens itself.

#include <unistd.h>

namespace zarim::testing {

// This test's process group. Where the group's leader lies outside this PID
// namespace (a container's test runner), the group has no number here:
// getpgrp answers 0, which names no group. The test then leads a group of
// its own, so that its listeners can be named as its own.
inline pid_t test_process_group() {
  if (::getpgrp() == 0) ::setpgid(0, 0);
  return ::getpgrp();
}

}  // namespace zarim::testing
