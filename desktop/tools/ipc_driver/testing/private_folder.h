#pragma once
// Test support: the private folder a running driver holds, found from
// outside the driver. Header-only; for tests.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "desktop/src/lib/testing/proc_files.h"

namespace zarim::testing {

// The private folder the driver `pid` holds (its lock is open on it), in the
// user's private place; empty when there is none. A folder still being made
// (".new") is not yet the driver's.
inline std::filesystem::path private_folder_of(pid_t pid) {
  const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd/";
  for (const std::string& fd : directory_names(descriptors)) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(descriptors + fd, ec);
    const std::string name = target.filename().string();
    if (!ec && name.starts_with("zarim-private-") && !name.ends_with(".new")) return target;
  }
  return {};
}

}  // namespace zarim::testing
