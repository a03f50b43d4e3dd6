// The built launcher with reading, executing and memory limited, as git runs
// use it (--no-network, the workspace readable, git and git's own programs
// executable), as root (as in CI) and as an ordinary user made for the test.
// Every refusal is shown working in the same launch without the limits.

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sandbox/launch_report.h"
#include "platform/sandbox/sandbox_profile.h"
#include "platform/sandbox/system_read_paths.h"
#include "platform/sandbox/testing/launched.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::launch;
using testing_support::Launched;

constexpr const char* kLimitedGit = "/usr/bin/git";
constexpr const char* kLimitedGitPrograms = "/usr/lib/git-core";
constexpr const char* kLimitedUser = "65534";

class LimitedRunTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    as_user_ = GetParam();
    if (as_user_ && ::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // A shared folder runs see as it is: in /tmp they would see only the
    // paths they were given.
    char pattern[] = "/var/tmp/zarim-limits-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    work_ = root_ / "work";
    private_ = root_ / "private";
    home_ = root_ / "home";
    repo_ = work_ / "repo";
    for (const auto& d : {work_, private_, home_, repo_}) fs::create_directories(d);
    write(home_ / "credentials", "https://user:token@example.invalid\n");
    write(repo_ / "f", "a\nb\n");
    // A small repository with history and a change in its work tree.
    const std::string git = std::string(kLimitedGit) + " -C " + repo_.string() +
                            " -c user.name=t -c user.email=t@t.invalid -c init.defaultBranch=main ";
    ASSERT_EQ(std::system((git + "init -q && " + git + "add f && " + git + "commit -qm one").c_str()), 0);
    write(repo_ / "f", "a\nb\nc\n");
    ASSERT_EQ(std::system((git + "commit -qam two").c_str()), 0);
    write(repo_ / "f", "a\nB\nc\n");
    if (as_user_) {
      const std::string owner = std::string(kLimitedUser) + ":" + kLimitedUser;
      ASSERT_EQ(std::system(("chown -R " + owner + " " + root_.string()).c_str()), 0);
    }
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // The git mode's limits, or (unlimited) the same launch without them.
  std::vector<std::string> git_limits() const {
    return {"--read", work_.string(), "--exec", kLimitedGit, "--exec", kLimitedGitPrograms};
  }

  Launched run(const std::vector<std::string>& program, bool limited, std::vector<std::string> extra = {},
               const fs::path& cwd = {}) const {
    auto profile = command_sandbox_profile(work_.string(), private_.string());
    EXPECT_TRUE(profile.ok());
    std::vector<std::string> args;
    if (as_user_) {
      args = {"/usr/bin/setpriv", std::string("--reuid=") + kLimitedUser, std::string("--regid=") + kLimitedUser,
              "--clear-groups"};
    }
    for (const auto& a : std::vector<std::string>{ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--no-network",
                                                  "--status-fd", "3"}) {
      args.push_back(a);
    }
    if (limited) {
      auto limits = git_limits();
      args.insert(args.end(), limits.begin(), limits.end());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--");
    args.insert(args.end(), program.begin(), program.end());
    // As git runs get it: no machine or user configuration.
    const std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin", "HOME=" + private_.string(), "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null", "GIT_ATTR_NOSYSTEM=1", "GIT_OPTIONAL_LOCKS=0", "LANG=C"};
    return launch(args, cwd.empty() ? repo_ : cwd, &environment);
  }

  bool as_user_ = false;
  fs::path root_, work_, private_, home_, repo_;
};

// Nothing but git runs: not a shell as the program, not one git starts for an
// alias, not a program of the workspace or of the run's own folder through
// the program loader (which must stay executable for git to start at all).
TEST_P(LimitedRunTest, ExecutesNothingButGit) {
  const std::string loader = system_program_loader();
  fs::copy_file("/usr/bin/dash", work_ / "tool");
  fs::copy_file("/usr/bin/dash", private_ / "tool");
  if (as_user_) {
    ASSERT_EQ(std::system(("chown " + std::string(kLimitedUser) + " " + (work_ / "tool").string() + " " +
                           (private_ / "tool").string()).c_str()),
              0);
  }
  struct Case {
    std::string name;
    std::vector<std::string> program;
    std::string marker;  // made when the attempt ran
  };
  const std::vector<Case> cases = {
      {"a shell", {"/bin/sh", "-c", "echo > " + (private_ / "m0").string()}, "m0"},
      {"a shell from an alias", {kLimitedGit, "-c", "alias.x=!echo > " + (private_ / "m1").string(), "x"}, "m1"},
      {"the workspace's program", {loader, (work_ / "tool").string(), "-c", "echo > " + (private_ / "m2").string()},
       "m2"},
      {"the run's own program",
       {loader, (private_ / "tool").string(), "-c", "echo > " + (private_ / "m3").string()}, "m3"},
  };
  for (const auto& c : cases) {
    auto unlimited = run(c.program, false);
    EXPECT_TRUE(unlimited.exited_ok()) << c.name << " unlimited: " << unlimited.err;
    EXPECT_TRUE(fs::exists(private_ / c.marker)) << c.name << " unlimited";
    fs::remove(private_ / c.marker);
    auto limited = run(c.program, true);
    EXPECT_FALSE(limited.exited_ok()) << c.name;
    EXPECT_FALSE(fs::exists(private_ / c.marker)) << c.name;
  }
  // The program itself refused: nothing ran, and the report says why.
  auto shell = run({"/bin/sh", "-c", "exit 0"}, true);
  ASSERT_TRUE(shell.report);
  EXPECT_THAT(*shell.report, HasSubstr("Permission denied"));
  EXPECT_EQ(WEXITSTATUS(shell.status), kLaunchFailedStatus);
}

// Reading: the workspace yes; a file in a home-like folder, the machine's
// account list and the temporary folder no.
TEST_P(LimitedRunTest, ReadsOnlyTheWorkspaceAndTheSystemsSet) {
  write(root_ / "in-tmp", "tmp\n");
  ::chmod((root_ / "in-tmp").c_str(), 0644);
  struct Case {
    std::string path;
    bool readable;
  };
  const std::vector<Case> cases = {
      {(repo_ / "f").string(), true},
      {(home_ / "credentials").string(), false},
      {"/etc/passwd", false},
      {(root_ / "in-tmp").string(), false},
  };
  for (const auto& c : cases) {
    auto unlimited = run({kLimitedGit, "hash-object", c.path}, false);
    ASSERT_TRUE(unlimited.exited_ok()) << c.path << " unlimited: " << unlimited.err;
    ASSERT_EQ(unlimited.out.size(), 41U) << c.path;
    auto limited = run({kLimitedGit, "hash-object", c.path}, true);
    EXPECT_FALSE(limited.report) << *limited.report;
    EXPECT_EQ(limited.exited_ok(), c.readable) << c.path << ": " << limited.err;
    EXPECT_EQ(limited.out == unlimited.out, c.readable) << c.path;
  }
  // Listing a folder outside is reading it too.
  fs::create_directory(work_ / "empty");
  const std::vector<std::string> list = {kLimitedGit, "diff", "--no-index", "--stat", (work_ / "empty").string(),
                                         home_.string()};
  EXPECT_THAT(run(list, false).out, HasSubstr("credentials"));
  EXPECT_THAT(run(list, true).out, ::testing::Not(HasSubstr("credentials")));
}

// git's read-only commands answer as they do without the limits, within a
// data limit a small repository never nears.
TEST_P(LimitedRunTest, GitAnswersAsWithoutTheLimits) {
  const std::vector<std::vector<std::string>> commands = {
      {kLimitedGit, "status", "--porcelain=v2", "--branch"},
      {kLimitedGit, "diff", "--no-color"},
      {kLimitedGit, "log", "--format=%H %s"},
      {kLimitedGit, "show", "--no-color", "HEAD"},
      {kLimitedGit, "blame", "--porcelain", "HEAD", "--", "f"},
      {kLimitedGit, "branch", "--list"},
  };
  for (const auto& command : commands) {
    auto unlimited = run(command, false);
    ASSERT_TRUE(unlimited.exited_ok()) << command[1] << ": " << unlimited.err;
    auto limited = run(command, true, {"--memory-limit", std::to_string(512U << 20)});
    EXPECT_FALSE(limited.report) << *limited.report;
    EXPECT_TRUE(limited.exited_ok()) << command[1] << ": " << limited.err;
    EXPECT_EQ(limited.out, unlimited.out) << command[1];
    EXPECT_FALSE(limited.out.empty()) << command[1];
  }
}

// The data limit holds the program, not the launcher: an allocation beyond
// it fails, one within it succeeds.
TEST_P(LimitedRunTest, TheMemoryLimitStopsAnAllocationBeyondIt) {
  const std::string python = fs::canonical("/usr/bin/python3").string();
  const auto allocate = [&](std::size_t mib, std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--exec", python});
    return run({python, "-I", "-S", "-c", "b = bytearray(" + std::to_string(mib) + " << 20); b[-1] = 1"}, true,
               extra);
  };
  EXPECT_TRUE(allocate(384, {}).exited_ok()) << "without a limit";
  const std::vector<std::string> limit = {"--memory-limit", std::to_string(256U << 20)};
  auto beyond = allocate(384, limit);
  EXPECT_FALSE(beyond.report) << *beyond.report;
  EXPECT_FALSE(beyond.exited_ok());
  EXPECT_THAT(beyond.err, HasSubstr("MemoryError"));
  EXPECT_TRUE(allocate(64, limit).exited_ok());
}

// A path given to read that is missing is skipped; one reached through a link
// runs nothing; a path to execute from inside a writable one runs nothing.
TEST_P(LimitedRunTest, MissingPathsAreSkippedAndLinksOrWritableProgramsRunNothing) {
  fs::create_directory_symlink(home_, work_ / "link");
  auto missing =
      run({kLimitedGit, "hash-object", (repo_ / "f").string()}, true, {"--read", (root_ / "missing").string()});
  EXPECT_FALSE(missing.report) << *missing.report;
  EXPECT_TRUE(missing.exited_ok()) << missing.err;

  auto linked = run({kLimitedGit, "hash-object", (home_ / "credentials").string()}, true,
                    {"--read", (work_ / "link").string()});
  ASSERT_TRUE(linked.report);
  EXPECT_THAT(*linked.report, HasSubstr("link"));
  EXPECT_EQ(linked.out, "");

  // A system folder given to read keeps what runs from it.
  auto system = run({kLimitedGit, "status", "--porcelain"}, true, {"--read", "/usr"});
  EXPECT_FALSE(system.report) << *system.report;
  EXPECT_TRUE(system.exited_ok()) << system.err;

  auto writable = run({kLimitedGit, "--version"}, true, {"--exec", private_.string()});
  ASSERT_TRUE(writable.report);
  EXPECT_THAT(*writable.report, HasSubstr("writable"));
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAUser, LimitedRunTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "User" : "Root"; });

}  // namespace
}  // namespace zarim
