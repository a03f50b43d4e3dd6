#include "desktop/src/git/git_facts.h"

#include <algorithm>
#include <future>
#include <memory>
#include <cstdio>
#include <system_error>

#include "desktop/src/git/run_beside.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "platform/fs/local_paths.h"

namespace zarim {

namespace {

// git's output is bytes: trimmed as Unicode text when it is UTF-8, else of
// ASCII white space only, so a path in another encoding keeps its bytes.
std::string trimmed(const std::string& output) {
  if (is_valid_utf8(output)) return std::string(trim_unicode_white_space(output));
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = output.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  const auto last = output.find_last_not_of(kSpace);
  return output.substr(first, last - first + 1);
}

// What a facts run said: its trimmed standard output when it exited with 0
// and its output was complete, absent otherwise; and, when the contained
// runner could not start it at all (no usable launcher, or the launcher
// refused the run), that error: it tells nothing of the repository. A git
// executable that cannot be used is the facts' own answer (no facts).
struct GitOutput {
  std::optional<std::string> text;
  std::optional<ApiError> unstarted;
  bool timed_out = false;  // ran out of its time (or was not started for want of it)
};

GitOutput git_output(const GitScope& scope, std::vector<std::string> arguments, GitClock::time_point deadline) {
  auto ran = run_git(scope, std::move(arguments), deadline, scope.runner->facts_max_output_bytes,
                     GitWorkTree::kConfigured);
  if (!ran.ok()) {
    if (ran.error().code == "git_unavailable") return {};
    return {std::nullopt, ran.error()};
  }
  if (ran->timed_out) return {std::nullopt, std::nullopt, true};
  if (ran->exit_code() != 0) return {};
  // A cut-off answer is not the answer: a truncated path could name another
  // directory.
  if (ran->stdout_truncated) return {};
  return {trimmed(ran->stdout_text), std::nullopt};
}

// The top level git printed, resolved as realpath would, but never onto a
// mount that could hold this process (local_paths.h): the repository's
// configuration chooses it.
std::optional<std::filesystem::path> real_path(const GitRepositoryLocation& location, const std::string& text) {
  // A NUL would make the path a shorter name than git printed.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  const LocalPaths::Found found = LocalPaths::around(location.work_tree, location.held_root).resolve(text);
  if (found.kind != LocalPaths::Found::kFound) return std::nullopt;
  return found.path;
}

std::future<GitOutput> start_git_output(const GitScope& scope, std::vector<std::string> arguments,
                                       GitClock::time_point deadline) {
  return start_beside([&scope, arguments = std::move(arguments), deadline] {
    return git_output(scope, arguments, deadline);
  });
}

}  // namespace

bool is_commit_name(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

namespace {

// What a caller needs beyond the top level. Every run left out is one launch
// of a contained process saved; the checks on what is asked stay the same.
struct FactsWanted {
  bool branch = true;
  bool head = true;
};

struct Located {
  GitRepositoryFacts facts;
  GitScope scope;
};

// The facts, or none; with none, why git could not be asked when it could
// not (GitOutput).
struct Resolved {
  std::optional<Located> located;
  std::optional<ApiError> unstarted;
  bool timed_out = false;  // the top level could not be told in time
};

Resolved resolve_facts(const GitScope& located_scope, FactsWanted wanted) {
  const std::filesystem::path& root = located_scope.location.work_tree;
  const GitRunner& runner = *located_scope.runner;
  const GitClock::time_point deadline = located_scope.deadline;
  Located located{{}, located_scope};
  const GitScope& scope = located.scope;
  // A configuration that failed before and has not changed since fails
  // again: nothing is started. Otherwise it is listed beside the facts, within
  // a bound of its own: git reads it for every run, and when it cannot,
  // every run is ended.
  if (git_config_known_unreadable(scope)) return {};
  auto readable = start_beside([&scope] { return git_config_readable(scope); });
  const auto facts_deadline =
      std::min(deadline, GitClock::now() + std::chrono::duration_cast<GitClock::duration>(runner.facts_timeout));
  // Every run names the repository, so the branch and the head are the
  // repository's whatever its top level. One rev-parse prints the top level
  // and then the head. When it fails, the top level is asked alone: the same
  // rev-parse can then tell no head either (no commit yet), and the head's
  // failure must not hide the top level.
  std::future<GitOutput> branch;
  if (wanted.branch) branch = start_git_output(scope, {"symbolic-ref", "--quiet", "--short", "HEAD"}, facts_deadline);
  std::optional<std::string> top_text;
  std::optional<std::string> head;
  if (wanted.head) {
    if (auto both = git_output(scope, {"rev-parse", "--show-toplevel", "HEAD"}, facts_deadline).text) {
      const auto split = both->rfind('\n');
      if (split != std::string::npos) {
        top_text = trimmed(both->substr(0, split));
        head = trimmed(both->substr(split + 1));
      }
    }
  }
  std::optional<ApiError> unstarted;
  bool timed_out = false;
  if (!head) {
    GitOutput top = git_output(scope, {"rev-parse", "--show-toplevel"}, facts_deadline);
    top_text = std::move(top.text);
    unstarted = std::move(top.unstarted);
    timed_out = top.timed_out;
  }
  // A configuration its listing could not read gives no facts, unless the
  // command's own time ran out first: that says nothing of it.
  if (!readable.get()) return {std::nullopt, std::nullopt, GitClock::now() >= deadline};
  if (!top_text || top_text->empty()) return {std::nullopt, std::move(unstarted), timed_out};
  auto top = real_path(scope.location, *top_text);
  if (!top || !path_within(*top, root)) return {};

  GitRepositoryFacts& facts = located.facts;
  facts.git_root = *top;
  if (wanted.branch) {
    auto name = branch.get().text;
    if (name && !name->empty()) facts.branch = utf8_lossy(*name);
  }
  if (head && is_commit_name(*head)) facts.head = *head;
  return {std::move(located), std::nullopt};
}

ApiError not_a_root() {
  return new_api_error("git_repository_required", "The opened workspace is not a Git repository root.");
}

// The repository of the held root, while the root's name still leads to it:
// every run names the root by that name (git finds its files by it).
Result<GitScope> located_scope(const OpenedRoot& root, const GitRunner& runner, GitClock::time_point deadline) {
  const bool commands_watch = runner.root_watch && runner.root_watch->root().handle == root.handle &&
                              runner.root_watch->root().canonical_root == root.canonical_root;
  auto watch = commands_watch ? runner.root_watch : std::make_shared<const RootNameWatch>(root);
  if (!watch->held_throughout()) return root_name_changed_error();
  auto location = locate_git_repository(root);
  if (!location.ok()) return std::move(location).error();
  GitScope scope{&runner, std::move(*location), deadline};
  scope.root_watch = std::move(watch);
  return scope;
}

Result<CheckedRepository> require_facts(const Result<GitScope>& scope, FactsWanted wanted, std::string_view label) {
  if (!scope.ok()) return scope.error();
  const std::filesystem::path& root = scope->location.work_tree;
  Resolved resolved = resolve_facts(*scope, wanted);
  // A run the launcher would not start says nothing of the folder: the
  // command answers why it could not run.
  if (resolved.unstarted) return std::move(*resolved.unstarted);
  // Nor does a check that ran out of time.
  if (resolved.timed_out) return new_api_error("git_timeout", std::string(label) + " exceeded its time limit.");
  auto& located = resolved.located;
  // A work tree the configuration sets below the root is another folder than
  // the one the user opened: no command runs in it.
  if (!located || located->facts.git_root != root) return not_a_root();
  return CheckedRepository{std::move(located->facts), std::move(located->scope)};
}

}  // namespace

OpenedRoot workspace_opened_root(const WorkspaceSession& session) {
  return {session.root, session.directory, session.root_identity};
}

std::optional<GitRepositoryFacts> resolve_git_repository_facts(const OpenedRoot& root, const GitRunner& runner) {
  auto scope = located_scope(root, runner, git_deadline_in(kGitCommandTimeoutMs));
  if (!scope.ok()) return std::nullopt;
  Resolved resolved = resolve_facts(*scope, {});
  // Git that could not run says nothing of the folder: the workspace shows
  // no repository, and the log says why (each git command answers it too).
  if (resolved.unstarted) {
    std::fprintf(stderr, "zarim: no git facts for %s: git could not run there: %s\n", root.canonical_root.c_str(),
                 resolved.unstarted->message.c_str());
  }
  auto& located = resolved.located;
  if (!located) return std::nullopt;
  return std::move(located->facts);
}

Result<CheckedRepository> require_git_repository_root(const OpenedRoot& root, const GitRunner& runner,
                                                      GitClock::time_point deadline, std::string_view label) {
  return require_facts(located_scope(root, runner, deadline), {.branch = false, .head = true}, label);
}

Result<CheckedRepository> ensure_git_repository(const OpenedRoot& root, const GitRunner& runner,
                                                GitClock::time_point deadline, std::string_view label) {
  return require_facts(located_scope(root, runner, deadline), {.branch = false, .head = false}, label);
}

Result<CheckedGitRun> run_git_in_repository(const OpenedRoot& root, const GitRunner& runner,
                                            GitClock::time_point deadline, std::string_view label, bool with_head,
                                            std::vector<std::string> args, std::size_t max_output_bytes) {
  // The early run is pinned to the repository the root's `.git` names and to
  // the root, and limited like every run: nothing in a repository the check
  // then refuses can steer it beyond what a kept run could do.
  const Result<GitScope> scope = located_scope(root, runner, deadline);
  if (!scope.ok()) return scope.error();
  if (git_config_known_unreadable(*scope)) return not_a_root();
  const GitScope& early_scope = *scope;
  auto early = start_beside([&early_scope, args = std::move(args), deadline, max_output_bytes]() mutable {
    return run_git(early_scope, std::move(args), deadline, max_output_bytes);
  });
  // An early run not kept is dropped; its thread is joined when the future
  // goes.
  // The scope is shared: the listing the early run makes serves the
  // command's later runs.
  ZARIM_ASSIGN_OR_RETURN(CheckedRepository checked,
                         require_facts(scope, {.branch = false, .head = with_head}, label));
  Result<ProcessOutcome> outcome = early.get();
  return CheckedGitRun{std::move(checked.facts), std::move(checked.scope), std::move(outcome)};
}

}  // namespace zarim
