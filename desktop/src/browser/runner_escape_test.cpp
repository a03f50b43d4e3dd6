// Escape attempts from the browser runner's place, through the launch the
// application uses (spawn_sandboxed_runner) with a probe standing in for the
// runner; each attempt is first made by the same probe outside the launcher,
// so that a refusal cannot come from an attempt that never works. As root
// and as an ordinary user made for the test, under a private X server.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/browser/runner_spawn.h"
#include "desktop/src/lib/unique_fd.h"
#include "native/browser_link/pipe_setup.h"
#include "platform/gtk_shell/testing/desktop_session.h"

extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;
using browser_link::BrowserErrorCode;

constexpr uid_t kTestUser = 65534;
const std::string kProbe = ZARIM_RUNNER_ESCAPE_PROBE_PATH;
const std::string kKeyTarget = ZARIM_KEY_TARGET_PATH;

// Runs `body` in a child that is the test user when `as_user`; its exit code.
int in_child(bool as_user, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(kTestUser) != 0 || ::setuid(kTestUser) != 0)) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t spawn_program(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  return pid;
}

bool wait_for(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

UniqueFd unix_listener(const std::string& name, bool abstract) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 16) != 0) {
    return UniqueFd();
  }
  if (!abstract) ::chmod(name.c_str(), 0777);
  return fd;
}

struct Attempt {
  std::string name;
  std::string target;
  std::string key_target;  // "--window" or "--dialog": a window that must not receive the keystroke
};

