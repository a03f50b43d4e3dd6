#include "desktop/src/git/git_facts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/src/git/testing/git_test_repository.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::GitTestRepository;

// A root as a workspace opens it: its path and its folder, held.
OpenedRoot held(const fs::path& root) {
  auto opened = open_root_directory(root);
  EXPECT_TRUE(opened.ok()) << root;
  return opened.ok() ? *opened : OpenedRoot{root, nullptr, {}};
}

// The system git through the build tree's launcher, as the application runs it.
GitRunner test_git_runner() {
  ContainedRunContext context;
  context.launcher = std::make_shared<const SandboxLauncher>(fs::path(ZARIM_SANDBOX_LAUNCHER_PATH));
  GitRunner runner = system_git_runner(std::move(context));
  // Stand-ins for git are shell scripts.
  runner.extra_executable = {"/usr/bin"};
  return runner;
}

// The shell command that drops the fixed prefix from a fake git's arguments.
std::string skip_prefix() { return "shift " + std::to_string(git_option_prefix().size()); }

// A git that records, in the folder it runs in (the one place it may write
// besides its private folder), its arguments after the fixed prefix, then
// runs the real git.
GitRunner recording_git_runner(const fs::path& scratch) {
  const fs::path program = scratch / "recording-git";
  std::ofstream(program) << "#!/bin/sh\n"
                         << "(" << skip_prefix() << "; echo \"$*\") >> \"$PWD/.git-calls\"\n"
                         << "exec /usr/bin/git \"$@\"\n";
  fs::permissions(program, fs::perms::owner_all);
  GitRunner runner = test_git_runner();
  runner.executable = GitExecutable::preset(program, "/usr/lib/git-core");
  runner.workspace_writable = true;
  return runner;
}

// What the recording git was asked in `folder`, sorted; the record is cleared.
std::vector<std::string> recorded_calls(const fs::path& folder) {
  std::ifstream in(folder / ".git-calls");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  fs::remove(folder / ".git-calls");
  return lines;
}

TEST(GitFacts, TheTopLevelOfARepositoryReportsItsBranchAndHead) {
  GitTestRepository repo;
  repo.commit("first");
  auto facts = resolve_git_repository_facts(held(repo.path()), test_git_runner());
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->git_root, repo.path());
  EXPECT_EQ(facts->branch, "main");
  EXPECT_EQ(facts->head, repo.head());
  EXPECT_EQ(facts->head->size(), 40u);
}

TEST(GitFacts, ASubfolderOfARepositoryHasNoFacts) {
  GitTestRepository repo;
  repo.commit("first");
  fs::create_directories(repo.path() / "src" / "deep");
  EXPECT_FALSE(resolve_git_repository_facts(held(repo.path() / "src"), test_git_runner()).has_value());
  EXPECT_FALSE(resolve_git_repository_facts(held(repo.path() / "src" / "deep"), test_git_runner()).has_value());
}

TEST(GitFacts, ADetachedHeadHasAHeadButNoBranch) {
  GitTestRepository repo;
  repo.commit("first");
  repo.git({"checkout", "--quiet", "--detach"});
  auto facts = resolve_git_repository_facts(held(repo.path()), test_git_runner());
  ASSERT_TRUE(facts.has_value());
  EXPECT_FALSE(facts->branch.has_value());
  EXPECT_EQ(facts->head, repo.head());
}

TEST(GitFacts, AWorkTreeSetBelowTheRootIsTheTopLevel) {
  GitTestRepository repo;
  fs::create_directories(repo.path() / "tree");
  repo.git({"config", "core.worktree", (repo.path() / "tree").string()});
  std::ofstream(repo.path() / "tree" / "a.txt") << "a\n";
  repo.git({"add", "a.txt"});
  repo.git({"commit", "--quiet", "-m", "first"});
  repo.git({"branch", "-m", "trunk"});
  auto facts = resolve_git_repository_facts(held(repo.path()), test_git_runner());
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->git_root, repo.path() / "tree");
  EXPECT_EQ(facts->branch, "trunk");
  EXPECT_EQ(facts->head, repo.head());
}

TEST(GitFacts, ARepositoryWithoutCommitsHasABranchButNoHead) {
  GitTestRepository repo;
  auto facts = resolve_git_repository_facts(held(repo.path()), test_git_runner());
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->branch, "main");
  EXPECT_FALSE(facts->head.has_value());
}

