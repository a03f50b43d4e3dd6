#include "desktop/src/git/git_inspect.h"

#include <algorithm>

#include "desktop/src/git/git_facts.h"
#include "desktop/src/git/git_patch_paths.h"
#include "desktop/src/lib/unicode.h"

namespace zarim {

namespace {

constexpr std::uint64_t kBranchesDefaultLimit = 50;
constexpr std::uint64_t kBranchesMaxLimit = 100;
constexpr std::uint64_t kWorktreesDefaultLimit = 20;
constexpr std::uint64_t kWorktreesMaxLimit = 50;
constexpr std::size_t kCommitResolutionCap = 4096;
constexpr std::size_t kMaxRevisionLength = 128;

std::uint64_t clamped_limit(const std::optional<std::uint64_t>& limit, std::uint64_t fallback, std::uint64_t max) {
  return limit ? std::clamp<std::uint64_t>(*limit, 1, max) : fallback;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The run that resolves `revision` to the commit it names.
std::vector<std::string> resolution_arguments(const std::string& revision) {
  return {"rev-parse", "--verify", "--end-of-options", revision + "^{commit}"};
}

// The run that resolves `revision` and lists the paths its commit changed
// against its first parent (at or under `within`): the commit's full name,
// then each path, NUL after each; the name alone when no path changed.
std::vector<std::string> commit_listing_arguments(const std::string& revision,
                                                  const std::optional<std::string>& within) {
  std::vector<std::string> args = {"diff-tree", "--no-ext-diff", "--no-textconv", "--root", "--always",
                                   "--name-only", "-r", "-z", "--no-renames", "--end-of-options",
                                   revision + "^{commit}", "--"};
  if (within) args.push_back(*within);
  return args;
}

struct ListedCommit {
  std::string commit;
  std::vector<std::string> paths;
};

// A commit listing's outcome under the rules of the resolution (the name)
// and of the path preflight (the paths).
Result<ListedCommit> listed_commit(ProcessOutcome outcome) {
  ZARIM_TRY(check_git_path_outcome(outcome));
  // The one outcome is read twice, its text split: the name, then the paths.
  const auto end = outcome.stdout_text.find('\0');
  const bool truncated = outcome.stdout_truncated;
  std::string listed_paths = end == std::string::npos ? std::string() : outcome.stdout_text.substr(end + 1);
  if (end != std::string::npos) outcome.stdout_text.resize(end);
  outcome.stdout_truncated = end == std::string::npos && truncated;
  ZARIM_ASSIGN_OR_RETURN(std::string commit, resolved_commit(outcome));
  outcome.stdout_text = std::move(listed_paths);
  outcome.stdout_truncated = truncated;
  ZARIM_ASSIGN_OR_RETURN(std::vector<std::string> paths, validate_git_listing(outcome));
  return ListedCommit{std::move(commit), std::move(paths)};
}

// The show of `listed`: its header, and the patch of exactly the listed
// paths (none without a path).
std::vector<std::string> show_arguments(ListedCommit listed) {
  std::vector<std::string> args = {"show",
                                   "--no-ext-diff",
                                   "--no-textconv",
                                   "--no-renames",
                                   "--no-diff-merges",
                                   "--date=iso-strict",
                                   "--format=commit %H%nshort %h%nauthor %an%nauthored_at %aI%nsubject %s",
                                   "--max-count=1"};
  if (listed.paths.empty()) {
    args.emplace_back("--no-patch");
    args.push_back(std::move(listed.commit));
    return args;
  }
  args.push_back(std::move(listed.commit));
  args.emplace_back("--");
  args.insert(args.end(), std::make_move_iterator(listed.paths.begin()),
              std::make_move_iterator(listed.paths.end()));
  return args;
}

// A commit's header and the changes of its paths (below `within`), each path
// checked first. One run resolves the revision and lists the commit's paths,
// beside the check of the root; the show then names the resolved commit and
// exactly the listed paths. Every run sees each commit as its own object (no
// replace reference or grafts file reaches git), and what the show printed
// is kept only when each file it shows was listed: a writer of the repository
// between the two runs can change neither which commit is shown nor which
// files.
Result<GitInspectResult> run_git_show(const WorkspaceSession& session, const GitInspectRequest& request,
                                      const GitRunner& runner, std::size_t cap) {
  const auto deadline = git_deadline_in(kGitCommandTimeoutMs);
  Status arguments = check_git_inspect_arguments(request);
  Result<std::string> revision = validate_git_revision(request.revision.value_or(""));
  if (!arguments.ok() || !revision.ok()) {
    // Not a repository is said first.
    ZARIM_TRY(ensure_git_repository(workspace_opened_root(session), runner, deadline, "git inspect"));
    ZARIM_TRY(arguments);
    return std::move(revision).error();
  }
  std::optional<std::string> within;
  if (request.path && !request.path->empty()) {
    auto path = validate_git_path(*request.path);
    if (!path.ok()) {
      // The revision's errors come before the path's.
      ZARIM_ASSIGN_OR_RETURN(CheckedGitRun resolved,
                             run_git_in_repository(workspace_opened_root(session), runner, deadline, "git inspect", /*with_head=*/false,
                                                   resolution_arguments(*revision), kCommitResolutionCap));
      ZARIM_ASSIGN_OR_RETURN(ProcessOutcome resolution, std::move(resolved.outcome));
      ZARIM_TRY(resolved_commit(resolution));
      return std::move(path).error();
    }
    within = std::move(*path);
  }
  ZARIM_ASSIGN_OR_RETURN(CheckedGitRun run,
                         run_git_in_repository(workspace_opened_root(session), runner, deadline, "git inspect", /*with_head=*/false,
                                               commit_listing_arguments(*revision, within), kGitListingOutputCap));
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome listing, std::move(run.outcome));
  ZARIM_ASSIGN_OR_RETURN(ListedCommit listed, listed_commit(std::move(listing)));
  const std::vector<std::string> paths = listed.paths;
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome outcome, run_git(run.scope, show_arguments(std::move(listed)), deadline, cap));
  ZARIM_TRY(check_git_outcome("git inspect", outcome));
  ZARIM_TRY(require_listed_patch_paths(outcome.stdout_text, outcome.stdout_truncated, paths));
  return GitInspectResult{request.operation, std::move(outcome.stdout_text), outcome.stdout_truncated};
}

// What blame asks for, before any git run.
Status check_blame_request(const GitInspectRequest& request) {
  ZARIM_TRY(check_git_inspect_arguments(request));
  if (!request.path) return new_api_error("git_path_required", "Git blame requires a relative path.");
  const std::uint32_t start = request.start_line.value_or(0);
  const std::uint32_t end = request.end_line.value_or(0);
  if (start < 1 || start > end || end - start > kGitBlameMaxSpan) {
    return new_api_error("git_line_range_invalid", "Git blame requires a bounded inclusive line range.");
  }
  return ok_status();
}

// The lines of one file at HEAD's commit, resolved beside the check of the
// root.
Result<GitInspectResult> run_git_blame(const WorkspaceSession& session, const GitInspectRequest& request,
                                       const GitRunner& runner, std::size_t cap) {
  const auto deadline = git_deadline_in(kGitCommandTimeoutMs);
  if (Status asked = check_blame_request(request); !asked.ok()) {
    // Not a repository is said first.
    ZARIM_TRY(ensure_git_repository(workspace_opened_root(session), runner, deadline, "git inspect"));
    return std::move(asked).error();
  }
  ZARIM_ASSIGN_OR_RETURN(CheckedGitRun resolved,
                         run_git_in_repository(workspace_opened_root(session), runner, deadline, "git inspect", /*with_head=*/false,
                                               resolution_arguments("HEAD"), kCommitResolutionCap));
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome resolution, std::move(resolved.outcome));
  ZARIM_ASSIGN_OR_RETURN(std::string commit, resolved_commit(resolution));
  ZARIM_ASSIGN_OR_RETURN(std::string path, validate_git_path(*request.path));
  // The repository's lists of revisions to ignore are files of its choosing,
  // read and quoted in errors; no configuration value can empty that list.
  const std::string range = std::to_string(*request.start_line) + "," + std::to_string(*request.end_line);
  std::vector<std::string> args = {"blame", "--line-porcelain", "--no-progress", "--no-textconv",
                                   "--no-ignore-revs-file", "-L", range, std::move(commit), "--", std::move(path)};
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome outcome, run_git(resolved.scope, std::move(args), deadline, cap));
  ZARIM_TRY(check_git_outcome("git inspect", outcome));
  return GitInspectResult{request.operation, std::move(outcome.stdout_text), outcome.stdout_truncated};
}

