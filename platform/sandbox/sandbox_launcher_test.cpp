/*
 * Checks the launcher's file tests, its probe, the exact argument lists and the reading of launch
 * reports. The fixture gives each of its tests a scratch directory, where copies of the built
 * launcher or of another program get the modes and owners under test. Most cases expect the
 * current user as owner, so they run without root; those that need a root-owned file are limited
 * to root. The report test needs no launcher: it writes records into a pipe itself.
 */
#include "platform/sandbox/sandbox_launcher.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/src/lib/unique_fd.h"
#include "platform/sandbox/launch_report.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

class SandboxLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zarim-launcher-check-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The mode is set after the copy, so the result depends neither on the built launcher's mode nor
  // on the umask.
  fs::path copy(const std::string& name, fs::perms perms) {
    fs::path p = dir_ / name;
    fs::copy_file(ZARIM_SANDBOX_LAUNCHER_PATH, p);
    fs::permissions(p, perms);
    return p;
  }
  // The copies belong to whoever runs the test, so that user is the expected owner in place of
  // root.
  SandboxLauncher launcher(const fs::path& p) const { return SandboxLauncher::for_testing(p, ::geteuid()); }

  fs::path dir_;
};

TEST_F(SandboxLauncherTest, TheFileChecks) {
  using fs::perms;
  // Mode 0755. The cases below add one write bit to it, giving 0775 and 0757, or replace it with
  // 0600, which has no execute bit.
  const perms good = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                     perms::others_exec;
  fs::path ok = copy("ok", good);
  EXPECT_TRUE(launcher(ok).file_checks_pass());
  EXPECT_TRUE(SandboxLauncher::for_testing(copy("owner-exec-only", perms::owner_read | perms::owner_exec),
                                           ::geteuid()).file_checks_pass());

  struct Case {
    std::string name;
    fs::path path;
  };
  // The link points at the copy that has just passed, so its refusal can only come from being a
  // link.
  fs::create_symlink(ok, dir_ / "link");
  fs::create_directory(dir_ / "dir");
  const Case refused[] = {
      {"group-writable", copy("group-writable", good | perms::group_write)},
      {"other-writable", copy("other-writable", good | perms::others_write)},
      {"not executable", copy("not-executable", perms::owner_read | perms::owner_write)},
      {"a link", dir_ / "link"},
      {"a directory", dir_ / "dir"},
      {"missing", dir_ / "missing"},
  };
  // check() is false here before any probe, as the file tests come first; none of these files is
  // run.
  for (const auto& c : refused) EXPECT_FALSE(launcher(c.path).check()) << c.name;

  // The same file passed above, so only the expected owner differs.
  EXPECT_FALSE(SandboxLauncher::for_testing(ok, ::geteuid() + 1).file_checks_pass()) << "someone else's";
  // Only root can give a file away. The public constructor is used here, which expects root as
  // owner, and the file now belongs to 65534.
  if (::geteuid() == 0) {
    fs::path nobody = copy("nobody", good);
    ASSERT_EQ(::chown(nobody.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(SandboxLauncher(nobody).check());
  }
}

TEST_F(SandboxLauncherTest, AGoodLauncherPassesItsProbe) {
  if (::geteuid() != 0) GTEST_SKIP() << "the build tree's launcher is root's only when built as root";
  // The public constructor again, so the built launcher must belong to root, which the skip above
  // accounts for.
  SandboxLauncher l{fs::path(ZARIM_SANDBOX_LAUNCHER_PATH)};
  EXPECT_TRUE(l.check());
  EXPECT_TRUE(l.check());  // the probe's answer is kept
}

// The probe finds a machine on which the rules cannot be applied (the
// launcher then exits with a report); the file checks, not the probe, keep out
// a program that is not ours.
TEST_F(SandboxLauncherTest, ALauncherThatFailsItsProbeIsRefused) {
  fs::path failing = dir_ / "failing";
  // This program exits with status 1 and writes no report, so the probe fails on the exit status
  // alone.
  fs::copy_file("/bin/false", failing);
  auto l = launcher(failing);
  EXPECT_TRUE(l.file_checks_pass());
  EXPECT_FALSE(l.check());
}

TEST_F(SandboxLauncherTest, ArgvNamesEveryRuleBeforeTheProgram) {
  SandboxedCommand c;
  c.profile = "P";
  c.masks = {"/m1", "/m2"};
  c.own_masks = {"/tmp/p"};
  c.made = {"/m1/scratch"};
  c.no_network = true;
  c.program = "/bin/prog";
  // The second "--" is the program's own argument and must come through after the separator.
  c.arguments = {"a", "--"};
  EXPECT_EQ(SandboxLauncher(fs::path("/x/zarim-sandbox-exec")).argv(c, 5),
            (std::vector<std::string>{"/x/zarim-sandbox-exec", "-p", "P", "--mask", "/m1", "--mask", "/m2",
                                      "--mask-own", "/tmp/p", "--made", "/m1/scratch", "--no-network", "--status-fd",
                                      "5", "--", "/bin/prog", "a", "--"}));
  // The command is reused: profile, program and arguments stay, while the cleared lists and the
  // false flag must leave no option behind.
  c.made.clear();
  c.no_network = false;
  c.in_place = true;
  c.masks.clear();
  c.own_masks.clear();
  // Equal paths must give --expose with one value, differing paths --expose-as with two.
  c.exposed = {{"/tmp/s", "/tmp/s"}, {"/tmp/a", "/tmp/b"}};
  c.origin_broker_group = 77;
  c.kept_fds = {3};
  EXPECT_EQ(SandboxLauncher(fs::path("/l")).argv(c, 4),
            (std::vector<std::string>{"/l", "-p", "P", "--expose", "/tmp/s", "--expose-as", "/tmp/a", "/tmp/b",
                                      "--in-place", "--origin-broker", "77", "--keep-fd", "3",
                                      "--status-fd", "4", "--", "/bin/prog", "a", "--"}));
  SandboxedCommand git;
  git.profile = "P";
  git.no_network = true;
  // Each path gets its own --read or --exec, in the order given.
  git.readable = {"/w", "/w/.git"};
  git.executable = {"/usr/bin/git", "/usr/lib/git-core"};
  // 2 to the power 30, expected below as the decimal text 1073741824.
  git.memory_limit = 1U << 30;
  git.program = "/usr/bin/git";
  git.cwd = "/w";
  EXPECT_EQ(SandboxLauncher(fs::path("/l")).argv(git, 3),
            (std::vector<std::string>{"/l", "-p", "P", "--no-network", "--read", "/w", "--read", "/w/.git", "--exec",
                                      "/usr/bin/git", "--exec", "/usr/lib/git-core", "--memory-limit", "1073741824",
                                      "--cwd", "/w", "--status-fd", "3", "--", "/usr/bin/git"}));
}

TEST(LaunchReport, ReadsNothingAsExecutedAndARecordAsItsReason) {
  struct Case {
    std::string written;
    std::optional<std::string> reason;
  };
  // An empty pipe means executed. A record is an error number, a space and an optional step; a
  // missing or zero number makes it unreadable, and control characters in the step come out as
  // question marks.
  const Case cases[] = {
      {"", std::nullopt},
      {format_launch_failure(2, ""), "No such file or directory (os error 2)"},
      {format_launch_failure(1, "making every mount read-only"),
       "making every mount read-only: Operation not permitted (os error 1)"},
      {"junk", "The sandbox launcher failed without a readable report."},
      {"0 x", "The sandbox launcher failed without a readable report."},
      {"13 bad\nstep\x01", "bad?step?: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd r(fds[0]);
    // The records are short enough for the pipe's buffer, so one thread can write, close and then
    // read. Without the close the read would wait for ever.
    ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    ::close(fds[1]);
    EXPECT_EQ(read_launch_report(r.get()), c.reason) << c.written;
  }
}

}  // namespace
}  // namespace zarim
