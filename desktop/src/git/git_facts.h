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

// For an open root (its canonical path and the folder held for it): the
// repository is the one its `.git` names
// (locate_git_repository: refused, no facts), and every run below names it
// in its environment (8,000 ms from the start, within the caller's deadline):
//   1. `git rev-parse --show-toplevel` in the root, the work tree as the
//      repository configures it: facts exist only when git exits with 0 and
//      its trimmed output resolves with realpath to a directory within the
//      root (component-wise, equal included);
//   2. `git symbolic-ref --quiet --short HEAD`: the branch when git exits
//      with 0 and the trimmed output is not empty;
//   3. `git rev-parse HEAD`: the head when git exits with 0 and the trimmed
//      output is exactly 40 or 64 hexadecimal digits.
// 2 runs beside 1, and 1 and 3 are one `git rev-parse --show-toplevel HEAD`;
// when that fails, 1 runs alone and there is no head. A top level below the
// root (a work tree the configuration sets there) keeps its facts, but no
// repository command runs in it.
// Beside them the configuration is listed (git_config_readable): one that
// cannot be listed within its bound, or is remembered so, gives no facts.
// A failure, a time-out, output beyond the bound or a missing git leaves the
// fact absent (or gives no facts); this never fails.
// Every run enters the held folder; none runs while the root's name leads
// elsewhere (no facts).
std::optional<GitRepositoryFacts> resolve_git_repository_facts(const OpenedRoot& root, const GitRunner& runner);

// The open root of a workspace: its canonical path and the folder it holds.
OpenedRoot workspace_opened_root(const WorkspaceSession& session);

// A full commit name: exactly 40 (SHA-1) or 64 (SHA-256) hexadecimal digits.
bool is_commit_name(std::string_view text);

// A repository command's check: the facts (the head only when asked, never
// the branch) and the scope of its later runs, all within `deadline`.
struct CheckedRepository {
  GitRepositoryFacts facts;
  GitScope scope;
};

// "workspace_root_changed" (root_name_changed_error) when the root's name no
// longer leads to its held folder; "git_repository_required"
// unless the root has facts and is itself the top level; else the top level
// and the head (status reads the branch from its own run). When the
// contained runner could not start git at all (no usable launcher, or the
// launcher refused the run), its error instead: that says nothing of the
// folder. (A git executable that cannot be used is no facts.) A facts run
// that ran out of its time, or past the command's deadline, is "git_timeout"
// `label` + " exceeded its time limit.": that says nothing of the folder
// either.
Result<CheckedRepository> require_git_repository_root(const OpenedRoot& root, const GitRunner& runner,
                                                      GitClock::time_point deadline, std::string_view label);

// The same check; the top level only, from one git run.
Result<CheckedRepository> ensure_git_repository(const OpenedRoot& root, const GitRunner& runner,
                                                GitClock::time_point deadline, std::string_view label);

// A command's check and its first git run (`args`), with the reply the
// check-then-run order gives: the check's error wins, else the run's outcome
// or error. Once the root's repository is located, the run starts beside the
// check, pinned to that repository and its root like every run; it is kept
// when the root is the top level, and nothing else runs.
struct CheckedGitRun {
  GitRepositoryFacts facts;  // the head only when `with_head`; never the branch
  GitScope scope;
  Result<ProcessOutcome> outcome;
};
Result<CheckedGitRun> run_git_in_repository(const OpenedRoot& root, const GitRunner& runner,
                                            GitClock::time_point deadline, std::string_view label, bool with_head,
                                            std::vector<std::string> args, std::size_t max_output_bytes);

}  // namespace zarim
