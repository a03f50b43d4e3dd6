// zarim-browser-runner as a real program: its command line, gates and
// reports, and a session driven by a fake parent on the application's side
// of the link, with the runner under the launcher.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/src/browser/packaged_runner_digest.h"
#include "desktop/src/browser/runner_sandbox.h"
#include "desktop/src/browser/runner_spawn.h"
#include "desktop/src/lib/encoding.h"
#include "native/browser_link/frame_io.h"
#include "native/browser_link/pipe_setup.h"
#include "native/zarim-browser-runner/src/webview/testing/test_origin.h"
#include "platform/gtk_shell/testing/desktop_session.h"
#include "platform/origin_listener/testing/test_process_group.h"
#include "platform/sandbox/sandbox_profile.h"

namespace zarim::browser_runner {
namespace {

namespace fs = std::filesystem;
using namespace browser_link;

struct RunResult {
  int status = -1;
  std::string output;
};

int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status); }

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Runs `program` directly with `arguments` and `environment`.
RunResult run(const std::string& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment = {}) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  RunResult result;
  if (rc == 0) {
    result.output = read_all(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = exit_status_of(status);
  }
  ::close(out[0]);
  return result;
}

const std::string kRunner = ZARIM_BROWSER_RUNNER_PATH;
const std::string kModeMismatch = "{\"error_code\":\"BROWSER_RELEASE_GATE_CLOSED\",\"schema_version\":1}\n";

std::string exit_report(const char* code) {
  return std::string("{\"error_code\":\"") + code + "\",\"release_capability_advertised\":false,\"schema_version\":1}\n";
}

class RunnerProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = zarim::testing::DesktopSession::start().release();
    ASSERT_NE(session_, nullptr);
  }

  void SetUp() override {
    char pattern[] = "/tmp/zarim-runner-program-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A copy of the runner in a directory of its own (no launcher beside it),
  // with or without its signature.
  std::string copy_runner(bool with_signature) {
    const fs::path dir = root_ / (with_signature ? "signed" : "unsigned");
    fs::create_directories(dir);
    fs::copy_file(kRunner, dir / "zarim-browser-runner");
    if (with_signature) fs::copy_file(kRunner + ".sig", dir / "zarim-browser-runner.sig");
    return (dir / "zarim-browser-runner").string();
  }

  // The runner under the launcher as the application starts it, but with its
  // output on a pipe: the sandbox directory, profile, masks, environment and
  // (when given) the key pipe at descriptor 3.
  struct Confined {
    pid_t pid = -1;
    UniqueFd output;
    SandboxDirectory directory;
  };
  bool launch_confined(const std::vector<std::string>& arguments, int key_fd, Confined& out) {
    if (create_sandbox_directory(root_.string(), out.directory) != BrowserErrorCode::kOk) return false;
    const auto profile = runner_sandbox_profile(out.directory.path);
    if (!profile.ok()) return false;
    SandboxedCommand command;
    command.profile = profile.value();
    command.masks = runner_launch_masks(std::nullopt);
    command.in_place = true;
    command.program = kRunner;
    command.arguments = arguments;
    // As the application's launch does: the display's socket and the socket
    // directory reachable, and the origin broker for the origin group.
    // The runner's own directory, as the application's launch keeps it
    // reachable when a mask (/tmp) covers the build tree.
    const std::string runner_directory = fs::path(kRunner).parent_path().string();
    command.exposed.push_back({runner_directory, runner_directory});
    const auto shown = runner_display_for(session_->display());
    if (shown) command.exposed.push_back({shown->socket, shown->shown_at});
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
      if (arguments[i] == "--socket") {
        const std::string directory = fs::path(arguments[i + 1]).parent_path().string();
        command.exposed.push_back({directory, directory});
      }
      if (arguments[i] == "--origin-pgid") command.origin_broker_group = std::stoi(arguments[i + 1]);
    }
    // The key pipe is the one descriptor the runner is given on purpose.
    if (key_fd >= 0) command.kept_fds = {kRunnerKeyFd};
    const auto launcher = SandboxLauncher::for_testing(ZARIM_SANDBOX_LAUNCHER_PATH, ::getuid());
    const auto items = launcher.argv(command, 4);
    std::vector<char*> argv;
    for (const auto& item : items) argv.push_back(const_cast<char*>(item.c_str()));
    argv.push_back(nullptr);
    // The display's cookie, in the sandbox directory the runner may read.
    const std::string authority = out.directory.path + "/Xauthority";
    std::error_code copied;
    fs::copy_file(session_->authority(), authority, copied);
    if (copied) return false;
    const auto environment =
        runner_environment(out.directory.path, shown ? shown->display : session_->display(), authority);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int output[2], status[2];
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) return false;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output_file_.empty()) {
      posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (key_fd >= 0) posix_spawn_file_actions_adddup2(&actions, key_fd, 3);
    posix_spawn_file_actions_adddup2(&actions, status[1], 4);
    posix_spawn_file_actions_addclosefrom_np(&actions, 5);
    posix_spawn_file_actions_addchdir_np(&actions, out.directory.path.c_str());
    const int rc = posix_spawn(&out.pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    ::close(status[1]);
    out.output.reset(output[0]);
    UniqueFd report(status[0]);
    return rc == 0 && !read_launch_report(report.get());
  }

  // Output and exit status of a confined runner that ends by itself.
  static RunResult finish(Confined& confined) {
    RunResult result;
    result.output = read_all(confined.output.get());
    int status = 0;
    ::waitpid(confined.pid, &status, 0);
    result.status = exit_status_of(status);
    return result;
  }

  // The application's side up to the hello: listener, key pipe, the 17
  // arguments, the launch, the accepted connection and the hello read.
  struct FakeParent {
    RunnerListener listener;
    Confined runner;
    UniqueFd socket;
    RunnerPipeSession session;
    RunnerHello hello;
  };
  void start_fake_parent(FakeParent& parent) {
    ASSERT_EQ(create_runner_listener(parent.listener), BrowserErrorCode::kOk);
    SecretBytes key;
    UniqueFd key_read;
    ASSERT_EQ(create_key_pipe(key, key_read), BrowserErrorCode::kOk);
    RunNonce nonce{};
    nonce[0] = 3;
    Bytes32 digest{};
    digest[5] = 8;
    const std::string session_id = "browser-session-" + std::string(32, 'c');
    std::vector<std::string> arguments;
    ASSERT_EQ(build_runner_arguments(parent.listener.socket_path(), 3, ::getpid(),
                                     origin_pgid_ > 0 ? origin_pgid_ : zarim::testing::test_process_group(), session_id, nonce, 4,
                                     digest, arguments),
              BrowserErrorCode::kOk);
    ASSERT_TRUE(launch_confined(arguments, key_read.get(), parent.runner));
    key_read.reset();
    ASSERT_EQ(accept_runner_connection(parent.listener.fd(), parent.runner.pid, parent.socket), BrowserErrorCode::kOk);
    ASSERT_EQ(new_pipe_session(key, nonce, 4, digest, session_id, parent.session), BrowserErrorCode::kOk);
    Message message;
    ASSERT_EQ(read_runner_message(parent.session, parent.socket.get(), &system_wall_clock_ms, message),
              BrowserErrorCode::kOk);
    ASSERT_TRUE(std::holds_alternative<RunnerHello>(message));
    parent.hello = std::get<RunnerHello>(message);
  }

  static inline zarim::testing::DesktopSession* session_ = nullptr;
  fs::path root_;
  std::string output_file_;  // the confined runner's output; a pipe when empty
  pid_t origin_pgid_ = 0;     // the test's own process group when 0
};

TEST_F(RunnerProgram, ACommandLineOfNeitherModeGetsTheShortReport) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--probe", "x"}, {"--bogus"}, {"x", "--serve"},
                                                                    {"\xff"}}) {
    const auto result = run(kRunner, arguments);
    EXPECT_EQ(result.status, 78);
    EXPECT_EQ(result.output, kModeMismatch);
  }
}

