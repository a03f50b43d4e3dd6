#pragma once
// Fixed read-only inspections of a repository: one commit (header and
// patch), the blame of a bounded line range, the local (and remote-tracking)
// branches, and the worktrees. Revisions are short literal names that must
// resolve to exactly one commit; every path that reaches git is validated,
// and a commit is shown limited to the paths it changed (under the named
// file or folder, if any), each validated first. The worktree listing never carries a filesystem path
// or a lock or prune reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/git/git_invocation.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

enum class GitInspectOperation { kShow, kBlame, kBranches, kWorktrees };

// The operation's name as requests spell it; nullopt for any other text.
std::optional<GitInspectOperation> parse_git_inspect_operation(std::string_view text);
std::string_view git_inspect_operation_name(GitInspectOperation operation);

// Members other than the workspace and the operation: absent means absent or
// null, so `false` and 0 are present.
struct GitInspectRequest {
  std::string workspace_id;
  GitInspectOperation operation = GitInspectOperation::kShow;
  std::optional<std::string> revision;
  std::optional<std::string> path;
  std::optional<std::uint32_t> start_line;
  std::optional<std::uint32_t> end_line;
  std::optional<bool> include_remote;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> max_bytes;  // clamped to 4096..1048576
};

struct GitInspectResult {
  GitInspectOperation operation = GitInspectOperation::kShow;
  std::string output;
  bool truncated = false;  // cut at maxBytes, or withheld for a secret
};

inline constexpr std::uint64_t kGitInspectDefaultBytes = 262144;
inline constexpr std::uint64_t kGitInspectMinBytes = 4096;
inline constexpr std::uint64_t kGitInspectMaxBytes = 1048576;
inline constexpr std::uint32_t kGitBlameMaxSpan = 500;  // end - start

Json git_inspect_json(const GitInspectResult& result);

// "git_inspect_arguments_invalid" when a member is present that the operation
// does not take.
Status check_git_inspect_arguments(const GitInspectRequest& request);

// One ASCII letter or digit, then at most 127 of letters, digits and
// . _ / @ { } ~ ^ + -; else "git_revision_rejected".
Result<std::string> validate_git_revision(std::string_view text);

// The commit a run of `rev-parse --verify revision^{commit}` printed (its
// trimmed output): the full commit id, "git_path_preflight_failed" for a run
// that failed (a name that resolves to no commit), else
// "git_revision_rejected".
Result<std::string> resolved_commit(const ProcessOutcome& outcome);

// `git worktree list --porcelain` rewritten: "worktree current" for the
// first worktree and "worktree linked" for the others, at most `limit`;
// HEAD, branch, bare and detached lines kept; locked and prunable without
// their reasons; everything else dropped.
std::string sanitize_worktree_list(std::string_view text, std::uint64_t limit);

// Under the workspace's root lock: the repository check, the argument check,
// the operation's commit resolution and path listing (show: the paths the
// commit changed against its first parent, every file of a root commit, none
// of a merge; each validated), and its git run.
Result<GitInspectResult> run_git_inspect(const WorkspaceSession& session, const GitInspectRequest& request,
                                         const GitRunner& runner);

}  // namespace zarim
