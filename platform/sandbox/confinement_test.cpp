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
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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
#include "platform/sandbox/testing/unix_listener.h"
#include "platform/test_machine/suite_folder.h"

extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::launch;
using testing_support::Launched;
using testing_support::unix_listener;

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

bool wait_for(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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
  // Where the test's folder lies: a shared folder that runs see as it is. In
  // /tmp, a run sees only the way to the paths it was given (ViewTest).
  virtual const char* base() const { return "/var/tmp"; }

  void SetUp() override {
    std::string pattern = std::string(base()) + "/zarim-confinement-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    work_ = root_ / "work";
    data_ = root_ / "data";
    scratch_ = root_ / "scratch";
    masked_scratch_ = data_ / "tasks" / "scratch";
    fs::create_directories(work_);
    fs::create_directories(scratch_);
    fs::create_directories(masked_scratch_);
    write(data_ / "secret", "receipt-key");
    write(root_ / "outside", "outside");
    home_ = root_ / "home";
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

  fs::path root_, work_, data_, scratch_, masked_scratch_, home_;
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

// A writable path beneath a mask: a run executed in place (the browser
// runner's folder in the program's private folder) sees only the way to it;
// a run with views of its own is refused with words, as a working directory
// there is.
TEST_F(ConfinementTest, AWritablePathInAMaskIsShownInPlaceAndRefusedWithViews) {
  const std::string look = "ls -A " + data_.string() + "; ls -A " + (data_ / "tasks").string() + "; cd " +
                           masked_scratch_.string() + " && echo ok > here";
  auto profile = runner_sandbox_profile(masked_scratch_.string());
  ASSERT_TRUE(profile.ok());
  auto in_place = launch({ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--mask", data_.string(), "--in-place",
                          "--status-fd", "3", "--", "/bin/sh", "-c", look},
                         work_);
  EXPECT_FALSE(in_place.report) << *in_place.report;
  EXPECT_TRUE(in_place.exited_ok()) << in_place.err;
  EXPECT_EQ(in_place.out, "tasks\nscratch\n");
  EXPECT_TRUE(fs::exists(masked_scratch_ / "here"));

  auto with_views = launch({ZARIM_SANDBOX_LAUNCHER_PATH, "-p",
                            *command_sandbox_profile(work_.string(), masked_scratch_.string()), "--mask",
                            data_.string(), "--status-fd", "3", "--", "/bin/sh", "-c", look},
                           work_);
  ASSERT_TRUE(with_views.report) << with_views.out;
  EXPECT_THAT(*with_views.report, HasSubstr("not giving the run " + masked_scratch_.string() + ": it lies in " +
                                            data_.string()));
  EXPECT_EQ(with_views.out, "");
}

// A folder the caller made for the run (--made: a computer task's scratch
// folder in the masked data folder) is put back over the mask above it and
// runs there; the rest of the data folder stays hidden, a mask inside the
// made folder is applied again, and a folder beside it in the mask, or one
// the caller does not own, is still refused.
TEST_F(ConfinementTest, AFolderTheCallerMadeInAMaskIsPutBackOverItAlone) {
  fs::create_directories(masked_scratch_ / "inner");
  write(masked_scratch_ / "inner" / "hidden", "inner-secret");
  write(masked_scratch_ / "kept", "kept");
  const std::string look = "ls -A " + data_.string() + "; ls -A " + (data_ / "tasks").string() + "; cat " +
                           (data_ / "secret").string() + " 2>/dev/null; cat kept; ls -A inner; echo ok > here";
  const auto made_run = [&](const fs::path& cwd, const fs::path& made) {
    return launch({ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *command_sandbox_profile(cwd.string(), scratch_.string()),
                   "--mask", data_.string(), "--mask", (masked_scratch_ / "inner").string(), "--made", made.string(),
                   "--status-fd", "3", "--", "/bin/sh", "-c", look},
                  cwd);
  };
  auto made = made_run(masked_scratch_, masked_scratch_);
  EXPECT_FALSE(made.report) << *made.report;
  EXPECT_TRUE(made.exited_ok()) << made.err;
  EXPECT_EQ(made.out, "tasks\nscratch\nkept");
  EXPECT_EQ(fs::file_size(masked_scratch_ / "here"), 3u);

  // Beside the made folder, in the same mask: refused as before.
  fs::create_directories(data_ / "tasks" / "other");
  auto beside = made_run(data_ / "tasks" / "other", masked_scratch_);
  ASSERT_TRUE(beside.report) << beside.out;
  EXPECT_THAT(*beside.report, HasSubstr("not entering the working directory " + (data_ / "tasks" / "other").string() +
                                        ": it lies in " + data_.string()));
  // A folder that is not the caller's own is no folder it made.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(masked_scratch_.c_str(), 65534, 65534), 0);
  fs::remove(masked_scratch_ / "here");
  auto foreign = made_run(masked_scratch_, masked_scratch_);
  ASSERT_TRUE(foreign.report) << foreign.out;
  EXPECT_THAT(*foreign.report, HasSubstr("the run's own folder " + masked_scratch_.string() + " is not the user's own"));
  EXPECT_FALSE(fs::exists(masked_scratch_ / "here"));
}

TEST_F(ConfinementTest, AMaskedFileReadsEmpty) {
  write(work_ / "secret", "secret");
  auto l = sh("cat " + (work_ / "secret").string() + "; echo end", {"--mask", (work_ / "secret").string()});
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

// The run stands in the folder the launcher was started in; a --cwd that
// names it through a link, or names another folder, runs nothing.
TEST_F(ConfinementTest, TheWorkingDirectoryIsTheFolderTheLauncherWasStartedIn) {
  fs::create_symlink(work_, root_ / "link");
  const struct {
    const char* name;
    std::vector<std::string> extra;
    bool runs;
  } cases[] = {
      {"named", {"--cwd", work_.string()}, true},
      {"found", {}, true},
      {"named through a link", {"--cwd", (root_ / "link").string()}, false},
      {"named as another folder", {"--cwd", home_.string()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work_ / "ran");
    auto l = sh("touch ran && pwd -P", c.extra);
    EXPECT_EQ(fs::exists(work_ / "ran"), c.runs);
    if (c.runs) {
      EXPECT_FALSE(l.report) << *l.report;
      EXPECT_EQ(l.out, work_.string() + "\n");
    } else {
      ASSERT_TRUE(l.report);
      EXPECT_THAT(*l.report, HasSubstr("is no longer the folder that was checked"));
      EXPECT_EQ(WEXITSTATUS(l.status), kLaunchFailedStatus);
    }
  }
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
    return launch(args, folder);
  };
  EXPECT_TRUE(run(tcp, false).exited_ok()) << "loopback works without the option";
  char pattern[] = "/tmp/zarim-nested-real-tmp-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path real_tmp = pattern;
  auto l = run("! (" + tcp + ") 2>/dev/null && echo a > /tmp/written && mkdir /tmp/.X11-unix && "
               "python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.bind(\"/tmp/.X11-unix/X0\"); s.listen()' && "
               "! ls " + real_tmp.string() + " 2>/dev/null && ! echo b > " + (root_ / "outside-written").string() +
               " 2>/dev/null && ! echo c > /var/tmp/zarim-nested-$$ 2>/dev/null",
               true);
  std::error_code ec;
  fs::remove_all(real_tmp, ec);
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

// Every run with a PID namespace sees /tmp and /run as empty folders of its
// own, with only the paths it was given put back: nothing another user
// plants there, a cleaner removes and another start makes again, or the
// user's own services listen on, before or during the run, is nameable from
// it. As root and as an ordinary user (whose files the test owns for it).
class ViewTest : public ConfinementTest, public ::testing::WithParamInterface<bool> {
 protected:
  const char* base() const override { return "/tmp"; }

  void SetUp() override {
    ConfinementTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets in /run and to become another user";
    as_user_ = GetParam();
    user_ = as_user_ ? 65534 : 0;
    if (as_user_) {
      ASSERT_EQ(std::system(("chown -R 65534:65534 " + root_.string()).c_str()), 0);
      ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    }
    run_socket_ = fs::path("/run") / ("zarim-view-" + root_.filename().string() + ".sock");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(run_socket_, ec);
    ConfinementTest::TearDown();
  }

  std::vector<std::string> as_run_user(std::vector<std::string> args) const {
    if (!as_user_) return args;
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  Launched confined(const std::string& script, std::vector<std::string> extra = {}) const {
    return launch(as_run_user(command(script, std::move(extra), "/bin/bash")), work_);
  }
  // The report pipe, which a run never holds, closed first: a server the
  // script starts must not keep the launch waiting.
  Launched unconfined(const std::string& script) const {
    return launch(as_run_user({"/bin/bash", "-c", "exec 3>&-; " + script}), work_);
  }

  // "reached" when a client connects to the socket at `path`.
  static std::string connect_line(const fs::path& path) {
    return "socat -u OPEN:/dev/null UNIX-CONNECT:" + path.string() + " 2>/dev/null && echo reached " +
           path.filename().string() + ";";
  }

  bool as_user_ = false;
  uid_t user_ = 0;
  fs::path run_socket_;
};

INSTANTIATE_TEST_SUITE_P(RootAndUser, ViewTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsUser" : "AsRoot"; });

TEST_P(ViewTest, TmpAndRunShowOnlyWhatTheRunWasGiven) {
  write(root_ / "planted", "planted");
  const fs::path agent = root_ / "agent.sock";
  UniqueFd agent_listener = unix_listener(agent, user_, 0600);
  ASSERT_TRUE(agent_listener) << "no socket at " << agent;
  // As a service's socket in /run that the user's group may write.
  UniqueFd run_listener = unix_listener(run_socket_, 0, 0666);
  ASSERT_TRUE(run_listener) << "no socket at " << run_socket_;
  const std::string attempts = "cat " + (root_ / "planted").string() + " 2>/dev/null || echo not-planted;" +
                               connect_line(agent) + connect_line(run_socket_) + "echo end";

  // The channels are open to the same user outside a run.
  const auto open = unconfined(attempts);
  EXPECT_EQ(open.out, "planted" "reached agent.sock\nreached " + run_socket_.filename().string() + "\nend\n")
      << open.err;

  auto l = confined("ls -A /tmp; ls -A /tmp/" + root_.filename().string() + "; echo ---; " + attempts +
                    "; echo written > " + (work_ / "written").string());
  ASSERT_FALSE(l.report) << *l.report;
  EXPECT_TRUE(l.exited_ok()) << l.err;
  // The way to the workspace and the private folder, nothing beside them.
  EXPECT_EQ(l.out, root_.filename().string() + "\n" + "scratch\nwork\n---\nnot-planted\nend\n");
  EXPECT_TRUE(fs::exists(work_ / "written"));

  // /run shows at most the resolver's file, read-only.
  auto run = confined("find /run -mindepth 1 ! -type d; cat /etc/resolv.conf >/dev/null && echo resolver");
  ASSERT_FALSE(run.report) << *run.report;
  std::error_code ec;
  const fs::path resolver = fs::canonical("/etc/resolv.conf", ec);
  const bool resolver_in_run = !ec && resolver.string().starts_with("/run/");
  EXPECT_EQ(run.out, (resolver_in_run ? resolver.string() + "\n" : std::string()) + (ec ? "" : "resolver\n"));
}

// The user's own terminal multiplexer, whose server runs commands for any
// client that reaches its socket: outside a run a client has it write a file
// where the run may not; from a run its socket in /tmp cannot be named.
TEST_P(ViewTest, TheUsersTmuxServerTakesNoCommandFromARun) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  const fs::path socket = root_ / "tmux.sock";
  // The server runs each window's command with the shell it was started with,
  // taken from SHELL or else the account's, which for the ordinary user is
  // nologin: it is named, as a user's own environment would.
  const std::string tmux = "SHELL=/bin/sh /usr/bin/tmux -S " + socket.string() + " -f /dev/null ";
  // The server keeps nothing of the test's: the launch waits for its output's end.
  const auto started = unconfined(tmux + "new-session -d 'sleep 600' </dev/null >/dev/null 2>&1");
  ASSERT_TRUE(started.exited_ok()) << started.err;
  const auto written_by = [&](const fs::path& file) { return tmux + "new-window 'id -u > " + file.string() + "'"; };

  const fs::path outside = root_ / "written-for-a-client";
  const auto open = unconfined(written_by(outside));
  EXPECT_TRUE(open.exited_ok()) << open.err;
  EXPECT_TRUE(wait_for([&] { return fs::exists(outside); })) << "the server took no command at all";

  const fs::path from_run = root_ / "written-for-a-run";
  auto l = confined(written_by(from_run) + " 2>&1; echo status $?");
  ASSERT_FALSE(l.report) << *l.report;
  EXPECT_THAT(l.out, HasSubstr("status 1")) << l.out;
  (void)unconfined(tmux + "kill-server </dev/null >/dev/null 2>&1");
  EXPECT_FALSE(fs::exists(from_run)) << "the user's tmux server ran a command for a confined run";
}

// What another start makes at a name in /tmp after the run began (a cleaner
// removed the folder, another start made it again) never shows in the run,
// however long it lives.
TEST_P(ViewTest, WhatIsMadeInTmpDuringARunNeverShowsInIt) {
  const fs::path place = root_ / "place";
  fs::create_directory(place);
  write(place / "before", "before");
  const fs::path started = work_ / "started", go = work_ / "go";
  const std::string script = "echo > " + started.string() + "; while [ ! -e " + go.string() +
                             " ]; do sleep 0.02; done; ls -A " + place.string() + " 2>/dev/null; cat " +
                             (place / "later").string() + " 2>/dev/null || echo hidden";
  Launched run;
  std::thread runner([&] { run = confined(script); });
  ASSERT_TRUE(wait_for([&] { return fs::exists(started); })) << "the run did not start";
  fs::remove_all(place);  // a cleaner
  fs::create_directory(place);
  write(place / "later", "later");
  ASSERT_EQ(::chown(place.c_str(), user_, user_), 0);
  write(go, "");
  runner.join();
  ASSERT_FALSE(run.report) << *run.report;
  EXPECT_EQ(run.out, "hidden\n") << run.err;
  const auto open = unconfined("cat " + (place / "later").string());
  EXPECT_EQ(open.out, "later");
}

// Another user renaming a folder in /tmp back and forth, where a mask of the
// run's would stand (the display's socket folder), refuses no run; the
// user's private place there is neither made nor looked at, so a full /tmp
// costs no run either.
TEST_P(ViewTest, NamesInTmpNeitherRefuseNorDelayARun) {
  const fs::path sockets = root_ / "x11", away = root_ / "x11.away";
  fs::create_directory(sockets);
  ASSERT_EQ(::chown(sockets.c_str(), kOtherUser, kOtherUser), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      (void)::rename(sockets.c_str(), away.c_str());
      (void)::rename(away.c_str(), sockets.c_str());
    }
  });
  const fs::path place = root_ / "place";
  int refused = 0;
  std::string reports;
  for (int i = 0; i < 30; ++i) {
    auto l = confined("echo ran", {"--mask", sockets.string(), "--mask-own", place.string()});
    if (l.report || l.out != "ran\n") {
      ++refused;
      reports += l.report.value_or(l.err) + "\n";
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(refused, 0) << reports;
  EXPECT_FALSE(fs::exists(fs::symlink_status(place))) << "a run made the private place";
}

// A read-only run's working directory in /tmp is shown, read-only; a mask
// beneath a path the run was given still hides what it covers.
TEST_P(ViewTest, PathsPutBackKeepTheirMasks) {
  const fs::path secret = work_ / "data";
  fs::create_directory(secret);
  write(secret / "key", "key");
  write(work_ / "file", "file");
  if (as_user_) {
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + work_.string()).c_str()), 0);
  }
  auto profile = command_sandbox_profile(scratch_.string(), scratch_.string());
  ASSERT_TRUE(profile.ok());
  std::vector<std::string> args = {ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--mask", secret.string(),
                                   "--status-fd", "3", "--", "/bin/sh", "-c",
                                   "cat file; ls -A " + secret.string() + "; touch new 2>/dev/null || echo read-only"};
  auto l = launch(as_run_user(args), work_);
  ASSERT_FALSE(l.report) << *l.report;
  EXPECT_EQ(l.out, "fileread-only\n") << l.err;
}

// A run given a viewed folder itself, or one that holds it (a workspace at
// /tmp, at /run, at /dev or /dev/shm, a read of /tmp, a read-only run
// standing in /), would see the machine's whole folder: it is refused with
// words, and nothing of it runs.
// Outside a run the user's terminal multiplexer and an agent's socket in
// /tmp take the same attempts.
TEST_P(ViewTest, AFolderThatIsOrHoldsAViewIsRefusedNeverShown) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  const fs::path socket = root_ / "tmux.sock";
  const std::string tmux = "SHELL=/bin/sh /usr/bin/tmux -S " + socket.string() + " -f /dev/null ";
  const auto started = unconfined(tmux + "new-session -d 'sleep 600' </dev/null >/dev/null 2>&1");
  ASSERT_TRUE(started.exited_ok()) << started.err;
  const fs::path agent = root_ / "agent.sock";
  UniqueFd agent_listener = unix_listener(agent, user_, 0600);
  ASSERT_TRUE(agent_listener) << "no socket at " << agent;
  const auto attempts = [&](const fs::path& written) {
    return tmux + "new-window 'id -u > " + written.string() + "' 2>/dev/null; " + connect_line(agent) + "echo ran";
  };
  const fs::path outside = root_ / "written-for-a-client";
  const auto open = unconfined(attempts(outside));
  EXPECT_EQ(open.out, "reached agent.sock\nran\n") << open.err;
  EXPECT_TRUE(wait_for([&] { return fs::exists(outside); })) << "the server took no command at all";

  // Refused, naming the folder; or, where nothing is put back over the view
  // (a read-only run whose working directory merely holds it), run with the
  // view in place.
  struct Case {
    std::string name;
    fs::path cwd;
    fs::path writable;
    std::vector<std::string> extra;
    std::optional<std::string> refused_for;
  };
  const Case cases[] = {
      {"a workspace at /tmp", "/tmp", "/tmp", {}, "/tmp"},
      {"a read-only run at /tmp", "/tmp", scratch_, {}, "/tmp"},
      {"a workspace at /run", "/run", "/run", {}, "/run"},
      {"a workspace at /dev/shm", "/dev/shm", "/dev/shm", {}, "/dev/shm"},
      {"a workspace at /dev", "/dev", "/dev", {}, "/dev/shm"},
      {"a run reading /tmp", work_, scratch_, {"--read", "/tmp", "--exec", "/usr/bin"}, "/tmp"},
      {"a read-only run at /", "/", scratch_, {}, "/tmp"},
  };
  const fs::path from_run = root_ / "written-for-a-run";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = command_sandbox_profile(c.writable.string(), scratch_.string());
    ASSERT_TRUE(profile.ok());
    std::vector<std::string> args = {ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--mask", data_.string(),
                                     "--status-fd", "3"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"--", "/bin/bash", "-c", attempts(from_run)});
    auto l = launch(as_run_user(args), c.cwd);
    if (c.refused_for) {
      ASSERT_TRUE(l.report) << l.out << l.err;
      EXPECT_THAT(*l.report, HasSubstr("shared folder " + *c.refused_for));
      EXPECT_THAT(*l.report, HasSubstr("Open a folder inside it"));
      EXPECT_EQ(l.out, "");
    } else {
      ASSERT_FALSE(l.report) << *l.report;
      EXPECT_EQ(l.out, "ran\n") << l.err;
    }
  }
  (void)unconfined(tmux + "kill-server </dev/null >/dev/null 2>&1");
  EXPECT_FALSE(fs::exists(from_run)) << "the user's tmux server ran a command for a confined run";
}