TEST_F(RunnerProgram, ProbeReportsItsGates) {
  struct stat launcher {};
  ASSERT_EQ(::lstat((fs::path(kRunner).parent_path() / "zarim-sandbox-exec").c_str(), &launcher), 0);
  const bool launcher_ok = launcher.st_uid == 0 && (launcher.st_mode & 022) == 0;
  const auto in_place = run(kRunner, {"--probe"});
  EXPECT_EQ(in_place.status, 0);
  EXPECT_TRUE(in_place.output.starts_with("{\"schema_version\":1,\"executable_role\":\"browser_runner\""));
  EXPECT_NE(in_place.output.find("\"signed_publisher_verified\":true"), std::string::npos);
  EXPECT_NE(in_place.output.find(launcher_ok ? "\"executable_gate_count\":12}\n" : "\"executable_gate_count\":0}\n"),
            std::string::npos);

  // Without the launcher beside it: every gate member false, the runtime not.
  const auto moved = run(copy_runner(true), {"--probe"});
  EXPECT_EQ(moved.status, 0);
  EXPECT_NE(moved.output.find("\"capability_advertised\":false,\"accepts_sessions\":false"), std::string::npos);
  EXPECT_NE(moved.output.find("\"status_code\":\"BROWSER_RELEASE_GATE_CLOSED\""), std::string::npos);
  EXPECT_NE(moved.output.find("\"signed_publisher_verified\":true,\"sandbox_capability_ready\":false,"
                              "\"browser_runtime_available\":true"),
            std::string::npos);
  EXPECT_NE(moved.output.find("\"process_supervision_ready\":false,\"webview_host_ready\":false,"
                              "\"network_escape_matrix_ready\":false,\"image_accounting_ready\":false,"
                              "\"platform_acceptance_ready\":false,\"clean_windows_acceptance_ready\":false,"
                              "\"clean_macos_acceptance_ready\":false,\"executable_gate_count\":0}\n"),
            std::string::npos);
}

TEST_F(RunnerProgram, ServeOutsideTheLauncherIsRefused) {
  const std::string home = (root_ / "zarim-browser-sandbox-0123456789abcdef0123456789abcdef").string();
  fs::create_directories(home);
  const std::vector<std::string> supervised = {"ZARIM_BROWSER_SUPERVISED=1", "ZARIM_BROWSER_SANDBOXED=1",
                                               "HOME=" + home};
  EXPECT_EQ(run(kRunner, {"--serve"}).output, exit_report("BROWSER_AUTHENTICATION_FAILED"));
  // Every variable right and the proof writable: "/tmp" is writable too.
  const auto unconfined = run(kRunner, {"--serve"}, supervised);
  EXPECT_EQ(unconfined.status, 78);
  EXPECT_EQ(unconfined.output, exit_report("BROWSER_AUTHENTICATION_FAILED"));
  // Unsigned: refused before the environment is looked at.
  const auto unsigned_run = run(copy_runner(false), {"--serve"}, supervised);
  EXPECT_EQ(unsigned_run.status, 78);
  EXPECT_EQ(unsigned_run.output, exit_report("BROWSER_RELEASE_GATE_CLOSED"));
}

TEST_F(RunnerProgram, UnderTheLauncherBadArgumentsAreRefused) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--serve"}, {"--serve", "\xff"}}) {
    Confined runner;
    ASSERT_TRUE(launch_confined(arguments, -1, runner));
    const auto result = finish(runner);
    EXPECT_EQ(result.status, 78);
    EXPECT_EQ(result.output, exit_report("BROWSER_REQUEST_INVALID"));
  }
}

TEST_F(RunnerProgram, AStatusFirstEndsTheSessionUnanswered) {
  FakeParent parent;
  start_fake_parent(parent);
  EXPECT_EQ(parent.hello.process_id, static_cast<std::uint32_t>(parent.runner.pid));
  EXPECT_EQ(parent.hello.parent_process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(parent.hello.image_sha256)), packaged_runner_sha256_hex());

  BrowserCommandEnvelope status;
  status.operation_id = "operation-0000000001";
  status.session_id = parent.session.session_id;
  status.workspace_generation = 4;
  status.sequence = 1;
  status.command = StatusCommand{};
  const auto now = system_wall_clock_ms();
  ASSERT_EQ(write_runner_frame(parent.session, parent.socket.get(), Message(status), now, now + 55000),
            BrowserErrorCode::kOk);
  Message message;
  EXPECT_EQ(read_runner_message(parent.session, parent.socket.get(), &system_wall_clock_ms, message),
            BrowserErrorCode::kHostIoFailed)
      << "nothing was written";
  const auto result = finish(parent.runner);
  EXPECT_EQ(result.status, 78);
  EXPECT_EQ(result.output, exit_report("BROWSER_INVALID_TRANSITION"));
  remove_sandbox_directory(parent.runner.directory);
}

