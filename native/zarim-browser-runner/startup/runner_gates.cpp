/*
 * Answers each startup question with a plain pass or fail, and treats anything it can't read as a
 * fail. The signature and launcher checks both start from the path the kernel reports for this
 * process, so neither depends on the working directory or argv. The environment and home checks
 * only examine text, while the self-test asks the kernel what the process may write. No state is
 * shared, so the checks can run in any order.
 */
#include "native/zarim-browser-runner/startup/runner_gates.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "desktop/src/lib/unicode.h"
#include "platform/code_signature/runner_signature.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace zarim::browser_runner {

std::optional<std::string> own_executable_path() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminator and cuts long targets silently, so a completely filled buffer
  // counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || buffer[0] != '/') return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool verify_own_code_signature() {
  const auto path = own_executable_path();
  return path && verify_runner_signature(*path);
}

bool launcher_file_trusted(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool launcher_trusted() {
  const auto path = own_executable_path();
  if (!path) return false;
  return launcher_file_trusted((std::filesystem::path(*path).parent_path() / SandboxLauncher::kFileName).string());
}

bool environment_gate_passes(const GetEnv& getenv) {
  for (const char* name : {"ZARIM_BROWSER_SUPERVISED", "ZARIM_BROWSER_SANDBOXED"}) {
    const char* value = getenv(name);
    if (value == nullptr || std::strcmp(value, "1") != 0) return false;
  }
  return true;
}

bool home_gate_passes(const char* home) {
  if (home == nullptr || home[0] != '/') return false;
  std::string_view rest(home);
  // The last component that is not empty and not ".".
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // For "/" the trimming leaves nothing, rfind gives npos, and npos + 1 wraps to 0, so last is
    // empty and the gate fails.
    const auto slash = rest.rfind('/');
    const std::string_view last = rest.substr(slash + 1);
    if (last == ".") {
      rest = rest.substr(0, slash + 1);
      continue;
    }
    if (last.empty() || last == "..") return false;
    return is_valid_utf8(last) && last.size() >= 22 && last.starts_with("zarim-browser-sandbox-");
  }
}

bool sandbox_self_test_passes(std::string_view home) {
  // An embedded NUL would end the C string early, and a different path would be probed.
  if (home.find('\0') != std::string_view::npos) return false;
  std::string proof(home);
  if (proof.empty() || proof.back() != '/') proof += '/';
  proof += "runtime-proof";
  const bool proof_writable = ::faccessat(AT_FDCWD, proof.c_str(), W_OK, AT_EACCESS) == 0;
  const bool tmp_writable = ::faccessat(AT_FDCWD, "/tmp", W_OK, AT_EACCESS) == 0;
  return proof_writable && !tmp_writable;
}

}  // namespace zarim::browser_runner