// What a run is given is put back in the machine's shared memory, whose view
// a run has of its own, written or not: a workspace there, a read-only one,
// and one that a run limited to reading it reads.
TEST_P(ViewTest, WhatARunIsGivenIsPutBackInSharedMemory) {
  const testing::SuiteFolder shm("view", "/dev/shm", 0755);
  ASSERT_FALSE(shm.path().empty()) << "no folder could be made in /dev/shm";
  const fs::path project = shm.path() / "project";
  fs::create_directories(project);
  write(project / "file", "in shared memory");
  if (as_user_) {
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + project.string()).c_str()), 0);
  }
  struct Case {
    std::string name;
    fs::path cwd;
    fs::path writable;
    std::vector<std::string> extra;
    std::string script;
    std::string out;
  };
  const Case cases[] = {
      {"a workspace in /dev/shm", project, project, {}, "cat file; echo made > made && cat made",
       "in shared memorymade\n"},
      {"a read-only run in /dev/shm", project, scratch_, {}, "cat file; touch new 2>/dev/null || echo read-only",
       "in shared memoryread-only\n"},
      {"a run reading only its folder in /dev/shm", project, scratch_,
       {"--read", project.string(), "--exec", "/usr/bin"}, "cat file; pwd",
       "in shared memory" + project.string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = command_sandbox_profile(c.writable.string(), scratch_.string());
    ASSERT_TRUE(profile.ok());
    std::vector<std::string> args = {ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--status-fd", "3"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"--", "/bin/bash", "-c", c.script});
    auto l = launch(as_run_user(args), c.cwd);
    ASSERT_FALSE(l.report) << *l.report;
    EXPECT_EQ(l.out, c.out) << l.err;
  }
}

// An approved program in /tmp behind links (a tool's folder as an archive
// lays it out: bin/tool a link into the folder beside it) starts as
// approved: each link on the way and the file it ends at are in the run's
// view, and nothing else of those folders.
TEST_P(ViewTest, AProgramBehindLinksInTmpStarts) {
  const fs::path tool = root_ / "tool";
  fs::create_directories(tool / "bin");
  fs::create_directories(tool / "lib" / "cli");
  write(tool / "lib" / "cli" / "tool.sh", "#!/bin/sh\necho tool ran; ls " + (tool / "lib" / "cli").string() + "\n");
  write(tool / "lib" / "cli" / "beside", "beside");
  fs::permissions(tool / "lib" / "cli" / "tool.sh", fs::perms(0755));
  fs::create_directory_symlink("lib/cli", tool / "current");
  struct Case {
    std::string name;
    fs::path link;
    fs::path target;
  };
  const Case cases[] = {
      {"a relative link into the folder beside", tool / "bin" / "relative", "../lib/cli/tool.sh"},
      {"an absolute link", tool / "bin" / "absolute", tool / "lib" / "cli" / "tool.sh"},
      {"a link through a folder's link", tool / "bin" / "chained", "../current/tool.sh"},
      {"a link to a link", tool / "bin" / "twice", "relative"},
  };
  for (const auto& c : cases) fs::create_symlink(c.target, c.link);
  if (as_user_) {
    ASSERT_EQ(std::system(("chown -R -h 65534:65534 " + root_.string()).c_str()), 0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = command_sandbox_profile(work_.string(), scratch_.string());
    ASSERT_TRUE(profile.ok());
    auto l = launch(as_run_user({ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--status-fd", "3", "--",
                                 c.link.string()}),
                    work_);
    ASSERT_FALSE(l.report) << *l.report;
    EXPECT_EQ(l.out, "tool ran\ntool.sh\n") << l.err;
  }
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
