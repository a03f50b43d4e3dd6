// What a test does to the machine, undone even when the test is stopped:
// its folders, its users, and the link protection it reads.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/lib/testing/poll_until.h"
#include "platform/test_machine/link_protection.h"
#include "platform/test_machine/other_user.h"
#include "platform/test_machine/suite_folder.h"

extern char** environ;

namespace zarim::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ended, or only waiting for its parent's wait.
bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  return !std::getline(in, line) || line.find(") Z ") != std::string::npos;
}

// What `pid` runs ("" when it is gone).
std::string program_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// `argv` started as it is; its pid, -1 when it did not start.
pid_t start(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

// A child that runs `body` and then waits to be killed; its pid once `body`
// has run.
pid_t held_by_child(const std::function<void()>& body) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    body();
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool ran = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!ran && child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

void kill_child(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// What a stopped test left: a folder whose maker was killed goes with the
// next folder made there, or with the sweep; one a living test holds stays.
TEST(SuiteFolder, OneAStoppedTestLeftGoesWithTheNextOneAHeldOneStays) {
  SuiteFolder where("sweep-test", "/tmp", 01777);
  ASSERT_FALSE(where.path().empty());
  struct stat status {};
  ASSERT_EQ(::stat(where.path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 01777u);
  EXPECT_EQ(status.st_uid, ::geteuid());

  // Each maker names its folder on a pipe.
  const auto made_by_child = [&](fs::path& made) {
    int names[2];
    if (::pipe(names) != 0) return pid_t(-1);
    const pid_t child = held_by_child([&] {
      auto* folder = new SuiteFolder("left", where.path());  // never destroyed: the child is killed
      std::ofstream(folder->path() / "inside") << "inside";
      const std::string path = folder->path().string() + "\n";
      (void)!::write(names[1], path.data(), path.size());
    });
    ::close(names[1]);
    std::string text(4096, '\0');
    const ssize_t n = ::read(names[0], text.data(), text.size());
    ::close(names[0]);
    made = n > 1 ? fs::path(text.substr(0, static_cast<std::size_t>(n) - 1)) : fs::path();
    return child;
  };
  fs::path stopped, running;
  const pid_t stopped_test = made_by_child(stopped);
  const pid_t running_test = made_by_child(running);
  ASSERT_GT(stopped_test, 0);
  ASSERT_GT(running_test, 0);
  ASSERT_FALSE(stopped.empty() || running.empty());
  EXPECT_TRUE(is_suite_folder_name(stopped.filename().string())) << stopped;
  kill_child(stopped_test);
  ASSERT_TRUE(fs::exists(stopped / "inside"));

  {
    SuiteFolder next("next", where.path());
    ASSERT_FALSE(next.path().empty());
    EXPECT_FALSE(fs::exists(stopped)) << "the stopped test's folder is still there";
    EXPECT_TRUE(fs::exists(running / "inside")) << "a running test's folder was removed";
    std::ofstream(next.path() / "inside") << "inside";
  }
  kill_child(running_test);
  EXPECT_EQ(remove_left_suite_folders(where.path()), std::vector<std::string>{running.string()});
  EXPECT_TRUE(fs::is_empty(where.path())) << "a folder outlived its object or its sweep";
}

TEST(SuiteFolder, OnlyItsOwnNamesAreTaken) {
  struct Case {
    const char* name;
    bool taken;
  };
  for (const auto& c : std::vector<Case>{{"zarim-suite-session-0123456789ab", true},
                                        {"zarim-suite-place-driver-0123456789ab.new", true},
                                        {"zarim-suite-0123456789ab", false},
                                        {"zarim-suite--0123456789ab", false},
                                        {"zarim-suite-Session-0123456789ab", false},
                                        {"zarim-suite-session-0123456789AB", false},
                                        {"zarim-suite-session-0123456789a", false},
                                        {"zarim-test-session-0123456789ab", false},
                                        {"zarim-0", false}}) {
    EXPECT_EQ(is_suite_folder_name(c.name), c.taken) << c.name;
  }
}

// The decision a test makes from the setting it reads, with either value.
TEST(LinkProtection, TheSettingSaysWhoseLinksInTmpAreFollowed) {
  EXPECT_EQ(link_protection_from("0\n"), LinkProtection::kOff);
  EXPECT_EQ(link_protection_from("1\n"), LinkProtection::kOn);
  for (const char* text : {"", "2\n", "1 \n", "on\n"}) {
    EXPECT_EQ(link_protection_from(text), LinkProtection::kUnknown) << text;
  }
  constexpr uid_t kUser = 1000, kPlanter = 1001;
  struct Case {
    const char* name;
    uid_t follower, link_owner;
    std::optional<bool> off, on, unknown;
  };
  const std::vector<Case> cases = {
      {"another user's link", kUser, kPlanter, true, false, std::nullopt},
      {"another user's link, followed by root", 0, kPlanter, true, false, std::nullopt},
      {"root's link (the folder's owner's)", kUser, 0, true, true, true},
      {"the follower's own link", kUser, kUser, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_followed(LinkProtection::kOff, c.follower, c.link_owner, 0), c.off);
    EXPECT_EQ(link_followed(LinkProtection::kOn, c.follower, c.link_owner, 0), c.on);
    EXPECT_EQ(link_followed(LinkProtection::kUnknown, c.follower, c.link_owner, 0), c.unknown);
  }
  EXPECT_EQ(describe(LinkProtection::kOn), "fs.protected_symlinks 1");
}

// The machine's setting, read as it is, says what the kernel does: root
// follows another user's link in a sticky folder anyone may write exactly
// when the decision says so.
TEST(LinkProtection, TheReadingAgreesWithTheKernel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  const LinkProtection protection = machine_link_protection();
  if (protection == LinkProtection::kUnknown) GTEST_SKIP() << "the machine has no readable " << kLinkProtectionSetting;
  std::ifstream before_in(kLinkProtectionSetting);
  std::string before;
  before_in >> before;
  SuiteFolder sticky("link-protection", "/tmp", 01777);
  ASSERT_FALSE(sticky.path().empty());
  fs::create_directory(sticky.path() / "target");
  const fs::path link = sticky.path() / "planted";
  fs::create_directory_symlink(sticky.path() / "target", link);
  constexpr uid_t kPlanter = 48173;
  ASSERT_EQ(::lchown(link.c_str(), kPlanter, kPlanter), 0);
  struct stat status {};
  const bool followed = ::stat(link.c_str(), &status) == 0;
  EXPECT_EQ(std::optional<bool>(followed), link_followed(protection, 0, kPlanter, 0)) << describe(protection);
  std::ifstream after_in(kLinkProtectionSetting);
  std::string after;
  after_in >> after;
  EXPECT_EQ(after, before);
}

TEST(OtherUser, AnAccountTheMachineHasIsUsedAsItIs) {
  const OtherUser nobody = OtherUser::existing(kNobody);
  ASSERT_TRUE(nobody.ready()) << nobody.problem();
  EXPECT_EQ(nobody.name(), "nobody");
  const OtherUser none = OtherUser::existing(kPlantedRunSessionUid);
  EXPECT_FALSE(none.ready());
  EXPECT_EQ(none.problem(), "the machine has no account of uid 47223");
  const OtherUser stranger = OtherUser::suite(kNobody);
  EXPECT_FALSE(stranger.ready());
  EXPECT_EQ(stranger.problem(), "uid 65534 is not one of the test suite's users");
}

// What runs as the user dies with the thread that started it.
TEST(OtherUser, WhatRunsAsTheUserEndsWithItsStarter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const OtherUser nobody = OtherUser::existing(kNobody);
  ASSERT_TRUE(nobody.ready()) << nobody.problem();
  // become(): the ids, and the signal its parent's end sends.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    int signal = 0;
    const bool became = nobody.become() && ::prctl(PR_GET_PDEATHSIG, &signal) == 0;
    const std::string text = std::to_string(became ? ::getuid() : 0) + " " + std::to_string(::getgid()) + " " +
                             std::to_string(signal);
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text(64, '\0');
  text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(report[0], text.data(), text.size()))));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(text, "65534 65534 " + std::to_string(SIGKILL));

  // prefix(): a sleeper started by a child that is then killed.
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  const pid_t starter = held_by_child([&] {
    std::vector<std::string> argv = nobody.prefix();
    argv.insert(argv.end(), {"/bin/sleep", "600"});
    const pid_t sleeper = start(argv);
    (void)!::write(pid_pipe[1], &sleeper, sizeof sleeper);
  });
  ASSERT_GT(starter, 0);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(pid_pipe[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(pid_pipe[0]);
  ::close(pid_pipe[1]);
  ASSERT_GT(sleeper, 0);
  // Once setpriv has made it the user's and gone.
  EXPECT_TRUE(poll_until([&] { return program_of(sleeper) == "sleep"; }, 30s));
  kill_child(starter);
  EXPECT_TRUE(poll_until([&] { return gone(sleeper); }, 30s)) << "the user's process outlived the test that started it";
}

// A stopped test leaves the suite's user with a process, a file of its own
// in /var/tmp and a planted private place; the next test that takes the
// user removes them first, and the account goes when that test ends.
TEST(OtherUser, ASuiteUserIsTakenCleanAndGoesWithItsTest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users";
  const uid_t uid = kLeftoversUser;
  const std::string name = suite_account_name(uid);
  const fs::path place = "/tmp/zarim-" + std::to_string(uid);
  const fs::path own_file = "/var/tmp/zarim-leftovers-test-" + std::to_string(::getpid());
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  const pid_t stopped = held_by_child([&] {
    auto* user = new OtherUser(OtherUser::suite(uid));  // never destroyed: the test is killed
    // Started as a daemon starts: not ended with its starter.
    const pid_t sleeper = !user->ready() ? -1
                                         : start({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                                  "--regid=" + std::to_string(uid), "--clear-groups", "/bin/sleep",
                                                  "600"});
    (void)!::write(pid_pipe[1], &sleeper, sizeof sleeper);
    if (sleeper < 0) return;
    std::ofstream(own_file) << "left";
    (void)!::chown(own_file.c_str(), uid, uid);
    std::error_code ec;
    fs::create_directory_symlink("/", place, ec);
    (void)!::lchown(place.c_str(), 48173, 48173);
  });
  ASSERT_GT(stopped, 0);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(pid_pipe[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(pid_pipe[0]);
  ::close(pid_pipe[1]);
  kill_child(stopped);
  ASSERT_GT(sleeper, 0);
  {
    const OtherUser left = OtherUser::existing(uid);
    ASSERT_TRUE(left.ready()) << "the stopped test made no account";
    EXPECT_EQ(left.name(), name);
    EXPECT_FALSE(left.processes().empty());
  }
  ASSERT_TRUE(fs::is_symlink(place));
  ASSERT_TRUE(fs::exists(own_file));

  {
    OtherUser user = OtherUser::suite(uid);
    ASSERT_TRUE(user.ready()) << user.problem();
    EXPECT_EQ(user.name(), name);
    EXPECT_TRUE(user.processes().empty()) << "the stopped test's process runs on";
    EXPECT_FALSE(fs::exists(fs::symlink_status(place))) << "the planted place is still there";
    EXPECT_FALSE(fs::exists(own_file)) << "the user's file is still there";
    // Held: the sweep leaves it and what runs as it.
    std::vector<std::string> argv = user.prefix();
    argv.insert(argv.end(), {"/bin/sleep", "600"});
    const pid_t mine = start(argv);
    ASSERT_GT(mine, 0);
    ASSERT_TRUE(poll_until([&] { return user.processes() == std::vector<pid_t>{mine}; }, 30s));
    remove_left_suite_users();
    EXPECT_EQ(user.processes(), std::vector<pid_t>{mine}) << "the sweep took a user a test holds";
    EXPECT_TRUE(OtherUser::existing(uid).ready());
    // Ended and waited for, as a test's own processes are before it ends.
    kill_child(mine);
  }
  EXPECT_FALSE(OtherUser::existing(uid).ready()) << "the account outlived its test";
  EXPECT_FALSE(fs::exists("/run/zarim-test-user-" + std::to_string(uid) + ".lock"));
}

}  // namespace
}  // namespace zarim::testing
