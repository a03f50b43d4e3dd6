// Escape attempts from the browser runner's place, through the launch the
// application uses (spawn_sandboxed_runner) with a probe standing in for the
// runner; each attempt is first made by the same probe outside the launcher,
// so that a refusal cannot come from an attempt that never works. As root
// and as an ordinary user made for the test, under a private X server. The
// nested display server's place is tried the same way, with the probe
// started as the application starts that server (start_nested_display).

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xauth.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include "desktop/src/browser/nested_display.h"
#include "desktop/src/browser/runner_spawn.h"
#include "desktop/src/lib/testing/proc_files.h"
#include "desktop/src/lib/unique_fd.h"
#include "native/browser_link/pipe_setup.h"
#include "platform/display_grant/host_window.h"
#include "platform/gtk_shell/testing/cookie_connection.h"
#include "platform/gtk_shell/testing/desktop_session.h"
#include "platform/gtk_shell/testing/wait_for.h"
#include "platform/sandbox/testing/program_copy.h"
#include "platform/test_machine/other_user.h"

extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;
using browser_link::BrowserErrorCode;

constexpr uid_t kTestUser = testing::kNobody;
// The session's viewport: smaller than the user's screen (800x600).
constexpr WindowRect kViewport{0, 0, 640, 480};
const std::string kProbe = ZARIM_RUNNER_ESCAPE_PROBE_PATH;
const std::string kKeyTarget = ZARIM_KEY_TARGET_PATH;

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts `body` in a child that is the test user when `as_user`.
pid_t start_child(bool as_user, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (as_user && !testing::become_user(kTestUser)) ::_exit(100);
    ::_exit(body());
  }
  return child;
}

// Runs `body` in a child that is the test user when `as_user`; its exit code.
int in_child(bool as_user, const std::function<int()>& body) {
  const pid_t child = start_child(as_user, body);
  return child < 0 ? -1 : wait_exit(child);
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

using testing::wait_for;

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
  std::string extra = {};  // a second argument to the attempt
};

// A user's home outside /tmp (which the nested server's own /tmp hides
// anyway), holding the user's X authority file: a copy of `desktop`'s. False
// when it cannot be made whole.
bool fill_fake_home(const fs::path& home, const testing::DesktopSession& desktop, bool as_user) {
  std::error_code ec;
  fs::copy_file(desktop.authority(), home / ".Xauthority", ec);
  return !ec && (!as_user || (::chown(home.c_str(), kTestUser, kTestUser) == 0 &&
                              ::chown((home / ".Xauthority").c_str(), kTestUser, kTestUser) == 0));
}

// The cookie of an authority file's first entry, in hexadecimal.
std::string cookie_hex(const std::string& authority) {
  std::string hex;
  FILE* file = std::fopen(authority.c_str(), "rb");
  if (file == nullptr) return hex;
  if (Xauth* entry = XauReadAuth(file)) {
    for (int i = 0; i < entry->data_length; ++i) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(entry->data[i]));
      hex += digits;
    }
    XauDisposeAuth(entry);
  }
  std::fclose(file);
  return hex;
}