TEST(GitFacts, AFolderOutsideAnyRepositoryHasNoFacts) {
  GitTestRepository scratch;  // only for its temporary parent
  fs::path plain = scratch.parent() / "plain";
  fs::create_directories(plain);
  EXPECT_FALSE(resolve_git_repository_facts(held(plain), test_git_runner()).has_value());
}

TEST(GitFacts, VariablesOfThisProcessDoNotReachGit) {
  GitTestRepository repo;
  repo.commit("first");
  fs::path plain = repo.parent() / "plain";
  fs::create_directories(plain);
  // With this process's environment, git would take the repository from
  // GIT_DIR and report a top level for any folder.
  ::setenv("GIT_DIR", (repo.path() / ".git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", plain.c_str(), 1);
  auto facts = resolve_git_repository_facts(held(plain), test_git_runner());
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  EXPECT_FALSE(facts.has_value());
}

TEST(GitFacts, AMissingOrHangingOrMisbehavingGitGivesNoFacts) {
  GitTestRepository repo;
  repo.commit("first");

  GitRunner missing = test_git_runner();
  missing.executable = GitExecutable::preset("/nonexistent/git");
  EXPECT_FALSE(resolve_git_repository_facts(held(repo.path()), missing).has_value());

  auto fake = [&](const std::string& name, const std::string& script) {
    fs::path program = repo.parent() / name;
    // A stand-in for git sees the fixed option prefix first.
    std::ofstream(program) << "#!/bin/sh\n" << skip_prefix() << "\n" << script << "\n";
    fs::permissions(program, fs::perms::owner_all);
    GitRunner runner = test_git_runner();
    runner.executable = GitExecutable::preset(program);
    return runner;
  };
  GitRunner hanging = fake("hanging-git", "sleep 60");
  hanging.facts_timeout = std::chrono::milliseconds(200);
  EXPECT_FALSE(resolve_git_repository_facts(held(repo.path()), hanging).has_value());
  // A command's check whose git ran out of its time says so: that tells
  // nothing of the folder.
  GitRunner slow = fake("slow-git", "case \"$1\" in rev-parse) sleep 60 ;; esac");
  slow.facts_timeout = std::chrono::milliseconds(200);
  EXPECT_FALSE(resolve_git_repository_facts(held(repo.path()), slow).has_value());
  EXPECT_EQ(ensure_git_repository(held(repo.path()), slow, git_deadline_in(20000), "git diff").error(),
            new_api_error("git_timeout", "git diff exceeded its time limit."));

  // A top level above the root (what git says for a subfolder) is refused.
  GitRunner above = fake("above-git", "echo /");
  EXPECT_FALSE(resolve_git_repository_facts(held(repo.path()), above).has_value());

  // A top level that cannot be resolved is refused.
  GitRunner nowhere = fake("nowhere-git", "echo /nonexistent/zarim-top");
  EXPECT_FALSE(resolve_git_repository_facts(held(repo.path()), nowhere).has_value());

  // Output beyond the bound is no answer.
  GitRunner flood = fake("flood-git", "printf '%s%70000s' \"$PWD\" ''");
  EXPECT_FALSE(resolve_git_repository_facts(held(repo.path()), flood).has_value());

  // The top level is right, the rest is not what git would print: the
  // repository is reported without branch and head.
  GitRunner odd = fake("odd-git",
                       "case \"$1\" in\n"
                       "  rev-parse) if [ \"$2\" = --show-toplevel ]; then pwd; else echo xyz; fi ;;\n"
                       "  symbolic-ref) exit 1 ;;\n"
                       "esac");
  auto facts = resolve_git_repository_facts(held(repo.path()), odd);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->git_root, repo.path());
  EXPECT_FALSE(facts->branch.has_value());
  EXPECT_FALSE(facts->head.has_value());
}

