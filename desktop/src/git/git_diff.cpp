#include "desktop/src/git/git_diff.h"

#include <algorithm>

#include "desktop/src/git/git_facts.h"
#include "desktop/src/git/git_patch_paths.h"

namespace zarim {

Json git_diff_json(const GitDiffResult& result) {
  Json out = Json::object();
  out["diff"] = result.diff;
  out["staged"] = result.staged;
  out["truncated"] = result.truncated;
  return out;
}

Result<GitDiffResult> run_git_diff(const WorkspaceSession& session, const GitDiffRequest& request,
                                   const GitRunner& runner) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(session));
  const auto deadline = git_deadline_in(kGitCommandTimeoutMs);
  const unsigned context = request.context_lines ? std::min<unsigned>(*request.context_lines, 20) : 3;
  const std::uint64_t cap =
      request.max_bytes ? std::clamp(*request.max_bytes, kGitDiffMinBytes, kGitDiffMaxBytes) : kGitDiffDefaultBytes;
  const bool staged = request.staged.value_or(false);

  std::vector<std::string> listing = {"diff",        "--no-ext-diff", "--no-textconv", "--no-renames",
                                      "--name-only", "-z",            kGitIgnoreDirtySubmodules};
  if (staged) listing.emplace_back("--cached");
  listing.emplace_back("--");
  if (request.path) {
    auto path = validate_git_path(*request.path);
    if (!path.ok()) {
      // Not a repository is said before a bad path.
      ZARIM_TRY(ensure_git_repository(workspace_opened_root(session), runner, deadline, "git diff"));
      return std::move(path).error();
    }
    // A named folder would let git choose its files: they are listed and
    // checked like the changed paths of the whole tree.
    listing.push_back(std::move(*path));
  }
  ZARIM_ASSIGN_OR_RETURN(CheckedGitRun listed,
                         run_git_in_repository(workspace_opened_root(session), runner, deadline, "git diff", /*with_head=*/false,
                                               std::move(listing), kGitListingOutputCap));
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome listed_outcome, std::move(listed.outcome));
  ZARIM_ASSIGN_OR_RETURN(std::vector<std::string> paths, validate_git_listing(listed_outcome));
  if (paths.empty()) return GitDiffResult{"", staged, false};

  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--no-renames",
                                   "--unified=" + std::to_string(context), kGitIgnoreDirtySubmodules};
  if (staged) args.emplace_back("--cached");
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome outcome,
                         run_git(listed.scope, std::move(args), deadline, static_cast<std::size_t>(cap)));
  ZARIM_TRY(check_git_outcome("git diff", outcome));
  // The index and the work tree are read again by the diff: a writer that
  // puts a folder where a listed file was makes the listed name match the
  // folder's files. What is shown is only what was listed.
  ZARIM_TRY(require_listed_patch_paths(outcome.stdout_text, outcome.stdout_truncated, paths));
  return GitDiffResult{std::move(outcome.stdout_text), staged, outcome.stdout_truncated};
}

}  // namespace zarim
