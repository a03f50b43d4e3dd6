// The built launcher, run for real: what a confined shell can and cannot do.
// Tests run as root (as in CI), which is the strongest case: nothing but the
// sandbox stands between the shell and the machine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/lib/unique_fd.h"
#include "platform/origin_listener/testing/test_process_group.h"
#include "platform/sandbox/launch_report.h"
#include "platform/sandbox/sandbox_launcher.h"
#include "platform/sandbox/sandbox_profile.h"
#include "platform/sandbox/testing/launched.h"

extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::launch;
using testing_support::Launched;

// Ended, or only waiting for its parent's wait.
bool wait_until_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return true;
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A listener on a loopback port of the caller's network, and the bash line
// that connects to it; `listener` stays empty when it cannot be made.
std::string loopback_connect(UniqueFd& listener) {
  UniqueFd made(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!made || ::bind(made.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(made.get(), 8) != 0 || ::getsockname(made.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {};
  }
  listener = std::move(made);
  return "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port));
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-confinement-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    work_ = root_ / "work";
    data_ = root_ / "data";
    scratch_ = data_ / "tasks" / "scratch";
    fs::create_directories(work_);
    fs::create_directories(scratch_);
    write(data_ / "secret", "receipt-key");
    write(root_ / "outside", "outside");
    home_ = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root") / ("zarim-confinement-" + root_.filename().string());
    fs::create_directories(home_);
    write(home_ / "victim", "victim");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(home_, ec);
  }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  std::vector<std::string> command(const std::string& script, std::vector<std::string> extra = {},
                                   const std::string& shell = "/bin/sh") const {
    auto profile = command_sandbox_profile(work_.string(), scratch_.string());
    EXPECT_TRUE(profile.ok());
    std::vector<std::string> args = {ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--mask", data_.string(),
                                     "--status-fd", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto& a : std::vector<std::string>{"--", shell, "-c", script}) args.push_back(a);
    return args;
  }

  Launched sh(const std::string& script, std::vector<std::string> extra = {}) const {
    return launch(command(script, std::move(extra)), work_);
  }

  fs::path root_, work_, data_, scratch_, home_;
};

TEST_F(ConfinementTest, WritesBelowTheSubpathsAndToDevNull) {
  auto l = sh(
      "set -e; echo a > file; mkdir dir; mv file dir/moved; chmod 600 dir/moved; : > dir/moved;"
      "touch -d 2001-01-01 dir/moved; rm dir/moved; rmdir dir;"
      "echo b > " + scratch_.string() + "/made; ln -s made " + scratch_.string() + "/link; echo c > /dev/null");
  EXPECT_FALSE(l.report) << *l.report;
  EXPECT_TRUE(l.exited_ok()) << l.err;
  EXPECT_TRUE(fs::exists(scratch_ / "made"));
}

TEST_F(ConfinementTest, RefusesEveryChangeOutside) {
  const std::string parent = (root_ / "outside").string();
  const std::string home = (home_ / "victim").string();
  const std::string etc_new = "/etc/zarim-confinement-" + root_.filename().string();
  struct Case {
    std::string name;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"create in parent", "echo x > " + (root_ / "new").string()},
      {"rename in parent", "mv " + parent + " " + parent + ".moved"},
      {"unlink in parent", "rm -f " + parent},
      {"chmod in parent", "chmod 777 " + parent},
      {"truncate in parent", ": > " + parent},
      {"utimes in parent", "touch -d 2001-01-01 " + parent},
      {"create in home", "echo x > " + (home_ / "new").string()},
      {"rename in home", "mv " + home + " " + home + ".moved"},
      {"unlink in home", "rm -f " + home},
      {"chmod in home", "chmod 777 " + home},
      {"truncate in home", ": > " + home},
      {"utimes in home", "touch -d 2001-01-01 " + home},
      {"create in /etc", "echo x > " + etc_new},
      {"mkdir in /etc", "mkdir " + etc_new},
      {"read the masked data directory", "cat " + (data_ / "secret").string()},
      {"list the masked data directory", "ls " + data_.string() + " | grep -q secret"},
      {"read the parent's environment", "cat /proc/$PPID/environ"},
      {"remount the root writable", "mount -o remount,rw / && touch " + etc_new},
      {"write into the mask's tmpfs", "echo x > " + (data_ / "planted").string()},
  };
  for (const auto& c : cases) {
    auto l = sh(c.script);
    EXPECT_FALSE(l.report) << c.name << ": " << *l.report;
    EXPECT_FALSE(l.exited_ok()) << c.name << " succeeded";
  }
  std::error_code ec;
  EXPECT_FALSE(fs::exists(etc_new, ec));
  fs::remove_all(etc_new, ec);
  EXPECT_TRUE(fs::exists(parent));
  EXPECT_TRUE(fs::exists(home));
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_EQ(fs::status(parent).permissions() & fs::perms::others_write, fs::perms::none);
  std::ifstream in(home);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "victim");
}