// Each git run is a contained launch: callers ask only what they use.
TEST(GitFacts, EachCallerRunsOnlyTheGitItNeeds) {
  GitTestRepository repo;
  GitRunner runner = recording_git_runner(repo.parent());
  auto calls = [&] { return recorded_calls(repo.path()); };
  using Calls = std::vector<std::string>;

  // No commit yet: the rev-parse with HEAD fails, and the top level is asked
  // alone.
  auto unborn = require_git_repository_root(held(repo.path()), runner, git_deadline_in(20000), "git status");
  ASSERT_TRUE(unborn.ok());
  EXPECT_FALSE(unborn->facts.head.has_value());
  EXPECT_EQ(calls(),
            (Calls{"config --list --name-only -z", "rev-parse --show-toplevel", "rev-parse --show-toplevel HEAD"}));

  repo.commit("first");
  auto top = ensure_git_repository(held(repo.path()), runner, git_deadline_in(20000), "git log");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->facts.git_root, repo.path());
  EXPECT_EQ(calls(), (Calls{"config --list --name-only -z", "rev-parse --show-toplevel"}));

  auto rooted = require_git_repository_root(held(repo.path()), runner, git_deadline_in(20000), "git status");
  ASSERT_TRUE(rooted.ok());
  EXPECT_EQ(rooted->facts.git_root, repo.path());
  EXPECT_EQ(rooted->facts.head, repo.head());
  EXPECT_EQ(calls(), (Calls{"config --list --name-only -z", "rev-parse --show-toplevel HEAD"}));

  auto facts = resolve_git_repository_facts(held(repo.path()), runner);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->branch, "main");
  EXPECT_EQ(facts->head, repo.head());
  EXPECT_EQ(calls(), (Calls{"config --list --name-only -z", "rev-parse --show-toplevel HEAD",
                           "symbolic-ref --quiet --short HEAD"}));
}

// A command's first run goes beside the check only once the root's own
// repository is located, and the answer is always the one of the
// check-then-run order.
TEST(GitFacts, ACommandsFirstRunIsTheCheckedRepositorysAnswer) {
  GitTestRepository repo;
  repo.commit("first");
  GitRunner runner = recording_git_runner(repo.parent());
  auto calls_in = recorded_calls;
  using Calls = std::vector<std::string>;
  auto in_time = [] { return git_deadline_in(20000); };

  auto log = run_git_in_repository(held(repo.path()), runner, in_time(), "git log", false, {"log", "--format=%s"}, 65536);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->facts.git_root, repo.path());
  ASSERT_TRUE(log->outcome.ok());
  EXPECT_EQ(log->outcome->stdout_text, "first\n");
  EXPECT_EQ(calls_in(repo.path()),
            (Calls{"config --list --name-only -z", "log --format=%s", "rev-parse --show-toplevel"}));

  // A folder below the top level holds no `.git`: nothing runs at all.
  fs::create_directories(repo.path() / "src");
  auto below = run_git_in_repository(held(repo.path() / "src"), runner, in_time(), "git log", false, {"log", "--format=%s"}, 65536);
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().code, "git_repository_required");
  EXPECT_EQ(calls_in(repo.path() / "src"), Calls{});
  EXPECT_EQ(calls_in(repo.path()), Calls{});

  // A `.git` that is no repository: what the early run said is dropped.
  fs::path plain = repo.parent() / "plain";
  fs::create_directories(plain / ".git");
  auto none = run_git_in_repository(held(plain), runner, in_time(), "git log", true, {"status", "--porcelain"}, 65536);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, "git_repository_required");

  // A work tree set below the root keeps its facts, but the command does not
  // run there (nor anywhere else).
  GitTestRepository moved;
  fs::create_directories(moved.path() / "tree");
  moved.git({"config", "core.worktree", (moved.path() / "tree").string()});
  std::ofstream(moved.path() / "tree" / "a.txt") << "a\n";
  moved.git({"add", "a.txt"});
  moved.git({"commit", "--quiet", "-m", "first"});
  auto listed = run_git_in_repository(held(moved.path()), runner, in_time(), "git log", true, {"ls-files", "--full-name"}, 65536);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().code, "git_repository_required");
  EXPECT_EQ(calls_in(moved.path() / "tree"), Calls{});
  EXPECT_TRUE(resolve_git_repository_facts(held(moved.path()), runner).has_value());
}

// The command's deadline bounds all its runs: a run after it has passed
// starts nothing and is a time-out.
TEST(GitFacts, APassedDeadlineRunsNothing) {
  GitTestRepository repo;
  repo.commit("first");
  GitRunner runner = recording_git_runner(repo.parent());
  auto late = run_git_in_repository(held(repo.path()), runner, GitClock::now(), "git log", false, {"log"}, 65536);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), new_api_error("git_timeout", "git log exceeded its time limit."));
  EXPECT_EQ(recorded_calls(repo.path()), std::vector<std::string>{});

  auto checked = ensure_git_repository(held(repo.path()), runner, git_deadline_in(20000), "git log");
  ASSERT_TRUE(checked.ok());
  recorded_calls(repo.path());
  GitScope spent = checked->scope;
  spent.deadline = GitClock::now();
  auto outcome = run_git(spent, {"log"}, git_deadline_in(20000), 65536);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_EQ(check_git_outcome("git log", *outcome).error().code, "git_timeout");
  EXPECT_EQ(recorded_calls(repo.path()), std::vector<std::string>{});
}