TEST_F(RunnerProgram, ALostParentEndsTheRunner) {
  // The fake parent is a process of its own; once it is killed, its runner
  // becomes ours to reap.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  output_file_ = (root_ / "runner-output").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parent_pid = ::fork();
  if (parent_pid == 0) {
    ::close(ready[0]);
    FakeParent parent;
    start_fake_parent(parent);
    if (::testing::Test::HasFailure()) ::_exit(1);
    const pid_t runner = parent.runner.pid;
    if (::write(ready[1], &runner, sizeof runner) != sizeof runner) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pid_t runner = -1;
  ASSERT_EQ(::read(ready[0], &runner, sizeof runner), static_cast<ssize_t>(sizeof runner));
  ::close(ready[0]);

  const auto killed = std::chrono::steady_clock::now();
  ::kill(parent_pid, SIGKILL);
  ::waitpid(parent_pid, nullptr, 0);
  // The killed parent left its socket directory behind.
  const std::string listener_prefix = "zarim-browser-ipc-" + std::to_string(parent_pid) + "-";
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with(listener_prefix)) fs::remove_all(entry.path());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_EQ(exit_status_of(status), 78);
  EXPECT_LT(took, std::chrono::seconds(20)) << "a bound on a hang, not a timing";
  std::ifstream in(output_file_);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line + "\n", exit_report("BROWSER_AUTHENTICATION_FAILED"));
}

// The processes of a process group, by name, from /proc.
std::vector<std::string> group_members(pid_t group) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0, process_group = 0;
    if (rest >> state >> parent >> process_group && process_group == group && state != "Z") {
      names.push_back(stat.substr(open + 1, close - open - 1));
    }
  }
  return names;
}

TEST_F(RunnerProgram, AStartedPageIsSnapshottedAndAStopEndsEveryProcess) {
  auto origin = testing::TestOrigin::start(root_.string());
  ASSERT_NE(origin, nullptr);
  origin_pgid_ = origin->process_group();
  FakeParent parent;
  start_fake_parent(parent);

  const auto send = [&](std::uint64_t sequence, BrowserCommand command) {
    BrowserCommandEnvelope envelope;
    envelope.operation_id = "operation-000000000" + std::to_string(sequence);
    envelope.session_id = parent.session.session_id;
    envelope.workspace_generation = 4;
    envelope.sequence = sequence;
    envelope.command = std::move(command);
    const auto now = system_wall_clock_ms();
    ASSERT_EQ(write_runner_frame(parent.session, parent.socket.get(), Message(envelope), now, now + 55000),
              BrowserErrorCode::kOk);
  };
  const auto receive = [&]() -> std::optional<BrowserResponseEnvelope> {
    Message message;
    if (read_runner_message(parent.session, parent.socket.get(), &system_wall_clock_ms, message) !=
            BrowserErrorCode::kOk ||
        !std::holds_alternative<BrowserResponseEnvelope>(message)) {
      return std::nullopt;
    }
    return std::get<BrowserResponseEnvelope>(message);
  };

  StartCommand start;
  start.origin = {origin->origin(), origin->port()};
  start.managed_run_id = "managed-run-0001";
  start.viewport_width = 800;
  start.viewport_height = 600;
  send(1, start);
  const auto started = receive();
  if (!started) {
    const auto ended = finish(parent.runner);
    FAIL() << "no response; the runner ended with " << ended.status << ": " << ended.output;
  }
  EXPECT_EQ(started->state, BrowserResponseState::kCompleted) << started->error_code.value_or("");
  EXPECT_TRUE(started->result && std::holds_alternative<StartedResult>(*started->result));
  const auto paths = origin->requested_paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/"), paths.end());
  // WebKit's helper processes run in the runner's process group.
  const auto members = group_members(parent.runner.pid);
  EXPECT_GT(members.size(), 1U);

  // The page answers through the page script.
  send(2, SnapshotCommand{});
  const auto snapshot = receive();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->state, BrowserResponseState::kCompleted) << snapshot->error_code.value_or("");
  ASSERT_TRUE(snapshot->result && std::holds_alternative<SnapshotResult>(*snapshot->result));
  EXPECT_EQ(std::get<SnapshotResult>(*snapshot->result).snapshot.title, "origin page");

  send(3, StopCommand{});
  const auto stopped = receive();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->state, BrowserResponseState::kStopped);
  const auto result = finish(parent.runner);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
  // None of them outlives the runner.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!group_members(parent.runner.pid).empty() && std::chrono::steady_clock::now() < end) {
    ::usleep(50000);
  }
  EXPECT_TRUE(group_members(parent.runner.pid).empty());
  remove_sandbox_directory(parent.runner.directory);
}

}  // namespace
}  // namespace zarim::browser_runner