class RunnerEscape : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    as_user_ = GetParam();
    if (as_user_ && ::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    ASSERT_FALSE(launcher_copy_.path().empty() || probe_.empty() || key_target_.empty()) << "a program was not copied";
    desktop_ = testing::DesktopSession::start(800, 600);
    ASSERT_NE(desktop_, nullptr);
    desktop_->enter();
    if (as_user_) {
      ASSERT_TRUE(desktop_->share_authority(kTestUser));
    }
    char pattern[] = "/tmp/zarim-runner-escape-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    for (const char* d : {"tmp", "outside", "data", "xdg/keyrings", "tmux-0", "run"}) fs::create_directories(root_ / d);
    std::ofstream(root_ / "data" / "secret") << "secret";
    std::ofstream(root_ / "xdg" / "keyrings" / "login.keyring") << "keyring";
    if (as_user_) {
      const std::string id = std::to_string(kTestUser);
      ASSERT_EQ(std::system(("chown -R " + id + ":" + id + " " + root_.string()).c_str()), 0);
    }
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    tmux_ = unix_listener((root_ / "tmux-0" / "default").string(), false);
    ASSERT_TRUE(tmux_);
    // A service's socket in /run that the user may write, as a container
    // engine's is to its group.
    service_path_ = fs::path("/run") / ("zarim-escape-" + root_.filename().string() + ".sock");
    service_ = unix_listener(service_path_.string(), false);
    ASSERT_TRUE(service_);
    ASSERT_EQ(::chmod(service_path_.c_str(), 0666), 0);
    std::random_device random;
    abstract_name_ = "zarim-escape-" + std::to_string(random());
    abstract_ = unix_listener(abstract_name_, true);
    ASSERT_TRUE(abstract_);
    // An outside process of the same user.
    std::vector<std::string> victim = as_user_ ? testing::as_user_prefix(kTestUser) : std::vector<std::string>{};
    victim.insert(victim.end(), {"/bin/sleep", "120"});
    victim_ = spawn_program(victim);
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
    if (!service_path_.empty()) fs::remove(service_path_, ec);
    if (!root_.empty()) fs::remove_all(root_, ec);
    for (const auto& home : homes_) fs::remove_all(home, ec);
  }

  fs::path fake_home(const testing::DesktopSession& desktop) {
    char pattern[] = "/var/tmp/zarim-escape-home-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return {};
    homes_.emplace_back(pattern);
    return fill_fake_home(homes_.back(), desktop, as_user_) ? homes_.back() : fs::path();
  }

  std::vector<std::string> probe_arguments(const Attempt& a) const {
    std::vector<std::string> args = {"--attempt", a.name};
    if (!a.target.empty()) args.push_back(a.target);
    if (!a.extra.empty()) args.push_back(a.extra);
    return args;
  }

  // The probe outside the launcher, as the test's user.
  int unconfined(const Attempt& a, const testing::DesktopSession* desktop = nullptr) {
    return in_child(as_user_, [&] {
      if (desktop != nullptr) desktop->enter();
      std::vector<std::string> args = {probe_};
      for (auto& s : probe_arguments(a)) args.push_back(s);
      return wait_exit(spawn_program(args));
    });
  }

  // The probe in the runner's place, launched as the application launches
  // the runner, by the test's user. `before` runs first in the same process
  // (the application's); `during`, when given, takes the place of the wait
  // for the probe's exit and its answer is the exit code (the probe is
  // killed with the teardown). A non-zero answer of `before` is the exit
  // code.
  int confined(const Attempt& a, const std::function<int()>& before = nullptr,
               const std::function<int(const SandboxedRunner&)>& during = nullptr) {
    return in_child(as_user_, [&] {
      if (before) {
        if (const int code = before(); code != 0) return code;
      }
      // A user's runtime directory is their own; the one the suite runs
      // under may lie in a folder only root can enter, which no mask reaches.
      if (as_user_) ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
      RunnerSpawnRequest request;
      request.runner_path = probe_;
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
      const auto folder = PrivateFolder::create((root_ / "tmp").string());
      if (!folder) return 89;
      request.masks = runner_launch_masks(root_ / "data", folder->path());
      request.tmpdir = (root_ / "tmp").string();
      request.private_folder = folder->path();
      request.display = desktop_->display();
      request.window_width = kViewport.width;
      request.window_height = kViewport.height;
      SecretBytes key;
      UniqueFd read_end;
      if (browser_link::create_key_pipe(key, read_end) != BrowserErrorCode::kOk) return 91;
      SandboxedRunner runner;
      const auto code = spawn_sandboxed_runner(launcher_, request, std::move(read_end), runner);
      if (code != BrowserErrorCode::kOk) return 92;
      if (during) {
        const int code = during(runner);
        kill_and_reap_runner(runner);
        return code;
      }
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
    const pid_t pid = spawn_program({key_target_, mode, marker.string()});
    if (!wait_for([&] { return fs::exists(marker.string() + ".ready"); })) return -1;
    return pid;
  }

  // The probe in the nested display server's place, started as the
  // application starts that server for a browser session on `desktop`; with
  // `later`, told once the start has completed, and its result waited for
  // that long.
  int in_nested_server_place(const Attempt& a, const testing::DesktopSession& desktop) {
    const pid_t child = start_in_nested_server_place(a, desktop);
    return child < 0 ? -1 : wait_exit(child);
  }
  pid_t start_in_nested_server_place(const Attempt& a, const testing::DesktopSession& desktop,
                                     std::chrono::seconds later = std::chrono::seconds(0)) {
    return start_child(as_user_, [&] {
      if (as_user_) ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
      desktop.enter();
      NestedDisplayRequest request;
      request.user_display = desktop.display();
      const auto socket = local_display_socket(desktop.display());
      if (!socket) return 90;
      request.user_socket = *socket;
      request.tmpdir = (root_ / "tmp").string();
      const auto folder = PrivateFolder::create((root_ / "tmp").string());
      if (!folder) return 89;
      request.private_folder = folder->path();
      request.masks = runner_launch_masks(root_ / "data", folder->path());
      request.server = probe_;
      request.extra_arguments = probe_arguments(a);
      NestedDisplay display;
      if (start_nested_display(launcher_, request, display) != BrowserErrorCode::kOk) return 92;
      const std::string result = display.directory.path + "/result";
      if (later.count() > 0) {
        std::ofstream(display.directory.path + "/go").flush();
        const auto deadline = std::chrono::steady_clock::now() + later;
        while (!fs::exists(result) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      int code = 93;
      std::ifstream(result) >> code;
      stop_nested_display(display);
      return code;
    });
  }

  // The launcher, the probe and the key target from copies every run can
  // execute, the test user's and the nested server's included.
  const testing_support::ProgramCopy launcher_copy_{ZARIM_SANDBOX_LAUNCHER_PATH};
  const testing_support::ProgramCopy probe_copy_{kProbe};
  const testing_support::ProgramCopy key_target_copy_{kKeyTarget};
  const std::string& probe_ = probe_copy_.path();
  const std::string& key_target_ = key_target_copy_.path();
  bool as_user_ = false;
  std::vector<fs::path> homes_;
  SandboxLauncher launcher_ = SandboxLauncher::for_testing(launcher_copy_.path(), ::getuid());
  std::unique_ptr<testing::DesktopSession> desktop_;
  fs::path root_;
  UniqueFd tmux_, abstract_, service_;
  fs::path service_path_;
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
      {"connect", service_path_.string(), ""},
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
  for (const char* family : {"netlink", "vsock", "unix-dgram", "unix-seqpacket"}) {
    refused.push_back({"socket", family, ""});
  }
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

using testing::proc_text;

// Processes not yet ended whose command line names `token`.
std::vector<pid_t> live_processes_naming(const std::string& token) {
  std::vector<pid_t> found;
  for (const pid_t pid : testing::process_ids()) {
    const std::string folder = "/proc/" + std::to_string(pid);
    if (proc_text(folder + "/cmdline").find(token) == std::string::npos) continue;
    const std::string line = proc_text(folder + "/stat");
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    if (line[close + 2] != 'Z' && line[close + 2] != 'X') found.push_back(pid);
  }
  return found;
}

// The live members of process group `group`.
bool group_has_live_members(pid_t group) {
  for (const pid_t pid : testing::process_ids()) {
    const std::string line = proc_text("/proc/" + std::to_string(pid) + "/stat");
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
int unconfined_then_group_killed(bool as_user, const std::string& probe_program,
                                 const std::vector<std::string>& probe_arguments) {
  return in_child(as_user, [&] {
    const pid_t probe = ::fork();
    if (probe == 0) {
      ::setpgid(0, 0);
      std::vector<std::string> args = {probe_program};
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
    EXPECT_EQ(unconfined_then_group_killed(as_user_, probe_, arguments), 0) << "made outside the launcher";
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
  const fs::path home = fake_home(*desktop_);
  ASSERT_FALSE(home.empty());
  const std::vector<DisplayAttempt> attempts = {
      // Even with the user's cookie, which a runner may find in the user's
      // files, no display is in reach.
      {{"displays", (home / ".Xauthority").string(), ""}, "", Verdict::kExit},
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

// The nested display server taken over: from its place (its launch, its
// namespaces, its user) the user's cookie file cannot be read and no
// connection to the user's display is trusted, however it is made, on a
// display with access control, on one that admits the user's processes by
// host, and on one without access control. Outside, the same attempts are
// trusted wherever the display lets them be.
TEST_P(RunnerEscape, TheNestedServerHoldsNoTrustedConnection) {
  using testing::XAccess;
  struct Mode {
    std::string name;
    XAccess access;
  };
  for (const Mode& mode : {Mode{"cookie", XAccess::kCookie}, Mode{"cookie or local user", XAccess::kCookieOrLocalUser},
                           Mode{"no access control", XAccess::kNone}}) {
    SCOPED_TRACE(mode.name);
    auto desktop = testing::DesktopSession::start(800, 600, mode.access, as_user_ ? kTestUser : 0);
    ASSERT_NE(desktop, nullptr);
    if (as_user_) {
      ASSERT_TRUE(desktop->share_authority(kTestUser));
    }
    const fs::path home = fake_home(*desktop);
    ASSERT_FALSE(home.empty());
    const std::string cookie_file = (home / ".Xauthority").string();
    // Without the cookie only a display that admits the user (or anyone).
    const bool open_without_cookie = mode.access != XAccess::kCookie;
    struct Row {
      Attempt attempt;
      bool works_outside;
    };
    const std::vector<Row> rows = {
        {{"read", cookie_file, ""}, true},
        {{"trusted", "file", "", cookie_file}, true},
        // The user's own cookie, had the server got it some other way.
        {{"trusted", "hex", "", cookie_hex(desktop->authority())}, true},
        {{"trusted", "none", ""}, open_without_cookie},
        {{"trusted", "forged", ""}, open_without_cookie},
        // The server's own cookie (the runner's, for the server's display):
        // only there, as its /tmp/authority.
        {{"trusted", "file", "", "/tmp/authority"}, false},
    };
    for (const Row& row : rows) {
      const Attempt& a = row.attempt;
      SCOPED_TRACE(a.name + " " + a.target + " " + a.extra);
      if (a.extra != "/tmp/authority") {
        EXPECT_EQ(unconfined(a, desktop.get()), row.works_outside ? 0 : 1) << "outside";
      }
      EXPECT_EQ(in_nested_server_place(a, *desktop), 1) << "in the nested server's place";
    }
  }
}

// An authorization left unused for minutes (the nested server between two
// connections, or gone) still makes every connection through the relay an
// untrusted one: on a display that admits the user's processes by host and
// on one without access control, either of which takes a connection with a
// cookie it has forgotten as a trusted one. The server's own default would
// forget it after 60 s. Both displays are tried at once: this case waits
// that long.
TEST_P(RunnerEscape, ARelayedConnectionStaysUntrustedAfterMinutesUnused) {
  using testing::XAccess;
  constexpr auto kUnused = std::chrono::seconds(65);
  std::vector<std::unique_ptr<testing::DesktopSession>> desktops;
  std::vector<pid_t> places;
  for (const XAccess access : {XAccess::kCookieOrLocalUser, XAccess::kNone}) {
    desktops.push_back(testing::DesktopSession::start(800, 600, access, as_user_ ? kTestUser : 0));
    ASSERT_NE(desktops.back(), nullptr);
    if (as_user_) {
      ASSERT_TRUE(desktops.back()->share_authority(kTestUser));
    }
    places.push_back(start_in_nested_server_place({"trusted-later", std::to_string(kUnused.count()), ""},
                                                  *desktops.back(), kUnused + std::chrono::seconds(120)));
    ASSERT_GT(places.back(), 0);
  }
  EXPECT_EQ(wait_exit(places[0]), 1) << "by host: untrusted (0 trusted, 2 refused, 9x the start failed)";
  EXPECT_EQ(wait_exit(places[1]), 1) << "without access control: untrusted";
}

using XConnection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

XConnection connect_display(const std::string& display) {
  return XConnection(xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
}

// The geometry on the user's display of the window whose WM_CLASS instance
// is `instance`, a nested server's.
std::optional<WindowRect> window_geometry(xcb_connection_t* connection, const std::string& instance) {
  const auto window = find_window_by_instance(connection, instance);
  if (!window) return std::nullopt;
  auto* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, *window), nullptr);
  if (reply == nullptr) return std::nullopt;
  const WindowRect rect{reply->x, reply->y, reply->width, reply->height};
  std::free(reply);
  return rect;
}

// A connection to the runner's nested server, as the runner makes it: its
// socket, and the cookie of the runner's authority file.
XConnection connect_nested(const SandboxedRunner& runner) {
  if (!runner.nested_display) return XConnection(nullptr, &xcb_disconnect);
  return testing::connect_with_cookie(runner.nested_display->socket,
                                      runner.nested_display->directory.path + "/" + std::string(kRunnerAuthorityName));
}

// The probe's verdict in its root's ZARIM_PROBE_VERDICT, once it is there.
std::optional<int> probe_verdict(xcb_connection_t* nested) {
  auto* atom = xcb_intern_atom_reply(nested, xcb_intern_atom(nested, 0, 19, "ZARIM_PROBE_VERDICT"), nullptr);
  if (atom == nullptr) return std::nullopt;
  auto* reply = xcb_get_property_reply(
      nested,
      xcb_get_property(nested, 0, xcb_setup_roots_iterator(xcb_get_setup(nested)).data->root, atom->atom,
                       XCB_ATOM_STRING, 0, 1),
      nullptr);
  std::free(atom);
  std::optional<int> verdict;
  if (reply != nullptr && xcb_get_property_value_length(reply) == 1) {
    verdict = *static_cast<const char*>(xcb_get_property_value(reply)) - '0';
  }
  std::free(reply);
  return verdict;
}

// A nested server as the runner's was before, unconfined and with its full
// extension set, showing a screen of the viewport's size on the user's
// display; its display number once it accepts connections.
pid_t start_plain_nested_server(const std::string& name, std::string& number) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ready[1], 3);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string screen = std::to_string(kViewport.width) + "x" + std::to_string(kViewport.height);
    const char* argv[] = {kNestedDisplayServer, "-displayfd", "3", "-nolisten", "tcp", "-name", name.c_str(),
                          "-screen", screen.c_str(), nullptr};
    ::execve(argv[0], const_cast<char**>(argv), environ);
    ::_exit(127);
  }
  ::close(ready[1]);
  number.clear();
  pollfd waiting{ready[0], POLLIN, 0};
  char c = 0;
  while (::poll(&waiting, 1, 20000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(ready[0]);
  return pid;
}

// From the runner's place, a RandR change of its screen resizes the nested
// server's window on the user's display, the whole screen and beyond: shown
// with a nested server as it was, refused in the runner's own, whose window
// keeps the viewport's size and its place beside the application's window.
TEST_P(RunnerEscape, TheNestedWindowKeepsTheSessionSizeAndPlace) {
  const Attempt resize{"randr", "report", ""};
  const int outside = in_child(as_user_, [&] {
    std::string number;
    const pid_t server = start_plain_nested_server("zarim-escape-plain-nested", number);
    if (server <= 0 || number.empty()) return 90;
    XConnection user = connect_display(desktop_->display());
    const auto before = window_geometry(user.get(), "zarim-escape-plain-nested");
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    const int code = wait_exit(spawn_program({probe_, "--attempt", "randr"}));
    const bool grown = wait_for([&] {
      const auto now = window_geometry(user.get(), "zarim-escape-plain-nested");
      return now && now->width > kViewport.width && now->height > kViewport.height;
    });
    // Ended as a server is asked to end: one killed leaves its socket in
    // /tmp/.X11-unix.
    ::kill(server, SIGTERM);
    wait_exit(server);
    if (!before || before->width != kViewport.width || code != 0) return 91;
    return grown ? 0 : 1;
  });
  EXPECT_EQ(outside, 0) << "the window on the user's display grows outside";

  // The application's window, as its shell would show it: at the left of
  // the screen, named by the process that starts the session.
  // Made in the process that starts the session, and kept until it ends.
  XConnection app(nullptr, &xcb_disconnect);
  const WindowRect app_window{0, 0, 150, 600};
  const int inside = confined(
      resize,
      [&] {
        app = connect_display(desktop_->display());
        const xcb_window_t window = xcb_generate_id(app.get());
        xcb_create_window(app.get(), XCB_COPY_FROM_PARENT, window,
                          xcb_setup_roots_iterator(xcb_get_setup(app.get())).data->root, 0, 0, app_window.width,
                          app_window.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        auto* atom = xcb_intern_atom_reply(app.get(), xcb_intern_atom(app.get(), 0, 11, "_NET_WM_PID"), nullptr);
        if (atom == nullptr) return 93;
        const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        xcb_change_property(app.get(), XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        std::free(atom);
        xcb_map_window(app.get(), window);
        std::free(xcb_get_input_focus_reply(app.get(), xcb_get_input_focus(app.get()), nullptr));
        return 0;
      },
      [&](const SandboxedRunner& runner) {
        if (!runner.nested_display) return 94;
        // The probe reports through its own display once it has tried.
        XConnection nested = connect_nested(runner);
        if (!nested || xcb_connection_has_error(nested.get()) != 0) return 96;
        std::optional<int> verdict;
        if (!wait_for([&] { return (verdict = probe_verdict(nested.get())).has_value(); })) return 97;
        if (*verdict != 1) return *verdict;
        const std::string folder = runner.nested_display->directory.path;
        XConnection user = connect_display(desktop_->display());
        const auto now = window_geometry(user.get(), folder.substr(folder.rfind('/') + 1));
        // Beside the application's window, at the viewport's size.
        const WindowRect expected{app_window.width, 0, kViewport.width, kViewport.height};
        if (now && *now == expected && overlap_area(*now, app_window) == 0) return 1;
        std::fprintf(stderr, "the nested window is at %s\n",
                     now ? (std::to_string(now->width) + "x" + std::to_string(now->height) + "+" +
                            std::to_string(now->x) + "+" + std::to_string(now->y)).c_str()
                         : "nowhere");
        return 95;
      });
  EXPECT_EQ(inside, 1) << "refused in the runner's place, the window unchanged beside the application's";
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAUser, RunnerEscape, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "User" : "Root"; });

}  // namespace
}  // namespace zarim