std::vector<std::string> branches_arguments(const GitInspectRequest& request) {
  std::vector<std::string> args = {
      "for-each-ref",
      "--count=" + std::to_string(clamped_limit(request.limit, kBranchesDefaultLimit, kBranchesMaxLimit)),
      "--sort=-committerdate",
      "--format=%(refname)%1f%(objectname)%1f%(upstream:short)%1f%(committerdate:iso-strict)%1f%(subject)%1e",
      "refs/heads/"};
  if (request.include_remote.value_or(false)) args.emplace_back("refs/remotes/");
  return args;
}

}  // namespace

std::optional<GitInspectOperation> parse_git_inspect_operation(std::string_view text) {
  if (text == "show") return GitInspectOperation::kShow;
  if (text == "blame") return GitInspectOperation::kBlame;
  if (text == "branches") return GitInspectOperation::kBranches;
  if (text == "worktrees") return GitInspectOperation::kWorktrees;
  return std::nullopt;
}

std::string_view git_inspect_operation_name(GitInspectOperation operation) {
  switch (operation) {
    case GitInspectOperation::kShow: return "show";
    case GitInspectOperation::kBlame: return "blame";
    case GitInspectOperation::kBranches: return "branches";
    case GitInspectOperation::kWorktrees: return "worktrees";
  }
  return "show";
}

Json git_inspect_json(const GitInspectResult& result) {
  Json out = Json::object();
  out["operation"] = std::string(git_inspect_operation_name(result.operation));
  out["output"] = result.output;
  out["truncated"] = result.truncated;
  return out;
}