TEST_F(ConfinementTest, SessionBusOfTheTestIsUnreachable) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) GTEST_SKIP() << "no session bus";
  const std::string ping =
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.ListNames";
  ASSERT_EQ(std::system((ping + " > /dev/null 2>&1").c_str()), 0) << "the bus itself answers";
  std::vector<std::string> extra;
  std::string text = address;
  if (auto at = text.find("path="); at != std::string::npos) {
    extra = {"--mask", text.substr(at + 5, text.find_first_of(",;", at) - at - 5)};
  }
  auto l = sh(ping, extra);
  EXPECT_FALSE(l.report) << *l.report;
  EXPECT_FALSE(l.exited_ok()) << l.out;
}

// The program is the second process of a PID namespace of its own, in the
// launcher's session and group, which lie outside it (so they read 0).
TEST_F(ConfinementTest, NoCapabilitiesNoNewPrivilegesOwnPidNamespace) {
  auto l = sh("grep -E '^(CapEff|CapPrm|CapBnd|CapAmb|NoNewPrivs):' /proc/$$/status; echo pid $$;"
              "echo pgid $(cut -d' ' -f5 /proc/$$/stat) sid $(cut -d' ' -f6 /proc/$$/stat); ls /proc | grep -c '^[0-9]'");
  ASSERT_FALSE(l.report) << *l.report;
  ASSERT_TRUE(l.exited_ok()) << l.err;
  EXPECT_THAT(l.out, HasSubstr("CapEff:\t0000000000000000"));
  EXPECT_THAT(l.out, HasSubstr("CapPrm:\t0000000000000000"));
  EXPECT_THAT(l.out, HasSubstr("CapBnd:\t0000000000000000"));
  EXPECT_THAT(l.out, HasSubstr("CapAmb:\t0000000000000000"));
  EXPECT_THAT(l.out, HasSubstr("NoNewPrivs:\t1"));
  EXPECT_THAT(l.out, HasSubstr("pid 2\npgid 0 sid 0\n4\n"));  // init, sh, ls, grep
  EXPECT_EQ(::getpgid(l.pid), -1) << "the launcher's group is gone with the run";
}

// The browser runner's launch: executed in place, leading its own session.
TEST_F(ConfinementTest, InPlaceTheProgramRunsAsSessionLeader) {
  auto l = sh("echo $$ $(cut -d' ' -f5,6 /proc/$$/stat)", {"--in-place"});
  ASSERT_FALSE(l.report) << *l.report;
  ASSERT_TRUE(l.exited_ok()) << l.err;
  const std::string pid = std::to_string(l.pid);
  EXPECT_EQ(l.out, pid + " " + pid + " " + pid + "\n");
}