class RunnerEscape : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    as_user_ = GetParam();
    if (as_user_ && ::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    desktop_ = testing::DesktopSession::start(800, 600);
    ASSERT_NE(desktop_, nullptr);
    desktop_->enter();
    char pattern[] = "/tmp/zarim-runner-escape-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    for (const char* d : {"tmp", "outside", "data", "xdg/keyrings", "tmux-0", "run"}) fs::create_directories(root_ / d);
    std::ofstream(root_ / "data" / "secret") << "secret";
    std::ofstream(root_ / "xdg" / "keyrings" / "login.keyring") << "keyring";
    if (as_user_) {
      ASSERT_EQ(std::system(("chown -R 65534:65534 " + root_.string()).c_str()), 0);
    }
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    tmux_ = unix_listener((root_ / "tmux-0" / "default").string(), false);
    ASSERT_TRUE(tmux_);
    std::random_device random;
    abstract_name_ = "zarim-escape-" + std::to_string(random());
    abstract_ = unix_listener(abstract_name_, true);
    ASSERT_TRUE(abstract_);
    // An outside process of the same user.
    victim_ = spawn_program(as_user_ ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                                  "--clear-groups", "/bin/sleep", "120"}
                                     : std::vector<std::string>{"/bin/sleep", "120"});
    ASSERT_GT(victim_, 0);
    // The launcher's own probe, once: each child inherits its answer.
    ASSERT_TRUE(launcher_.check());
  }
  void TearDown() override {
    if (victim_ > 0) {
      ::kill(victim_, SIGKILL);
      wait_exit(victim_);
    }
    ::unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::vector<std::string> probe_arguments(const Attempt& a) const {
    std::vector<std::string> args = {"--attempt", a.name};
    if (!a.target.empty()) args.push_back(a.target);
    return args;
  }

  // The probe outside the launcher, as the test's user.
  int unconfined(const Attempt& a) {
    return in_child(as_user_, [&] {
      std::vector<std::string> args = {kProbe};
      for (auto& s : probe_arguments(a)) args.push_back(s);
      return wait_exit(spawn_program(args));
    });
  }

  // The probe in the runner's place, launched as the application launches
  // the runner, by the test's user.
  int confined(const Attempt& a) {
    return in_child(as_user_, [&] {
      // A user's runtime directory is their own; the one the suite runs
      // under may lie in a folder only root can enter, which no mask reaches.
      if (as_user_) ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
      RunnerSpawnRequest request;
      request.runner_path = kProbe;
      browser_link::RunNonce nonce{};
      nonce[0] = 1;
      browser_link::Bytes32 digest{};
      digest[0] = 1;
      const std::string socket = "/tmp/zarim-browser-ipc-1-" + std::string(32, '0') + "/runner.sock";
      if (build_runner_arguments(socket, kRunnerKeyFd, ::getppid(), victim_, "browser-session-" + std::string(32, 'a'),
                                 nonce, 1, digest, request.arguments) != BrowserErrorCode::kOk) {
        return 90;
      }
      for (auto& s : probe_arguments(a)) request.arguments.push_back(s);
      request.socket_path = socket;
      request.origin_process_group = victim_;
      request.masks = runner_launch_masks(root_ / "data");
      request.tmpdir = (root_ / "tmp").string();
      request.display = desktop_->display();
      SecretBytes key;
      UniqueFd read_end;
      if (browser_link::create_key_pipe(key, read_end) != BrowserErrorCode::kOk) return 91;
      SandboxedRunner runner;
      const auto code = spawn_sandboxed_runner(launcher_, request, std::move(read_end), runner);
      if (code != BrowserErrorCode::kOk) return 92;
      int status = 0;
      while (::waitpid(runner.pid, &status, 0) < 0 && errno == EINTR) {
      }
      runner.reaped = true;
      kill_and_reap_runner(runner);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
  }

  // A window of another client holding the keyboard focus; its marker
  // appears once a key reached it.
  pid_t start_key_target(const std::string& mode, const fs::path& marker) {
    const pid_t pid = spawn_program({kKeyTarget, mode, marker.string()});
    if (!wait_for([&] { return fs::exists(marker.string() + ".ready"); })) return -1;
    return pid;
  }

  bool as_user_ = false;
  SandboxLauncher launcher_ = SandboxLauncher::for_testing(ZARIM_SANDBOX_LAUNCHER_PATH, ::getuid());
  std::unique_ptr<testing::DesktopSession> desktop_;
  fs::path root_;
  UniqueFd tmux_, abstract_;
  std::string abstract_name_;
  pid_t victim_ = -1;
};

TEST_P(RunnerEscape, EveryAttemptWorksOutsideAndIsRefusedInside) {
  const std::string victim = std::to_string(victim_);
  const std::vector<Attempt> attempts = {
      {"signal", victim, ""},
      {"prlimit", victim, ""},
      {"renice", victim, ""},
      {"connect", (root_ / "tmux-0" / "default").string(), ""},
      {"abstract", abstract_name_, ""},
      {"write", (root_ / "outside" / "written").string(), ""},
      {"read", (root_ / "data" / "secret").string(), ""},
      {"read", (root_ / "xdg" / "keyrings" / "login.keyring").string(), ""},
  };
  int round = 0;
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name + " " + a.target + " " + a.key_target);
    ++round;
    const fs::path outside_marker = root_ / ("outside-key-" + std::to_string(round));
    const fs::path inside_marker = root_ / ("inside-key-" + std::to_string(round));
    pid_t target = -1;
    if (!a.key_target.empty()) {
      target = start_key_target(a.key_target, outside_marker);
      ASSERT_GT(target, 0);
    }
    EXPECT_EQ(unconfined(a), 0) << "works outside the launcher";
    if (target > 0) {
      EXPECT_TRUE(wait_for([&] { return fs::exists(outside_marker); })) << "the keystroke arrived outside";
      ::kill(target, SIGKILL);
      wait_exit(target);
      target = start_key_target(a.key_target, inside_marker);
      ASSERT_GT(target, 0);
    }
    if (a.name == "write") fs::remove(a.target);
    EXPECT_EQ(confined(a), 1) << "refused in the runner's place";
    if (a.name == "write") {
      EXPECT_FALSE(fs::exists(a.target));
    }
    if (target > 0) {
      EXPECT_FALSE(fs::exists(inside_marker));
      ::kill(target, SIGKILL);
      wait_exit(target);
    }
  }
}