Status check_git_inspect_arguments(const GitInspectRequest& request) {
  struct Admitted {
    bool revision, path, start_line, end_line, include_remote, limit;
  };
  Admitted admitted{};
  switch (request.operation) {
    case GitInspectOperation::kShow: admitted = {true, true, false, false, false, false}; break;
    case GitInspectOperation::kBlame: admitted = {false, true, true, true, false, false}; break;
    case GitInspectOperation::kBranches: admitted = {false, false, false, false, true, true}; break;
    case GitInspectOperation::kWorktrees: admitted = {false, false, false, false, false, true}; break;
  }
  const bool refused = (request.revision && !admitted.revision) || (request.path && !admitted.path) ||
                       (request.start_line && !admitted.start_line) || (request.end_line && !admitted.end_line) ||
                       (request.include_remote && !admitted.include_remote) || (request.limit && !admitted.limit);
  if (refused) {
    return new_api_error("git_inspect_arguments_invalid",
                         "Git inspection arguments do not match the selected fixed operation.");
  }
  return ok_status();
}

Result<std::string> validate_git_revision(std::string_view text) {
  const bool valid = !text.empty() && text.size() <= kMaxRevisionLength && is_ascii_alnum(text.front()) &&
                     std::all_of(text.begin(), text.end(), [](char c) {
                       return is_ascii_alnum(c) || std::string_view("._/@{}~^+-").find(c) != std::string_view::npos;
                     });
  if (!valid) return new_api_error("git_revision_rejected", "Git revision is not a bounded literal revision name.");
  return std::string(text);
}

Result<std::string> resolved_commit(const ProcessOutcome& outcome) {
  ZARIM_TRY(check_git_path_outcome(outcome));
  const std::string_view id = trim_unicode_white_space(outcome.stdout_text);
  if (outcome.stdout_truncated || id.size() < 40 || id.size() > 64 || !std::all_of(id.begin(), id.end(), is_hex_digit)) {
    return new_api_error("git_revision_rejected", "Git revision did not resolve to one bounded commit.");
  }
  return std::string(id);
}

std::string sanitize_worktree_list(std::string_view text, std::uint64_t limit) {
  std::string out;
  std::uint64_t seen = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (starts_with(line, "worktree ")) {
      if (seen == limit) break;
      out += seen == 0 ? "worktree current\n" : "worktree linked\n";
      ++seen;
    } else if (seen == 0) {
      continue;
    } else if (starts_with(line, "HEAD ") || starts_with(line, "branch refs/") || line == "bare" ||
               line == "detached") {
      out.append(line);
      out += '\n';
    } else if (starts_with(line, "locked")) {
      out += "locked\n";
    } else if (starts_with(line, "prunable")) {
      out += "prunable\n";
    } else if (line.empty()) {
      out += '\n';
    }
  }
  return out;
}

Result<GitInspectResult> run_git_inspect(const WorkspaceSession& session, const GitInspectRequest& request,
                                         const GitRunner& runner) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(session));
  const std::uint64_t cap = request.max_bytes
                                ? std::clamp(*request.max_bytes, kGitInspectMinBytes, kGitInspectMaxBytes)
                                : kGitInspectDefaultBytes;
  if (request.operation == GitInspectOperation::kShow) {
    return run_git_show(session, request, runner, static_cast<std::size_t>(cap));
  }
  if (request.operation == GitInspectOperation::kBlame) {
    return run_git_blame(session, request, runner, static_cast<std::size_t>(cap));
  }
  ZARIM_ASSIGN_OR_RETURN(CheckedRepository checked,
                         ensure_git_repository(workspace_opened_root(session), runner, git_deadline_in(kGitCommandTimeoutMs), "git inspect"));
  GitScope& scope = checked.scope;
  ZARIM_TRY(check_git_inspect_arguments(request));

  std::vector<std::string> args;
  switch (request.operation) {
    case GitInspectOperation::kShow:
    case GitInspectOperation::kBlame: break;
    case GitInspectOperation::kBranches: args = branches_arguments(request); break;
    case GitInspectOperation::kWorktrees:
      args = {"worktree", "list", "--porcelain"};
      // Git calls a worktree prunable when its `.git` is gone: the run is
      // shown each one that is there, wherever it lies (a view of the run's
      // own covers /tmp), so that it answers as git run by the user would.
      scope.extra_readable = linked_worktree_entries(
          scope.location, clamped_limit(request.limit, kWorktreesDefaultLimit, kWorktreesMaxLimit));
      break;
  }

  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome outcome,
                         run_git(scope, std::move(args), scope.deadline, static_cast<std::size_t>(cap)));
  ZARIM_TRY(check_git_outcome("git inspect", outcome));
  GitInspectResult result{request.operation, std::move(outcome.stdout_text), outcome.stdout_truncated};
  if (request.operation == GitInspectOperation::kWorktrees) {
    result.output = sanitize_worktree_list(
        result.output, clamped_limit(request.limit, kWorktreesDefaultLimit, kWorktreesMaxLimit));
  }
  return result;
}

}  // namespace zarim
