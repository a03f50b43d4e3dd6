#pragma once
// What a workspace root says about its git repository: the repository's top
// level, the checked-out branch and the head commit. Found with the system
// git through the contained runner in Seatbelt mode with git mode (clean
// environment, no network, 8,000 ms, 65,536 bytes per stream). Blocks; run it
// on a blocking worker.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/git/git_invocation.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

// Runs, for a canonical root:
//   1. `git rev-parse --show-toplevel` in the root: facts exist only when git
//      exits with 0 and its trimmed output resolves with realpath to a
//      directory within the root (component-wise, equal included), so a
//      folder below a repository's top level has none;
//   2. `git symbolic-ref --quiet --short HEAD` in the top level: the branch
//      when git exits with 0 and the trimmed output is not empty;
//   3. `git rev-parse HEAD` in the top level: the head when git exits with 0
//      and the trimmed output is exactly 40 or 64 hexadecimal digits.
// 2 runs in the root beside 1, and 1 and 3 are one `git rev-parse
// --show-toplevel HEAD` in the root; when that fails, 1 runs alone and there
// is no head. These answers are kept when the top level is the root, and the
// branch and head are asked again in the top level otherwise.
// A failure, a time-out, output beyond the bound or a missing git leaves the
// fact absent (or gives no facts); this never fails.
std::optional<GitRepositoryFacts> resolve_git_repository_facts(const std::filesystem::path& root,
                                                               const GitRunner& runner);

// A full commit name: exactly 40 (SHA-1) or 64 (SHA-256) hexadecimal digits.
bool is_commit_name(std::string_view text);

// "git_repository_required" when the root has no facts; else the top level
// and the head (the branch is not asked: status reads it from its own run).
Result<GitRepositoryFacts> require_git_repository_root(const std::filesystem::path& root, const GitRunner& runner);

// The same check; only the repository's top level, from one git run.
Result<std::filesystem::path> ensure_git_repository(const std::filesystem::path& root, const GitRunner& runner);

// A command's check and its first git run (`args`, in the top level), with
// the reply the check-then-run order gives: the check's error wins, else the
// run's outcome or error. When the root holds a `.git` entry of its own (its
// top level is then nearly always the root), the run starts in the root
// beside the check and is kept when the top level is the root; otherwise, or
// when the top level is elsewhere, it runs after the check. Without that
// entry nothing runs before the check has passed, so no git command reads a
// repository around the root.
struct CheckedGitRun {
  GitRepositoryFacts facts;  // the head only when `with_head`; never the branch
  Result<ProcessOutcome> outcome;
};
Result<CheckedGitRun> run_git_in_repository(const std::filesystem::path& root, const GitRunner& runner,
                                            bool with_head, std::vector<std::string> args,
                                            std::uint64_t timeout_ms, std::size_t max_output_bytes);

}  // namespace zarim
