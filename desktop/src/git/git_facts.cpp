#include "desktop/src/git/git_facts.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <memory>
#include <system_error>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/workspace_fs/path_text.h"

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

// The trimmed standard output of a git run that exited with 0 and whose
// output was complete; absent otherwise.
std::optional<std::string> git_output(const GitRunner& runner, const std::filesystem::path& directory,
                                      std::vector<std::string> arguments) {
  auto ran = run_git(runner, directory, std::move(arguments),
                     static_cast<std::uint64_t>(runner.facts_timeout.count()), runner.facts_max_output_bytes);
  if (!ran.ok() || ran->timed_out || ran->exit_code() != 0) return std::nullopt;
  // A cut-off answer is not the answer: a truncated path could name another
  // directory.
  if (ran->stdout_truncated) return std::nullopt;
  return trimmed(ran->stdout_text);
}

std::optional<std::filesystem::path> real_path(const std::string& text) {
  // A NUL would make realpath resolve a shorter name than git printed.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(text.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

// `task` on a thread of its own; run at `get` when no thread can be started
// (and never, when nobody asks). The future waits for the thread when it goes.
template <typename Task>
auto start_beside(Task task) -> std::future<decltype(task())> {
  try {
    return std::async(std::launch::async, task);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(task));
  }
}

std::future<std::optional<std::string>> start_git_output(const GitRunner& runner, std::filesystem::path directory,
                                                         std::vector<std::string> arguments) {
  return start_beside([&runner, directory = std::move(directory), arguments = std::move(arguments)] {
    return git_output(runner, directory, arguments);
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

std::optional<GitRepositoryFacts> resolve_facts(const std::filesystem::path& root, const GitRunner& runner,
                                                FactsWanted wanted) {
  const std::vector<std::string> branch_args = {"symbolic-ref", "--quiet", "--short", "HEAD"};
  const std::vector<std::string> head_args = {"rev-parse", "HEAD"};
  // The branch and the head are asked in the top level. Facts exist only when
  // the top level lies within the root, and git reports the repository around
  // the root, so that is nearly always the root itself: both are asked there
  // while the top level is found. One rev-parse prints the top level and then
  // the head. When it fails, the top level is asked alone: the same rev-parse
  // in the same folder can then tell no head either (no commit yet), and the
  // head's failure must not hide the top level.
  std::future<std::optional<std::string>> branch_in_root;
  if (wanted.branch) branch_in_root = start_git_output(runner, root, branch_args);
  std::optional<std::string> top_text;
  std::optional<std::string> head_in_root;
  if (wanted.head) {
    if (auto both = git_output(runner, root, {"rev-parse", "--show-toplevel", "HEAD"})) {
      const auto split = both->rfind('\n');
      if (split != std::string::npos) {
        top_text = trimmed(both->substr(0, split));
        head_in_root = trimmed(both->substr(split + 1));
      }
    }
  }
  if (!head_in_root) top_text = git_output(runner, root, {"rev-parse", "--show-toplevel"});
  if (!top_text || top_text->empty()) return std::nullopt;
  auto top = real_path(*top_text);
  if (!top || !path_within(*top, root)) return std::nullopt;

  std::optional<std::string> branch;
  std::optional<std::string> head;
  if (*top == root) {
    if (wanted.branch) branch = branch_in_root.get();
    head = std::move(head_in_root);
  } else {
    // A work tree set below the root (core.worktree): asked again in it.
    if (wanted.branch) {
      branch_in_root.wait();
      branch = git_output(runner, *top, branch_args);
    }
    if (wanted.head) head = git_output(runner, *top, head_args);
  }

  GitRepositoryFacts facts;
  facts.git_root = *top;
  if (branch && !branch->empty()) facts.branch = utf8_lossy(*branch);
  if (head && is_commit_name(*head)) facts.head = *head;
  return facts;
}

Result<GitRepositoryFacts> require_facts(const std::filesystem::path& root, const GitRunner& runner,
                                         FactsWanted wanted) {
  auto facts = resolve_facts(root, runner, wanted);
  if (!facts) return new_api_error("git_repository_required", "The opened workspace is not a Git repository root.");
  return std::move(*facts);
}

}  // namespace

std::optional<GitRepositoryFacts> resolve_git_repository_facts(const std::filesystem::path& root,
                                                               const GitRunner& runner) {
  return resolve_facts(root, runner, {});
}

Result<GitRepositoryFacts> require_git_repository_root(const std::filesystem::path& root, const GitRunner& runner) {
  return require_facts(root, runner, {.branch = false, .head = true});
}

Result<std::filesystem::path> ensure_git_repository(const std::filesystem::path& root, const GitRunner& runner) {
  ZARIM_ASSIGN_OR_RETURN(GitRepositoryFacts facts, require_facts(root, runner, {.branch = false, .head = false}));
  return std::move(facts.git_root);
}

Result<CheckedGitRun> run_git_in_repository(const std::filesystem::path& root, const GitRunner& runner,
                                            bool with_head, std::vector<std::string> args,
                                            std::uint64_t timeout_ms, std::size_t max_output_bytes) {
  struct stat entry {};
  const bool early = ::lstat((root / ".git").c_str(), &entry) == 0;
  std::future<Result<ProcessOutcome>> in_root;
  if (early) {
    in_root = start_beside([&runner, &root, args, timeout_ms, max_output_bytes]() mutable {
      return run_git(runner, root, std::move(args), timeout_ms, max_output_bytes);
    });
  }
  // Any early run not kept is dropped; its thread is joined when the future
  // goes, and one that never started (no thread) does not run.
  ZARIM_ASSIGN_OR_RETURN(GitRepositoryFacts facts, require_facts(root, runner, {.branch = false, .head = with_head}));
  if (early && facts.git_root == root) return CheckedGitRun{std::move(facts), in_root.get()};
  Result<ProcessOutcome> outcome = run_git(runner, facts.git_root, std::move(args), timeout_ms, max_output_bytes);
  return CheckedGitRun{std::move(facts), std::move(outcome)};
}

}  // namespace zarim