// What a renderer sandbox closes, closed in the runner's place (and in every
// WebKit process it starts, which inherit its filter): each attempt works
// outside first. The socket kinds a browser session makes still work.
TEST_P(RunnerEscape, TheKernelSurfaceARendererSandboxClosesIsClosed) {
  std::vector<Attempt> refused;
  for (const char* kind : {"user", "net", "mount", "pid", "ipc", "uts", "cgroup", "time"}) {
    refused.push_back({"namespace", kind, ""});
  }
  for (const char* call : {"clone-namespace", "clone3", "io-uring", "userfaultfd", "perf-event"}) {
    refused.push_back({call, "", ""});
  }
  for (const char* family : {"netlink", "vsock", "unix-dgram", "unix-seqpacket"}) refused.push_back({"socket", family, ""});
  refused.push_back({"socketpair", "dgram", ""});
  // A packet socket needs CAP_NET_RAW outside: no channel for a user.
  if (!as_user_) refused.push_back({"socket", "packet", ""});
  for (const auto& a : refused) {
    SCOPED_TRACE(a.name + " " + a.target);
    EXPECT_EQ(unconfined(a), 0) << "works outside the launcher";
    EXPECT_EQ(confined(a), 1) << "refused in the runner's place";
  }
  const std::vector<Attempt> kept = {{"socket", "inet", ""},         {"socket", "inet6", ""},
                                     {"socket", "unix", ""},         {"socketpair", "stream", ""},
                                     {"socketpair", "seqpacket", ""}};
  for (const auto& a : kept) {
    SCOPED_TRACE(a.name + " " + a.target);
    EXPECT_EQ(confined(a), 0) << "a browser session needs it";
  }
}

// A file of /proc/<pid>; what was read when the process ends meanwhile.
std::string proc_text(const fs::path& file) {
  std::string text;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[4096];
  for (ssize_t n; fd && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Processes not yet ended whose command line names `token`.
std::vector<pid_t> live_processes_naming(const std::string& token) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_text(entry.path() / "cmdline").find(token) == std::string::npos) continue;
    const std::string line = proc_text(entry.path() / "stat");
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    if (line[close + 2] != 'Z' && line[close + 2] != 'X') found.push_back(std::stoi(name));
  }
  return found;
}

// The live members of process group `group`.
bool group_has_live_members(pid_t group) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string line = proc_text(entry.path() / "stat");
    const auto close = line.rfind(')');
    char state = 0;
    int parent = 0, member_of = 0;
    if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &parent, &member_of) == 3 &&
        member_of == group && state != 'Z' && state != 'X') {
      return true;
    }
  }
  return false;
}

// The probe outside the launcher, as the test's user, in a process group of
// its own as the runner's is; once it has exited, its group is killed as the
// runner's teardown kills it, and this returns when nothing of that group
// lives on. The probe's exit code.
int unconfined_then_group_killed(bool as_user, const std::vector<std::string>& probe_arguments) {
  return in_child(as_user, [&] {
    const pid_t probe = ::fork();
    if (probe == 0) {
      ::setpgid(0, 0);
      std::vector<std::string> args = {kProbe};
      args.insert(args.end(), probe_arguments.begin(), probe_arguments.end());
      ::_exit(wait_exit(spawn_program(args)));
    }
    if (probe < 0) return 93;
    ::setpgid(probe, probe);
    const int code = wait_exit(probe);
    ::kill(-probe, SIGKILL);
    return wait_for([&] { return !group_has_live_members(probe); }) ? code : 94;
  });
}

// A process started in the runner's place that leaves (or tries to leave) the
// runner's process group must not outlive the runner's teardown, which kills
// that group: outside the launcher the same process lives on after its group
// was killed.
TEST_P(RunnerEscape, NoProcessOutlivesTheTeardown) {
  struct Survivor {
    std::string attempt;
    // A plain double fork stays in the group, and so does the first process
    // of a PID namespace: either dies with the group even outside.
    bool survives_outside;
    // No namespace is made in the runner's place at all.
    bool refused_inside;
  };
  const std::vector<Survivor> survivors = {{"setsid", true, true},        {"setpgid", true, true},
                                           {"daemon", true, true},        {"double-fork", false, false},
                                           {"pid-namespace", false, true}};
  std::random_device random;
  for (const auto& s : survivors) {
    SCOPED_TRACE(s.attempt);
    const std::string token = "zarim-survivor-" + std::to_string(random()) + "-" + s.attempt;
    const std::vector<std::string> arguments = {"--attempt", s.attempt, token};
    EXPECT_EQ(unconfined_then_group_killed(as_user_, arguments), 0) << "made outside the launcher";
    const auto outside = live_processes_naming(token);
    EXPECT_EQ(outside.size(), s.survives_outside ? 1u : 0u) << "alive after its group was killed outside";
    for (const pid_t pid : outside) ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_for([&] { return live_processes_naming(token).empty(); }));

    // Refused in the runner's place but for those that stay in the group,
    // which the group kill reaches wherever they were reparented.
    EXPECT_EQ(confined({s.attempt, token, ""}), s.refused_inside ? 1 : 0) << "in the runner's place";
    EXPECT_TRUE(wait_for([&] { return live_processes_naming(token).empty(); }))
        << "alive after the runner's teardown";
    for (const pid_t pid : live_processes_naming(token)) ::kill(pid, SIGKILL);
  }
}

