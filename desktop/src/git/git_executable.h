#pragma once
// The git executable of the process: located once, checked as a root-owned
// executable file, then kept in a set-once slot. A failed resolution leaves
// the slot empty, so the next run tries again.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/lib/result.h"

namespace zarim {

// What the locator printed and how it ended.
struct GitLocatorAnswer {
  std::optional<int> exit_code;  // absent: ended by a signal
  std::string output;            // standard output, as bytes
};

// Started once per resolution; an error means it could not be started or
// waited for.
using GitLocator = std::function<Result<GitLocatorAnswer>()>;

// The locator of this platform: the system git is "/usr/bin/git"; nothing is
// started.
GitLocator system_git_locator();

inline constexpr std::size_t kMaxGitLocatorOutput = 4096;
inline constexpr std::uintmax_t kMaxGitExecutableBytes = 64u * 1024 * 1024;

class GitExecutable {
 public:
  explicit GitExecutable(GitLocator locate = system_git_locator());

  // A slot filled from the start, for callers that bring their own program
  // (no locator runs and no checks are made).
  static std::shared_ptr<GitExecutable> preset(std::filesystem::path program);

  // The stored path, or a fresh resolution (stored when the slot is still
  // empty). Errors are "git_unavailable" with the step's message.
  Result<std::filesystem::path> resolve();

  // The slot's value.
  std::optional<std::filesystem::path> stored() const;

 private:
  GitLocator locate_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> slot_;
};

// Checks one locator answer (bounded single-line absolute path, canonical
// target a regular root-owned file writable by its owner only, executable,
// 1 B to 64 MiB); the canonical path or "git_unavailable".
Result<std::filesystem::path> check_git_locator_answer(const GitLocatorAnswer& answer);

}  // namespace zarim