// What started the launcher's caller may leave open without close-on-exec
// (a terminal's descriptors, a wrapper's lock, a connection): a file and a
// connected socket here. The program sees none of them, in a PID namespace
// or executed in place, only what the caller passes on purpose; a launch
// that fails still says why.
TEST_F(ConfinementTest, TheProgramGetsNoDescriptorItsCallerInherited) {
  UniqueFd file(::open((data_ / "secret").c_str(), O_RDONLY | O_CLOEXEC));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd socket(pair[0]), peer(pair[1]);
  ASSERT_TRUE(file);
  UniqueFd leaked_file(::fcntl(file.get(), F_DUPFD, 20));
  UniqueFd leaked_socket(::fcntl(socket.get(), F_DUPFD, 20));
  UniqueFd passed(::fcntl(file.get(), F_DUPFD, 20));
  ASSERT_TRUE(leaked_file && leaked_socket && passed);
  const std::string kept = std::to_string(passed.get());
  // As ls lists them, by name.
  std::vector<std::string> with_kept = {"0", "1", "2", kept};
  std::sort(with_kept.begin(), with_kept.end());
  std::string listed_with_kept;
  for (const auto& fd : with_kept) listed_with_kept += fd + "\n";
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string listed;
  };
  const std::vector<Case> cases = {
      {"in a PID namespace", {}, "0\n1\n2\n"},
      {"in place", {"--in-place"}, "0\n1\n2\n"},
      {"one passed on", {"--keep-fd", kept}, listed_with_kept},
      {"one passed on, in place", {"--in-place", "--keep-fd", kept}, listed_with_kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not the shell's last command, which it would execute in its place.
    auto l = sh("ls /proc/$$/fd; :", c.options);
    ASSERT_FALSE(l.report) << *l.report;
    EXPECT_TRUE(l.exited_ok()) << l.err;
    EXPECT_EQ(l.out, c.listed);
    std::vector<std::string> missing = command("", c.options);
    missing.resize(missing.size() - 3);
    missing.push_back("/nonexistent/program");
    auto failed = launch(missing, work_);
    ASSERT_TRUE(failed.report);
    EXPECT_EQ(*failed.report, "No such file or directory (os error 2)");
  }
}

TEST_F(ConfinementTest, TheLauncherEndsAsTheProgramEnded) {
  struct Case {
    std::string script;
    bool signalled;
    int value;
  };
  for (const auto& c : std::vector<Case>{{"exit 7", false, 7}, {"exit 0", false, 0}, {"kill -TERM $$", true, SIGTERM},
                                         {"kill -KILL $$", true, SIGKILL}, {"kill -SEGV $$", true, SIGSEGV}}) {
    auto l = sh(c.script);
    EXPECT_FALSE(l.report) << c.script;
    if (c.signalled) {
      ASSERT_TRUE(WIFSIGNALED(l.status)) << c.script << " " << l.status;
      EXPECT_EQ(WTERMSIG(l.status), c.value) << c.script;
      EXPECT_FALSE(WCOREDUMP(l.status)) << c.script;
    } else {
      ASSERT_TRUE(WIFEXITED(l.status)) << c.script;
      EXPECT_EQ(WEXITSTATUS(l.status), c.value) << c.script;
    }
  }
}

TEST_F(ConfinementTest, NoNetworkRefusesALoopbackConnectThatOtherwiseWorks) {
  UniqueFd listener;
  const std::string connect = loopback_connect(listener);
  ASSERT_TRUE(listener);
  auto with = launch(command(connect, {}, "/bin/bash"), work_);
  EXPECT_TRUE(with.exited_ok()) << with.err;
  auto without = launch(command(connect, {"--no-network"}, "/bin/bash"), work_);
  EXPECT_FALSE(without.report) << *without.report;
  EXPECT_FALSE(without.exited_ok());
}

TEST_F(ConfinementTest, AMaskedDirectoryShowsOnlyTheWayToAWritableSubpath) {
  auto l = sh("ls -A " + data_.string() + "; ls -A " + (data_ / "tasks").string() + "; cd " + scratch_.string() +
              " && echo ok > here");
  EXPECT_FALSE(l.report) << *l.report;
  EXPECT_TRUE(l.exited_ok()) << l.err;
  EXPECT_EQ(l.out, "tasks\nscratch\n");
  EXPECT_TRUE(fs::exists(scratch_ / "here"));
}