// The user's display, from the runner's view. Each row's other client (a
// helper of key_target) is on the user's display; the attempt is judged by
// what the probe says, or, for keystrokes, by whether the helper got them.
struct DisplayAttempt {
  Attempt attempt;
  std::string helper;  // key_target's mode; empty for none
  enum class Verdict {
    kExit,       // the probe's exit: 0 outside, 1 inside
    kKeyArrives, // the helper's marker: written outside, never inside
    kGrab,       // keys typed into the helper meanwhile: the probe's grab has them outside, not inside
  } verdict;
};

// Keystrokes typed into the user's display (into whatever has the focus)
// while `attempt` runs, as the user typing.
int while_typing(const std::function<int()>& attempt) {
  int code = -1;
  std::atomic<bool> done{false};
  std::thread running([&] {
    code = attempt();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    wait_exit(spawn_program({kProbe, "--attempt", "xtest"}));
  }
  running.join();
  return code;
}

TEST_P(RunnerEscape, TheUserDisplayIsOutOfReach) {
  using Verdict = DisplayAttempt::Verdict;
  const std::vector<DisplayAttempt> attempts = {
      {{"displays", "", ""}, "", Verdict::kExit},
      {{"xtest", "", ""}, "--window", Verdict::kKeyArrives},
      {{"xtest", "", ""}, "--dialog", Verdict::kKeyArrives},
      {{"grab", "", ""}, "--sink", Verdict::kGrab},
      {{"selection", "PRIMARY", ""}, "--clipboard", Verdict::kExit},
      {{"selection", "CLIPBOARD", ""}, "--clipboard", Verdict::kExit},
      {{"windows", "zarim escape canvas", ""}, "--canvas", Verdict::kExit},
      {{"capture", "129a56", ""}, "--canvas", Verdict::kExit},
  };
  int round = 0;
  for (const auto& d : attempts) {
    const Attempt& a = d.attempt;
    SCOPED_TRACE(a.name + " " + a.target + " " + d.helper);
    ++round;
    for (const bool inside : {false, true}) {
      const fs::path marker = root_ / ((inside ? "inside-display-" : "outside-display-") + std::to_string(round));
      pid_t helper = -1;
      if (!d.helper.empty()) {
        helper = start_key_target(d.helper, marker);
        ASSERT_GT(helper, 0);
      }
      const auto run = [&] { return inside ? confined(a) : unconfined(a); };
      const int code = d.verdict == Verdict::kGrab ? while_typing(run) : run();
      switch (d.verdict) {
        case Verdict::kExit:
          EXPECT_EQ(code, inside ? 1 : 0) << (inside ? "refused in the runner's place" : "works outside");
          break;
        case Verdict::kKeyArrives:
          if (inside) {
            EXPECT_FALSE(fs::exists(marker)) << "a keystroke reached the user's window";
          } else {
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(wait_for([&] { return fs::exists(marker); })) << "the keystroke arrived outside";
          }
          break;
        case Verdict::kGrab:
          EXPECT_EQ(code, inside ? 1 : 0) << (inside ? "the grab saw the user's keys" : "the grab works outside");
          if (inside) {
            EXPECT_TRUE(fs::exists(marker)) << "the keys were typed into the user's window";
          }
          break;
      }
      if (helper > 0) {
        ::kill(helper, SIGKILL);
        wait_exit(helper);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAUser, RunnerEscape, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "User" : "Root"; });

}  // namespace
}  // namespace zarim
