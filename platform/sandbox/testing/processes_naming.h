#pragma once
// Test support: the live processes whose command line contains a marker.

#include <sys/types.h>

#include <string>
#include <vector>

#include "desktop/src/lib/testing/proc_files.h"

namespace zarim::testing_support {

inline std::vector<pid_t> processes_naming(const std::string& marker) {
  std::vector<pid_t> found;
  for (const pid_t pid : testing::process_ids()) {
    if (testing::proc_text("/proc/" + std::to_string(pid) + "/cmdline").find(marker) != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

}  // namespace zarim::testing_support
