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
  // (no locator runs and no checks are made; the program is never asked for
  // its exec path, which is `exec_path` when given).
  static std::shared_ptr<GitExecutable> preset(std::filesystem::path program,
                                               std::optional<std::filesystem::path> exec_path = std::nullopt);

  // The stored path, or a fresh resolution (stored when the slot is still
  // empty). Errors are "git_unavailable" with the step's message.
  Result<std::filesystem::path> resolve();

  // The slot's value.
  std::optional<std::filesystem::path> stored() const;

  // The folder of git's own programs (`git --exec-path` of the stored git,
  // asked once with an empty environment, outside any repository: a root-owned
  // folder that neither group nor others can write); none before the slot is
  // filled or when the answer is refused (then asked again next time).
  std::optional<std::filesystem::path> exec_path();

 private:
  GitLocator locate_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> slot_;
  bool preset_ = false;
  std::optional<std::filesystem::path> exec_path_;
};

// Checks one `git --exec-path` answer (a bounded single line naming an
// absolute, root-owned directory not writable by group or others); the
// canonical folder or none.
std::optional<std::filesystem::path> check_git_exec_path_answer(std::string_view output);

// Checks one locator answer (bounded single-line absolute path, canonical
// target a regular root-owned file writable by its owner only, executable,
// 1 B to 64 MiB); the canonical path or "git_unavailable".
Result<std::filesystem::path> check_git_locator_answer(const GitLocatorAnswer& answer);

}  // namespace zarim