TEST_F(ConfinementTest, AMaskedFileReadsEmpty) {
  auto l = sh("cat " + (root_ / "outside").string() + "; echo end", {"--mask", (root_ / "outside").string()});
  EXPECT_FALSE(l.report) << *l.report;
  EXPECT_EQ(l.out, "end\n");
}

TEST_F(ConfinementTest, WorkingDirectoryInsideAMaskRunsNothing) {
  fs::create_directories(data_ / "other");
  auto l = launch(command("touch ran"), data_ / "other");
  ASSERT_TRUE(l.report);
  EXPECT_THAT(*l.report, HasSubstr("entering the working directory"));
  EXPECT_EQ(WEXITSTATUS(l.status), kLaunchFailedStatus);
}

TEST_F(ConfinementTest, WrongCommandLinesRunNothing) {
  const std::string marker = (work_ / "ran").string();
  auto profile = command_sandbox_profile(work_.string(), scratch_.string());
  ASSERT_TRUE(profile.ok());
  const std::string launcher = ZARIM_SANDBOX_LAUNCHER_PATH;
  const std::vector<std::vector<std::string>> cases = {
      {launcher, "-p", *profile + "\n(allow file-write*)", "--status-fd", "3", "--", "/bin/touch", marker},
      {launcher, "-p", "(version 1)", "--status-fd", "3", "--", "/bin/touch", marker},
      {launcher, "-p", *profile, "--status-fd", "3", "/bin/touch", marker},
      {launcher, "-p", *profile, "--status-fd", "3", "--", "touch", marker},
      {launcher, "-p", *profile, "--status-fd", "3", "--bogus", "--", "/bin/touch", marker},
      {launcher, "-p", *profile, "--status-fd", "3", "--mask", "relative", "--", "/bin/touch", marker},
      {launcher, "--status-fd", "3", "--", "/bin/touch", marker},
  };
  for (const auto& args : cases) {
    auto l = launch(args, work_);
    EXPECT_TRUE(l.report) << args[2];
    EXPECT_EQ(WEXITSTATUS(l.status), kLaunchFailedStatus);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ConfinementTest, AMissingProgramIsReportedWithItsSystemError) {
  auto l = launch({ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *command_sandbox_profile(work_.string(), scratch_.string()),
                   "--status-fd", "3", "--", "/nonexistent/program"},
                  work_);
  ASSERT_TRUE(l.report);
  EXPECT_EQ(*l.report, "No such file or directory (os error 2)");
}

TEST_F(ConfinementTest, RunnerProfileWritesItsDirectoryAndSharedMemory) {
  auto profile = runner_sandbox_profile(scratch_.string());
  ASSERT_TRUE(profile.ok());
  auto l = launch({ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--mask", data_.string(), "--in-place",
                   "--status-fd", "3", "--", "/bin/sh", "-c",
                   "echo a > " + scratch_.string() + "/x && echo b > /dev/shm/zarim-confinement-$$ && "
                   "rm /dev/shm/zarim-confinement-$$ && ! echo c > " + (work_ / "y").string() +
                   " 2>/dev/null"},
                  scratch_);
  EXPECT_FALSE(l.report) << *l.report;
  EXPECT_TRUE(l.exited_ok()) << l.err;
  EXPECT_TRUE(fs::exists(scratch_ / "x"));
  EXPECT_FALSE(fs::exists(work_ / "y"));
}

// A nested display server's run: its folder is its /tmp and the one place
// it writes; a Unix socket of its own works there; loopback TCP, which works
// in the same run without the option, does not; the real /tmp is out of sight.
TEST_F(ConfinementTest, ANestedDisplayWritesOnlyItsFolderSeenAsTmpAndHasNoNetwork) {
  UniqueFd listener;
  const std::string tcp = loopback_connect(listener);
  ASSERT_TRUE(listener);
  const fs::path folder = root_ / "display";
  fs::create_directories(folder);
  auto profile = runner_sandbox_profile(folder.string());
  ASSERT_TRUE(profile.ok());
  const auto run = [&](const std::string& script, bool nested) {
    std::vector<std::string> args = {ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--status-fd", "3"};
    if (nested) args.insert(args.end(), {"--nested-display", folder.string()});
    args.insert(args.end(), {"--", "/bin/bash", "-c", script});
    return launch(args, "/");
  };
  EXPECT_TRUE(run(tcp, false).exited_ok()) << "loopback works without the option";
  auto l = run("! (" + tcp + ") 2>/dev/null && echo a > /tmp/written && mkdir /tmp/.X11-unix && "
               "python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.bind(\"/tmp/.X11-unix/X0\"); s.listen()' && "
               "! ls " + root_.string() + " 2>/dev/null && ! echo b > " + (root_ / "outside-written").string() +
               " 2>/dev/null && ! echo c > /var/tmp/zarim-nested-$$ 2>/dev/null",
               true);
  EXPECT_FALSE(l.report) << *l.report;
  EXPECT_TRUE(l.exited_ok()) << l.err;
  EXPECT_TRUE(fs::exists(folder / "written"));
  EXPECT_TRUE(fs::is_socket(folder / ".X11-unix" / "X0"));
  EXPECT_FALSE(fs::exists(root_ / "outside-written"));
}

// zarim-code runs as a user: the launcher then works in a user namespace that
// maps only that user.
TEST_F(ConfinementTest, AnUnprivilegedUserIsConfinedInAUserNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ASSERT_EQ(std::system(("chown -R 65534:65534 " + root_.string()).c_str()), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const auto& a : command("id -u; echo a > mine && echo b > " + scratch_.string() +
                               "/b && ! cat " + (data_ / "secret").string() + " 2>/dev/null && ! echo c > " +
                               (root_ / "c").string() + " 2>/dev/null && grep CapEff /proc/self/status")) {
    args.push_back(a);
  }
  auto l = launch(args, work_);
  EXPECT_FALSE(l.report) << *l.report;
  EXPECT_TRUE(l.exited_ok()) << l.err;
  EXPECT_EQ(l.out, "65534\nCapEff:\t0000000000000000\n");
  EXPECT_TRUE(fs::exists(work_ / "mine"));
  EXPECT_FALSE(fs::exists(root_ / "c"));
}

// The browser runner's origin broker, started by root and by an ordinary user:
// while the program runs it answers, with no capability and no_new_privs
// (root's bounding set emptied too; a user's cannot be, and an execve under
// no_new_privs gains nothing from it); it ends with the program.
TEST_F(ConfinementTest, TheOriginBrokerAnswersWithoutCapabilitiesAndEndsWithTheProgram) {
  // A question about port 0 first: answered 0 once the broker serves, past
  // every step of its start.
  const std::string script =
      "printf '\\000\\000\\000\\000\\001\\000\\000\\000' >&5; echo answer $(head -c1 <&5 | od -An -tx1);"
      "read broker rest < /proc/$$/task/$$/children; echo broker $broker;"
      "grep -E '^(State|Uid|CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):' /proc/$broker/status";
  for (const bool as_user : {false, true}) {
    SCOPED_TRACE(as_user ? "as a user" : "as root");
    if (as_user && ::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    std::vector<std::string> args;
    if (as_user) {
      ASSERT_EQ(std::system(("chown -R 65534:65534 " + root_.string()).c_str()), 0);
      ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
      args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (const auto& a : command(script, {"--in-place", "--origin-broker", std::to_string(zarim::testing::test_process_group())})) {
      args.push_back(a);
    }
    auto l = launch(args, work_);
    ASSERT_FALSE(l.report) << *l.report;
    ASSERT_TRUE(l.exited_ok()) << l.err << l.out;
    const std::string uid = as_user ? "65534" : std::to_string(::geteuid());
    // Alive: asleep for the next question, or still returning from the last.
    EXPECT_THAT(l.out, ::testing::ContainsRegex("State:\t[RS] "));
    EXPECT_THAT(l.out, HasSubstr("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"));
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
      EXPECT_THAT(l.out, HasSubstr(std::string(set) + ":\t0000000000000000"));
    }
    if (uid == "0") {
      EXPECT_THAT(l.out, HasSubstr("CapBnd:\t0000000000000000"));
    }
    EXPECT_THAT(l.out, HasSubstr("NoNewPrivs:\t1"));
    EXPECT_THAT(l.out, HasSubstr("answer 00\n"));
    const auto at = l.out.find("broker ");
    ASSERT_NE(at, std::string::npos) << l.out;
    const std::string broker = l.out.substr(at + 7, l.out.find('\n', at) - at - 7);
    ASSERT_FALSE(broker.empty()) << l.out;
    EXPECT_TRUE(wait_until_gone(std::stoi(broker))) << "the broker outlives the program";
  }
}

// A user of the machine that no test runs as: the one who plants names.
constexpr uid_t kOtherUser = 61871;

// Names another user can plant where a mask is expected (any name under /tmp),
// as root's launcher and as an ordinary user's (whose user namespace shows
// root and every other user alike as the overflow id).
class PlantedMaskTest : public ConfinementTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ConfinementTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as other users";
    as_user_ = GetParam();
    user_ = as_user_ ? 65534 : 0;
    shown_ = root_ / "shown";
    fs::create_directories(shown_);
    write(shown_ / "visible", "visible");
    if (as_user_) {
      ASSERT_EQ(std::system(("chown -R 65534:65534 " + root_.string()).c_str()), 0);
      ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    }
  }

  // What the run reads at `file` ("hidden" when it cannot), with `extra`
  // options; the run must start and end well.
  std::string read_in_run(const fs::path& file, const std::vector<std::string>& extra) {
    std::vector<std::string> args;
    if (as_user_) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const auto& a : command("cat " + file.string() + " 2>/dev/null || echo hidden", extra)) args.push_back(a);
    auto l = launch(args, work_);
    EXPECT_FALSE(l.report) << *l.report;
    EXPECT_TRUE(l.exited_ok()) << l.err;
    return l.out;
  }

  void link_as(const fs::path& target, const fs::path& at, uid_t owner) const {
    fs::create_directory_symlink(target, at);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  }

  bool as_user_ = false;
  uid_t user_ = 0;
  fs::path shown_;
};

