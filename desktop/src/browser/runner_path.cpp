/*
 * Finds the browser runner beside the running executable, which Linux names through the
 * /proc/self/exe link.
 */
#include "desktop/src/browser/runner_path.h"

#include <limits.h>
#include <unistd.h>

namespace zarim {

std::optional<std::filesystem::path> packaged_runner_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path short without an error, so a full buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::filesystem::path exe(std::string(buf, static_cast<size_t>(n)));
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path() / "zarim-browser-runner";
}

}  // namespace zarim
