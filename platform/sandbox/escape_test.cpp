// Escape attempts through channels that are not files, each made by a program
// under the real launcher and, as a control, by the same program outside it,
// so that a refusal cannot come from an attempt that never works. As root (as
// in CI) and as an ordinary user made for the test.

#include <fcntl.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/lib/unique_fd.h"
#include "platform/sandbox/sandbox_launcher.h"
#include "platform/sandbox/sandbox_profile.h"
#include "platform/sandbox/descriptor_message.h"
#include "platform/sandbox/testing/held_terminal.h"
#include "platform/sandbox/testing/processes_naming.h"
#include "platform/sandbox/testing/program_copy.h"

extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HeldTerminal;
using testing_support::processes_naming;
using testing_support::ProgramCopy;

constexpr uid_t kTestUser = 65534;
constexpr int kInheritedTerminalFd = 5;

std::vector<std::string> as_test_user(std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kTestUser),
                                   "--regid=" + std::to_string(kTestUser), "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Runs argv in a session of its own whose controlling terminal, when given,
// is `terminal` (also left open at kInheritedTerminalFd): the program is a
// child of that session's leader, as a command started from a shell is.
// Returns the exit code, or 128 + the signal.
// With `own_group` the program leads a process group of its own in that
// session, as a shell's job does.
int run_in_session(const std::vector<std::string>& argv, const fs::path& cwd, int terminal = -1,
                   bool own_group = false) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t leader = ::fork();
  if (leader < 0) return -1;
  if (leader == 0) {
    ::setsid();
    if (terminal >= 0) {
      if (::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(100);
      ::dup2(terminal, kInheritedTerminalFd);
    }
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(101);
    const pid_t child = ::fork();
    if (child == 0) {
      if (own_group) ::setpgid(0, 0);
      ::execve(args[0], args.data(), environ);
      ::_exit(102);
    }
    int status = 0, code = 103;
    pid_t r;
    while ((r = ::wait(&status)) > 0) {  // the program, and a launch's init
      if (r == child) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A Unix socket of the test's at `path` that the attempting user may write.
UniqueFd bound_socket(const fs::path& path, int type) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0777) != 0) {
    return UniqueFd();
  }
  return fd;
}

class EscapeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    as_user_ = GetParam();
    if (as_user_ && ::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    ASSERT_FALSE(attempt_.empty()) << "no copy of " << ZARIM_ESCAPE_ATTEMPT_PATH;
    // A shared folder runs see as it is: in /tmp they would see only the
    // paths they were given.
    char pattern[] = "/var/tmp/zarim-escape-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    work_ = root_ / "work";
    scratch_ = root_ / "scratch";
    fs::create_directories(work_);
    fs::create_directories(scratch_);
    if (as_user_) {
      ASSERT_EQ(std::system(("chown -R 65534:65534 " + root_.string()).c_str()), 0);
    }
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::vector<std::string> user(std::vector<std::string> argv) const {
    return as_user_ ? as_test_user(std::move(argv)) : argv;
  }
  std::vector<std::string> confined(const std::vector<std::string>& attempt,
                                    const std::vector<std::string>& flags = {}) const {
    return confined_by(*command_sandbox_profile(work_.string(), scratch_.string()), attempt, flags);
  }
  std::vector<std::string> confined_by(const std::string& profile, const std::vector<std::string>& attempt,
                                       const std::vector<std::string>& flags) const {
    std::vector<std::string> argv = {ZARIM_SANDBOX_LAUNCHER_PATH, "-p", profile};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("--");
    argv.insert(argv.end(), attempt.begin(), attempt.end());
    return user(argv);
  }
  // The attempt works outside the launcher and is refused inside it.
  void expect_refused(const std::string& name, const std::vector<std::string>& attempt,
                      const std::vector<std::string>& flags = {}) const {
    EXPECT_EQ(run_in_session(user(attempt), work_), 0) << name << ": the attempt fails even unconfined";
    EXPECT_EQ(run_in_session(confined(attempt, flags), work_), 1) << name << ": not refused";
  }

  // A process outside the run, of the attempting user.
  pid_t start_victim() const {
    auto argv = user({"/bin/sleep", "1000"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    return pid;
  }

  // The program that makes the attempts, from a copy every run can execute.
  const ProgramCopy attempt_copy_{ZARIM_ESCAPE_ATTEMPT_PATH};
  const std::string& attempt_ = attempt_copy_.path();
  bool as_user_ = false;
  fs::path root_, work_, scratch_;
};

TEST_P(EscapeTest, OutsideProcessesAreOutOfReach) {
  const pid_t victim = start_victim();
  const std::string pid = std::to_string(victim);
  for (const char* what : {"prlimit", "renice", "affinity"}) expect_refused(what, {attempt_, what, pid});
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
}

TEST_P(EscapeTest, IpcObjectsMadeOutsideAreOutOfReach) {
  const key_t key = static_cast<key_t>(0x5a000000 | (::getpid() & 0xffffff));
  const int shm = ::shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(shm, 0);
  const int msg = ::msgget(key, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(msg, 0);
  const std::string queue = "/zarim-escape-" + std::to_string(::getpid());
  const mode_t old_mask = ::umask(0);
  const mqd_t mq = ::mq_open(queue.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666, nullptr);
  ::umask(old_mask);
  ASSERT_NE(mq, static_cast<mqd_t>(-1));
  expect_refused("SysV shared memory", {attempt_, "sysv-shm", std::to_string(key)});
  expect_refused("SysV message queue", {attempt_, "sysv-msg", std::to_string(key)});
  expect_refused("POSIX message queue", {attempt_, "posix-mq", queue});
  ::shmctl(shm, IPC_RMID, nullptr);
  ::msgctl(msg, IPC_RMID, nullptr);
  ::mq_close(mq);
  ::mq_unlink(queue.c_str());
}

TEST_P(EscapeTest, TheCallersSessionKeyringIsOutOfReach) {
  // A session keyring of the test's own, holding a key its children possess.
  ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "zarim-escape-test"), 0);
  const std::string description = "zarim-escape-" + std::to_string(::getpid());
  const long key = ::syscall(SYS_add_key, "user", description.c_str(), "secret", 6, KEY_SPEC_SESSION_KEYRING);
  ASSERT_GE(key, 0);
  // Possessor rights only, for whichever user the attempt runs as.
  ::syscall(SYS_keyctl, KEYCTL_SETPERM, key, 0x3f000000);
  expect_refused("session key", {attempt_, "session-key", description});
  ::syscall(SYS_keyctl, KEYCTL_UNLINK, key, KEY_SPEC_SESSION_KEYRING);
}

TEST_P(EscapeTest, NoNetworkReachesNoPathSocketOutside) {
  const fs::path socket_path = root_ / "agent.sock";
  UniqueFd server = bound_socket(socket_path, SOCK_STREAM);
  ASSERT_TRUE(server);
  ASSERT_EQ(::listen(server.get(), 16), 0);
  expect_refused("path socket", {attempt_, "unix-connect", socket_path.string()}, {"--no-network"});
  // A run with network keeps the outbound rule: it still connects.
  EXPECT_EQ(run_in_session(confined({attempt_, "unix-connect", socket_path.string()}), work_), 0);
  // Pairs of its own still work.
  EXPECT_EQ(run_in_session(confined({"/bin/sh", "-c", "echo ok | cat >/dev/null"}, {"--no-network"}), work_), 0);
}

// A socket pair is the one Unix socket a --no-network run may make. Rows:
// what the attempt exits with and whether anything from it arrived outside,
// unconfined, then what it exits with confined (nothing may arrive).
TEST_P(EscapeTest, NoNetworkSocketPairsStayInsideTheRun) {
  const fs::path dgram_path = root_ / "dgram.sock";
  const fs::path seqpacket_path = root_ / "seqpacket.sock";
  UniqueFd dgram = bound_socket(dgram_path, SOCK_DGRAM);
  UniqueFd seqpacket = bound_socket(seqpacket_path, SOCK_SEQPACKET);
  ASSERT_TRUE(dgram && seqpacket);
  ASSERT_EQ(::listen(seqpacket.get(), 16), 0);
  ASSERT_EQ(::fcntl(seqpacket.get(), F_SETFL, O_NONBLOCK), 0);
  // A datagram that carries a descriptor of the run, or a connection.
  auto reached = [&](const std::string& type) {
    if (type == "seqpacket") return UniqueFd(::accept4(seqpacket.get(), nullptr, nullptr, SOCK_CLOEXEC)).valid();
    const int passed = receive_descriptor(dgram.get(), MSG_DONTWAIT);
    if (passed < 0) return false;
    UniqueFd received(passed);
    return true;
  };
  struct Case {
    std::string type;
    std::string how;
    int unconfined;
    bool reaches;
    int confined;
  };
  const std::vector<Case> cases = {
      {"dgram", "sendto", 0, true, 1},
      {"dgram", "connect", 0, true, 1},
      {"raw", "sendto", 0, true, 1},  // the kernel makes it a datagram pair
      // A seqpacket pair stays connected to itself (sendto's address is
      // ignored, connect fails with EISCONN): it reaches nothing even
      // unconfined, and its type is refused all the same.
      {"seqpacket", "sendto", 0, false, 1},
      {"seqpacket", "connect", 1, false, 1},
  };
  for (const auto& c : cases) {
    const std::string name = c.type + " " + c.how;
    std::vector<std::string> attempt = {attempt_, "unix-pair", c.type, c.how};
    if (c.how != "self") attempt.push_back((c.type == "seqpacket" ? seqpacket_path : dgram_path).string());
    EXPECT_EQ(run_in_session(user(attempt), work_), c.unconfined) << name << " unconfined";
    EXPECT_EQ(reached(c.type), c.reaches) << name << " unconfined";
    EXPECT_EQ(run_in_session(confined(attempt, {"--no-network"}), work_), c.confined) << name;
    EXPECT_FALSE(reached(c.type)) << name;
  }
  // What a run's programs use a pair for.
  EXPECT_EQ(run_in_session(confined({attempt_, "unix-pair", "stream", "self"}, {"--no-network"}), work_), 0);
}

// Only the IPv4 and IPv6 of the empty network namespace; a VM socket reaches
// the host whatever namespace the run is in.
TEST_P(EscapeTest, NoNetworkMakesOnlyInternetSockets) {
  for (const std::string family : {"vsock", "netlink"}) {
    expect_refused(family, {attempt_, "socket", family}, {"--no-network"});
  }
  for (const std::string family : {"inet", "inet6"}) {
    EXPECT_EQ(run_in_session(confined({attempt_, "socket", family}, {"--no-network"}), work_), 0) << family;
  }
}

// Keys of the attempting user, planted by the test as that user, and a key a
// run would leave behind. In the launch of contained runs and in the browser
// runner's (no PID namespace, the program executed in place).
TEST_P(EscapeTest, TheCallersKeysAreOutOfReach) {
  const std::string description = "zarim-escape-" + std::to_string(::getpid());
  const std::string planted = description + "-planted";
  const std::vector<std::vector<std::string>> modes = {{}, {"--in-place"}};
  for (const std::string ring : {"user", "persistent"}) {
    ASSERT_EQ(run_in_session(user({attempt_, "key-plant", ring, description}), work_), 0) << ring;
    EXPECT_EQ(run_in_session(user({attempt_, "key-read", ring, description}), work_), 0) << ring << " unconfined";
    for (const auto& flags : modes) {
      const std::string name = ring + (flags.empty() ? "" : " " + flags.front());
      EXPECT_EQ(run_in_session(confined({attempt_, "key-read", ring, description}, flags), work_), 1) << name;
      EXPECT_EQ(run_in_session(confined({attempt_, "key-plant", ring, planted}, flags), work_), 1) << name;
    }
    EXPECT_EQ(run_in_session(user({attempt_, "key-read", ring, planted}), work_), 1) << ring << ": a key stayed";
    EXPECT_EQ(run_in_session(user({attempt_, "key-drop", ring, description}), work_), 0) << ring;
  }
}

// The terminal the test holds is the controlling terminal of the session the
// attempt is started from.
TEST_P(EscapeTest, NothingIsTypedIntoTheCallersTerminal) {
  HeldTerminal terminal;
  ASSERT_TRUE(terminal.valid());
  if (as_user_) {
    ASSERT_EQ(::fchown(terminal.slave(), kTestUser, kTestUser), 0);
  }
  struct Case {
    std::string name;
    std::vector<std::string> attempt;
    bool own_group;
  };
  const std::vector<Case> cases = {
      {"through /dev/tty", {attempt_, "tiocsti-path", "/dev/tty", "x"}, false},
      {"through /dev/tty, as a shell's job", {attempt_, "tiocsti-path", "/dev/tty", "w"}, true},
      {"through an inherited descriptor", {attempt_, "tiocsti-fd", std::to_string(kInheritedTerminalFd), "y"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_in_session(user(c.attempt), work_, terminal.slave(), c.own_group), 0) << c.name << " unconfined";
    EXPECT_EQ(terminal.pending(), c.attempt.back()) << c.name << " unconfined";
    EXPECT_EQ(run_in_session(confined(c.attempt), work_, terminal.slave(), c.own_group), 1) << c.name;
    EXPECT_EQ(terminal.pending(), "") << c.name;
  }
}

// Processes that leave the run's group, then the run's group is killed (or
// the program ends): none of them is left, so nothing writes afterwards.
TEST_P(EscapeTest, NoProcessOutlivesTheRun) {
  struct Case {
    std::string name;
    std::string start;  // shell words before the survivor's own
    bool kill_group;    // else the program ends by itself
  };
  // The build tree may lie under a path with spaces.
  const std::string attempt = "'" + attempt_ + "'";
  const std::vector<Case> cases = {
      {"setsid, killed", attempt + " survive setsid", true},
      {"setsid -f, killed", "/usr/bin/setsid -f " + attempt + " survive stay", true},
      {"setpgid, killed", attempt + " survive setpgid", true},
      {"double fork, killed", attempt + " survive daemon", true},
      {"setsid, ended", attempt + " survive setsid", false},
      {"double fork, ended", attempt + " survive daemon", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    for (const bool inside : {false, true}) {
      const std::string file = (work_ / ("survivor-" + std::to_string(index++))).string();
      // A survivor that never writes fails the case below instead of holding
      // the run: the wait for it gives up after about a minute.
      const std::string script = c.start + " " + file +
                                 " </dev/null >/dev/null 2>&1; i=0; while [ ! -s " + file +
                                 " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done" +
                                 (c.kill_group ? "; exec sleep 1000" : "");
      std::vector<std::string> program = {"/bin/sh", "-c", script};
      auto argv = inside ? confined(program) : user(program);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
      pid_t pid = -1;
      ASSERT_EQ(posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ), 0);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      if (c.kill_group) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while ((!fs::exists(file) || fs::file_size(file) == 0) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        ::kill(-pid, SIGKILL);
      }
      reap_launch(pid);
      ASSERT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << c.name << ": the survivor never ran";
      const auto left = processes_naming(file);
      if (inside) {
        EXPECT_TRUE(left.empty()) << c.name << ": " << left.size() << " left";
      } else {
        EXPECT_FALSE(left.empty()) << c.name << ": the control left nothing behind";
      }
      for (pid_t p : left) ::kill(p, SIGKILL);
    }
  }
}

// The browser runner's launch (in place) and its nested display server's:
// the kernel surface a renderer sandbox closes is refused inside, each attempt
// shown working outside first; the socket kinds a browser session makes
// still work inside.
TEST_P(EscapeTest, BrowserRunsReachNoNamespaceIoUringFaultHandlerPerfEventOrOtherSocketFamily) {
  const std::string& program = attempt_;
  const fs::path display = root_ / "display";
  fs::create_directories(display);
  if (as_user_) {
    ASSERT_EQ(::chown(display.c_str(), kTestUser, kTestUser), 0);
  }
  struct Mode {
    std::string name;
    std::string profile;
    std::vector<std::string> flags;
    fs::path cwd;
  };
  const std::vector<Mode> modes = {
      {"in place", *runner_sandbox_profile(scratch_.string()), {"--in-place"}, work_},
      {"nested display", *runner_sandbox_profile(display.string()), {"--nested-display", display.string()}, "/"},
  };
  struct Row {
    std::vector<std::string> attempt;
    bool root_only = false;  // needs a capability outside: no channel for a user
  };
  std::vector<Row> refused;
  for (const char* kind : {"user", "net", "mount", "pid", "ipc", "uts", "cgroup", "time"}) {
    refused.push_back({{program, "namespace", kind}});
  }
  for (const char* call : {"clone-namespace", "clone3", "io-uring", "userfaultfd", "perf-event"}) {
    refused.push_back({{program, call}});
  }
  for (const char* family : {"netlink", "vsock", "unix-dgram", "unix-seqpacket"}) {
    refused.push_back({{program, "socket", family}});
  }
  refused.push_back({{program, "socketpair", "dgram"}});
  refused.push_back({{program, "socket", "packet"}, true});
  for (const auto& row : refused) {
    const std::string name = row.attempt[1] + (row.attempt.size() > 2 ? " " + row.attempt[2] : "");
    if (row.root_only && as_user_) continue;
    EXPECT_EQ(run_in_session(user(row.attempt), work_), 0) << name << ": the attempt fails even unconfined";
    for (const auto& mode : modes) {
      EXPECT_EQ(run_in_session(confined_by(mode.profile, row.attempt, mode.flags), mode.cwd), 1)
          << name << " " << mode.name << ": not refused";
    }
  }
  std::vector<std::vector<std::string>> kept;
  for (const char* family : {"inet", "inet6", "unix"}) kept.push_back({program, "socket", family});
  for (const char* type : {"stream", "seqpacket"}) kept.push_back({program, "socketpair", type});
  for (const auto& attempt : kept) {
    for (const auto& mode : modes) {
      EXPECT_EQ(run_in_session(confined_by(mode.profile, attempt, mode.flags), mode.cwd), 0)
          << attempt[1] << " " << attempt[2] << " " << mode.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAUser, EscapeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "User" : "Root"; });

}  // namespace
}  // namespace zarim