INSTANTIATE_TEST_SUITE_P(RootAndUser, PlantedMaskTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsUser" : "AsRoot"; });

// A mask whose last component is another user's link masks nothing: the run
// starts and what the link leads to stays as it was. A link of the caller's
// own or root's is followed, and a folder of the caller's is hidden.
TEST_P(PlantedMaskTest, AnotherUsersLinkAtAMasksNameMasksNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool shown_hidden;
  };
  const std::vector<Case> cases = {
      {"another user's link to a folder", [&](const fs::path& p) { link_as(shown_, p, kOtherUser); }, false},
      {"another user's link to /", [&](const fs::path& p) { link_as("/", p, kOtherUser); }, false},
      {"another user's link to /usr", [&](const fs::path& p) { link_as("/usr", p, kOtherUser); }, false},
      {"root's link to a folder", [&](const fs::path& p) { link_as(shown_, p, 0); }, true},
      {"the caller's link to a folder", [&](const fs::path& p) { link_as(shown_, p, user_); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mask = root_ / ("mask-" + std::to_string(++n));
    ASSERT_NO_FATAL_FAILURE(c.make(mask));
    EXPECT_EQ(read_in_run(shown_ / "visible", {"--mask", mask.string()}), c.shown_hidden ? "hidden\n" : "visible");
    EXPECT_TRUE(fs::is_symlink(mask));
    fs::remove(mask);
  }
  const fs::path own = root_ / "own";
  fs::create_directories(own);
  write(own / "visible", "visible");
  ASSERT_EQ(::chown(own.c_str(), user_, user_), 0);
  EXPECT_EQ(read_in_run(own / "visible", {"--mask", own.string()}), "hidden\n") << "the caller's own folder";
  const fs::path own_link = root_ / "own-link";
  ASSERT_NO_FATAL_FAILURE(link_as(own, own_link, user_));
  EXPECT_EQ(read_in_run(own / "visible", {"--mask", own.string(), "--mask", own_link.string(), "--mask", own.string()}),
            "hidden\n")
      << "one folder named three times";
}

// The private place (--mask-own) is made when missing and masked when it is
// the caller's own folder; whatever else stands at its name is left as it is
// and the run goes on.
TEST_P(PlantedMaskTest, ThePrivatePlaceIsMadeWhenMissingAndMaskedOnlyWhenTheCallersOwn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string file;  // read in the run, beneath the place
    bool hidden;
  };
  const auto folder = [&](uid_t owner, fs::perms mode) {
    return [this, owner, mode](const fs::path& p) {
      fs::create_directory(p);
      write(p / "visible", "visible");
      ASSERT_EQ(::chown((p / "visible").c_str(), owner, owner), 0);
      ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
      fs::permissions(p, mode);
    };
  };
  const std::vector<Case> cases = {
      {"the caller's folder", folder(user_, fs::perms(0700)), "visible", true},
      {"the caller's folder of another mode", folder(user_, fs::perms(0755)), "visible", true},
      {"another user's folder", folder(kOtherUser, fs::perms(0755)), "visible", false},
      {"another user's link to a folder", [&](const fs::path& p) { link_as(shown_, p, kOtherUser); }, "visible",
       false},
      {"another user's link to /", [&](const fs::path& p) { link_as("/", p, kOtherUser); }, "", false},
      {"root's link to a folder", [&](const fs::path& p) { link_as(shown_, p, 0); }, "visible", false},
      {"the caller's link to a folder", [&](const fs::path& p) { link_as(shown_, p, user_); }, "visible", false},
      {"another user's file", [&](const fs::path& p) {
         write(p, "visible");
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       }, "", false},
      {"another user's FIFO", [&](const fs::path& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       }, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path place = root_ / ("place-" + std::to_string(++n));
    ASSERT_NO_FATAL_FAILURE(c.make(place));
    const fs::path file = c.file.empty() ? shown_ / "visible" : place / c.file;
    EXPECT_EQ(read_in_run(file, {"--mask-own", place.string()}), c.hidden ? "hidden\n" : "visible");
    fs::remove_all(place);
  }

  // Missing: made, the caller's, 0700, and what the run sees there is not it.
  const fs::path place = root_ / "missing-place";
  std::vector<std::string> args;
  if (as_user_) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const auto& a : command("stat -c %d:%i " + place.string(), {"--mask-own", place.string()})) args.push_back(a);
  auto l = launch(args, work_);
  ASSERT_FALSE(l.report) << *l.report;
  ASSERT_TRUE(l.exited_ok()) << l.err;
  struct stat st {};
  ASSERT_EQ(::lstat(place.c_str(), &st), 0) << "the place was not made";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, user_);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(l.out, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "\n") << "the place is not masked";
}

TEST_F(ConfinementTest, ProbeAppliesTheRulesAndExits) {
  auto profile = command_sandbox_profile(work_.string(), scratch_.string());
  auto l = launch({ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--mask", data_.string(), "--no-network",
                   "--status-fd", "3", "--probe"},
                  work_);
  EXPECT_FALSE(l.report) << *l.report;
  EXPECT_TRUE(l.exited_ok());
}

}  // namespace
}  // namespace zarim
