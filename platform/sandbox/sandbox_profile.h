#pragma once
// The sandbox profiles the application writes and the launcher reads. Two
// shapes exist and nothing else is accepted:
//
// Command profile (eight lines, joined by "\n", no final line feed):
//   (version 1)
//   (deny default)
//   (allow file-read*)
//   (allow process*)
//   (allow network*)
//   (allow sysctl-read)
//   (allow mach-lookup)
//   (allow file-write* (literal "/dev/null") (subpath W) (subpath D))
//
// Browser-runner profile (ten lines):
//   (version 1)
//   (deny default)
//   (allow file-read*)
//   (allow file-write* (subpath S))
//   (allow process*)
//   (allow network*)
//   (allow sysctl-read)
//   (allow mach-lookup)
//   (allow ipc-posix-shm)
//   (allow iokit-open)
//
// W, D and S are written by quote_profile_path. What the launcher makes of a
// profile is SandboxRules: the writable subtrees and single files, and whether
// POSIX shared memory (/dev/shm) is writable. "iokit-open" has no meaning here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"

namespace zarim {

// A double quote, the path with every backslash doubled and every double
// quote written as backslash + double quote, and a closing double quote.
// The unescaped path must be valid UTF-8, non-empty and free of U+0000-U+001F
// and U+007F-U+009F; otherwise `macos_execution_workspace_invalid`.
Result<std::string> quote_profile_path(std::string_view path);

// The command profile over the canonical working directory and the canonical
// private directory (both quoted here; the first failure is returned).
Result<std::string> command_sandbox_profile(std::string_view working_dir, std::string_view private_dir);

// The browser-runner profile over its canonical sandbox directory.
Result<std::string> runner_sandbox_profile(std::string_view sandbox_dir);

struct SandboxRules {
  std::vector<std::string> writable_subpaths;  // in profile order
  std::vector<std::string> writable_files;     // literals
  bool posix_shm = false;                      // "(allow ipc-posix-shm)"

  bool operator==(const SandboxRules&) const = default;
};

// Reads one of the two shapes above, byte for byte. A path must unquote to
// what quote_profile_path accepts and be absolute. Any other text: nullopt.
std::optional<SandboxRules> parse_sandbox_profile(std::string_view profile);

}  // namespace zarim
