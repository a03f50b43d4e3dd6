// zarim-test-leftovers: removes what stopped test runs left on this machine,
// and nothing that a running test holds: the suite's folders in /tmp,
// /var/tmp and /dev/shm whose lock no process holds, and the suite's users
// no test holds (their processes, what they own in the temporary folders,
// their private places and their accounts). scripts/test runs it before the
// suite. One line on standard error for each thing removed; exit status 0,
// or 1 when something left could not be removed.

#include <cstdio>

#include "platform/test_machine/other_user.h"
#include "platform/test_machine/suite_folder.h"

int main() {
  for (const char* root : {"/tmp", "/var/tmp", "/dev/shm"}) {
    for (const auto& path : zarim::testing::remove_left_suite_folders(root)) {
      std::fprintf(stderr, "test: removed %s, left by a stopped test\n", path.c_str());
    }
  }
  int status = 0;
  for (const auto& line : zarim::testing::remove_left_suite_users()) {
    std::fprintf(stderr, "test: %s, left by a stopped test\n", line.c_str());
    if (line.starts_with("could not")) status = 1;
  }
  return status;
}