TEST(GitFacts, HeadAcceptsFortyOrSixtyFourHexDigitsInEitherCase) {
  GitTestRepository repo;
  struct Case {
    std::string printed;
    bool accepted;
  } cases[] = {
      {std::string(40, 'a'), true},
      {std::string(64, 'F'), true},
      {std::string(20, 'a') + std::string(20, 'B'), true},
      {std::string(39, 'a'), false},
      {std::string(41, 'a'), false},
      {std::string(39, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    fs::path program = repo.parent() / "head-git";
    std::ofstream(program) << "#!/bin/sh\n" << skip_prefix() << "\n"
                           << "case \"$1\" in\n"
                           << "  rev-parse) shift; for a in \"$@\"; do\n"
                           << "      if [ \"$a\" = --show-toplevel ]; then echo \" $(pwd) \"; else echo '  "
                           << c.printed << "  '; fi; done ;;\n"
                           << "  symbolic-ref) echo ' topic/one '; exit 0 ;;\n"
                           << "esac\n";
    fs::permissions(program, fs::perms::owner_all);
    GitRunner runner = test_git_runner();
    runner.executable = GitExecutable::preset(program);
    auto facts = resolve_git_repository_facts(held(repo.path()), runner);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->branch, "topic/one");
    EXPECT_EQ(facts->head.has_value(), c.accepted) << c.printed;
    if (c.accepted) {
      EXPECT_EQ(*facts->head, c.printed);
    }
  }
}

// Settings of the repository that change the form of what is shown have no
// effect: the output is git's plain form.
TEST(GitRunForm, TheRepositorysDisplaySettingsDoNotChangeWhatIsShown) {
  GitTestRepository repo;
  std::ofstream(repo.path() / "a.txt") << "one\n\ntwo\n";
  std::ofstream(repo.path() / "\xc3\xa9.txt") << "e\n";
  repo.git({"add", "--all"});
  repo.git({"commit", "--quiet", "-m", "first"});
  std::ofstream(repo.path() / "a.txt") << "one\n\ntwo\nthree\n";
  std::ofstream(repo.path() / "\xc3\xa9.txt") << "f\n";
  const GitRunner runner = test_git_runner();
  auto run_all = [&] {
    auto checked = ensure_git_repository(held(repo.path()), runner, git_deadline_in(20000), "git log");
    EXPECT_TRUE(checked.ok());
    std::string out;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"diff", "--no-ext-diff", "--unified=1"},
          {"show", "--no-ext-diff", "--format=commit %H%nsubject %s", "HEAD"},
          {"log", "--max-count=1", "--pretty=format:%H%x1f%s%x1e"},
          {"status", "--porcelain=v1", "--branch"}}) {
      auto ran = run_git(checked->scope, args, checked->scope.deadline, 1 << 20);
      EXPECT_TRUE(ran.ok() && ran->exit_code() == 0)
          << args.front() << (ran.ok() ? ran->stderr_text : ran.error().message);
      if (ran.ok()) out += ran->stdout_text + "\n--\n";
    }
    return out;
  };
  const std::string plain = run_all();
  EXPECT_NE(plain.find("--- a/a.txt\n+++ b/a.txt"), std::string::npos) << plain;
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"color.ui", "always"},
           {"color.diff", "always"},
           {"color.status", "always"},
           {"diff.noprefix", "true"},
           {"diff.mnemonicPrefix", "true"},
           {"diff.suppressBlankEmpty", "true"},
           {"diff.context", "0"},
           {"diff.interHunkContext", "9"},
           {"core.quotePath", "false"},
           {"log.showRoot", "false"},
           {"i18n.logOutputEncoding", "UTF-16LE"},
           {"i18n.commitEncoding", "UTF-16LE"}}) {
    repo.git({"config", key, value});
  }
  EXPECT_EQ(run_all(), plain);
}

TEST(GitFacts, PathWithinComparesWholeComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},
      {"/", "/a", false},
      {"/a", "/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
  }
}

}  // namespace
}  // namespace zarim
