#include "desktop/src/browser/runner_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "desktop/src/lib/encoding.h"
#include "native/browser_link/pipe_setup.h"
#include "platform/sandbox/sandbox_profile.h"

namespace zarim {
namespace {

using browser_link::BrowserErrorCode;
namespace fs = std::filesystem;

struct Report {
  std::map<std::string, std::string> values;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};

// Gives each test its own tree: tmp_ is where runner directories are made, outside_ must stay
// untouched by the runner, and masked_ holds a file the runner must not be able to read.
class RunnerSpawn : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zarim-runner-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Resolved once here because tests compare these paths as text with what the runner reports; a
    // symbolic link in the path would make equal places look different.
    root_ = fs::canonical(pattern);
    tmp_ = root_ / "tmp";
    outside_ = root_ / "outside";
    masked_ = root_ / "masked";
    for (const auto& d : {tmp_, outside_, masked_}) fs::create_directories(d);
    // This file shows later whether clean-up followed a link out of the sandbox and deleted there.
    std::ofstream(outside_ / "keep") << "kept";
    std::ofstream(masked_ / "secret") << "hidden";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The launcher is accepted for the user running the test; naming another owner is how a test
  // gets a refusal.
  SandboxLauncher launcher(uid_t owner = ::getuid()) {
    return SandboxLauncher::for_testing(ZARIM_SANDBOX_LAUNCHER_PATH, owner);
  }

  // Builds a valid request that tests then alter. The origin group goes both into the argument
  // list and into its own field, and the two must agree.
  RunnerSpawnRequest request(std::vector<std::string> extra = {}, pid_t origin_pgid = 77) {
    RunnerSpawnRequest r;
    r.runner_path = ZARIM_RUNNER_STAND_IN_PATH;
    browser_link::RunNonce nonce{};
    nonce[0] = 1;
    browser_link::Bytes32 digest{};
    digest[31] = 9;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function has
    // to return one.
    EXPECT_EQ(build_runner_arguments("/tmp/zarim-browser-ipc-1-00/runner.sock", kRunnerKeyFd, ::getpid(), origin_pgid,
                                     "browser-session-" + std::string(32, 'a'), nonce, 5, digest, r.arguments),
              BrowserErrorCode::kOk);
    r.arguments.insert(r.arguments.end(), {"--probe-outside", outside_.string(), "--probe-masked",
                                           (masked_ / "secret").string()});
    // Extra arguments come last, after the two standing probes, so a test can add switches without
    // disturbing the others.
    r.arguments.insert(r.arguments.end(), extra.begin(), extra.end());
    r.origin_process_group = origin_pgid;
    r.masks = {masked_.string()};
    r.tmpdir = tmp_.string();
    return r;
  }

  // Launches with a fresh key; `key_hex` receives the key sent.
  BrowserErrorCode launch(const SandboxLauncher& l, const RunnerSpawnRequest& r, SandboxedRunner& out,
                          std::string* key_hex = nullptr) {
    SecretBytes key;
    UniqueFd read_end;
    EXPECT_EQ(browser_link::create_key_pipe(key, read_end), BrowserErrorCode::kOk);
    // Taken down before the launch, so that a test can compare it with the key the runner says it
    // read from the pipe.
    if (key_hex) *key_hex = hex_encode(std::span<const std::uint8_t>(key.data(), key.size()));
    return spawn_sandboxed_runner(l, r, std::move(read_end), out);
  }

  // The stand-in's report; the wait is a bound on a failure, not a timing.
  static std::optional<Report> wait_for_report(const SandboxedRunner& runner) {
    const fs::path path = fs::path(runner.directory.path) / "report";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The file is read once, as soon as it exists, so the report must appear under this name only
    // when it is whole.
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Report report;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      // Splits at the first '=' only: "env=HOME=/x" gives the name "env" and the value "HOME=/x".
      // Without any '=', npos + 1 wraps to 0 and the whole line becomes both name and value.
      const auto eq = line.find('=');
      const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
      if (name == "arg") {
        report.arguments.push_back(value);
      } else if (name == "env") {
        report.environment.push_back(value);
      } else {
        report.values[name] = value;
      }
    }
    return report;
  }

  // Gone, or a zombie waiting for a reaper that is not ours.
  static bool ended(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      // No readable entry in /proc means that the process is gone altogether.
      if (!stat || !std::getline(stat, text)) return true;
      // The command name stands in parentheses and may itself hold spaces or ')', so the state is
      // found from the last one: in "12 (a) b) Z 1" the character two places after it is 'Z'.
      const auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Lists what is left in the temporary root; an empty list shows that each launch's own directory
  // was removed.
  std::vector<std::string> sandbox_entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path root_, tmp_, outside_, masked_;
};

// Follows one runner through its whole life: the report is checked and the state asked for while
// it runs, then its group is killed and the traces it could leave are looked for.
TEST_F(RunnerSpawn, StartsConfinedWithTheKeyAndStopsAsAGroup) {
  const auto l = launcher();
  const auto r = request();
  SandboxedRunner runner;
  std::string key_hex;
  ASSERT_EQ(launch(l, r, runner, &key_hex), BrowserErrorCode::kOk);
  ASSERT_GT(runner.pid, 0);
  EXPECT_EQ(fs::path(runner.directory.path).parent_path(), tmp_);
  const auto report = wait_for_report(runner);
  ASSERT_TRUE(report);
  const auto& v = report->values;
  EXPECT_EQ(v.at("pid"), std::to_string(runner.pid));
  // The runner leads its own group, which lets one signal to that group reach its children too.
  EXPECT_EQ(v.at("pgid"), std::to_string(runner.pid));
  // The list is exact, so a descriptor of the test process that leaked into the runner would show
  // up here.
  EXPECT_EQ(v.at("fds"), "0,1,2,3,5");  // the key pipe and the origin broker
  EXPECT_EQ(v.at("key"), key_hex);
  EXPECT_EQ(v.at("cwd"), runner.directory.path);
  EXPECT_EQ(report->arguments, r.arguments);
  auto expected_env = runner_environment(runner.directory.path, r.display, std::nullopt);
  auto env = report->environment;
  // Both sides are sorted because only the set of variables matters, not their order.
  std::sort(expected_env.begin(), expected_env.end());
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, expected_env);
  // A probe reports "0" when it went through. The write in the runner's own directory must
  // succeed, while the write outside and the masked read must fail; the check for the file
  // "written" confirms this without relying on the runner's word.
  EXPECT_NE(v.at("outside_write"), "0");
  EXPECT_NE(v.at("masked_read"), "0");
  EXPECT_EQ(v.at("home_write"), "0");
  EXPECT_FALSE(fs::exists(outside_ / "written"));

  RunnerExitState state;
  ASSERT_EQ(runner_exit_status(runner, state), BrowserErrorCode::kOk);
  EXPECT_EQ(state, RunnerExitState::kRunning);

  // A second process in the runner's group, there to show that the kill takes the group and not
  // just its leader.
  const pid_t member = std::stoi(v.at("member"));
  ASSERT_GT(member, 0);
  EXPECT_EQ(::getpgid(member), runner.pid);

  kill_and_reap_runner(runner);
  EXPECT_TRUE(ended(member));
  EXPECT_TRUE(runner.killed);
  EXPECT_TRUE(runner.reaped);
  // Cleared first so that ESRCH can only come from this call. Signal 0 still succeeds on a zombie,
  // so ESRCH means that the runner was reaped and not merely killed.
  errno = 0;
  EXPECT_EQ(::kill(runner.pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(runner.directory.path));
  // The link the runner planted led out of the sandbox; nothing there went.
  EXPECT_TRUE(fs::exists(outside_ / "keep"));
  // A second clean-up path finds the work done.
  kill_and_reap_runner(runner);
  // The process can no longer be waited for, so this answer has to come from what was recorded at
  // the reap.
  ASSERT_EQ(runner_exit_status(runner, state), BrowserErrorCode::kOk);
  EXPECT_EQ(state, RunnerExitState::kExited);
}

// Two launches overlap in one process, where a child could inherit the other launch's pipe. The
// exact descriptor list and the key comparison would each reveal that.
TEST_F(RunnerSpawn, ConcurrentLaunchesPassOnlyTheirOwnKey) {
  const auto l = launcher();
  const auto r = request();
  SandboxedRunner runners[2];
  std::string keys[2];
  BrowserErrorCode codes[2];
  // Each thread writes only its own array elements, so no lock is needed; they are read after the
  // join.
  std::thread second([&] { codes[1] = launch(l, r, runners[1], &keys[1]); });
  codes[0] = launch(l, r, runners[0], &keys[0]);
  // Joined before the first ASSERT: returning early with a joinable thread would end the whole
  // program.
  second.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(codes[i], BrowserErrorCode::kOk);
    const auto report = wait_for_report(runners[i]);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->values.at("fds"), "0,1,2,3,5");
    EXPECT_EQ(report->values.at("key"), keys[i]);
  }
  EXPECT_NE(runners[0].directory.path, runners[1].directory.path);
  for (auto& runner : runners) kill_and_reap_runner(runner);
  EXPECT_TRUE(sandbox_entries().empty());
}

TEST_F(RunnerSpawn, SeesARunnerThatExitedAndStillCleansUp) {
  SandboxedRunner runner;
  ASSERT_EQ(launch(launcher(), request({"--exit-now"}), runner), BrowserErrorCode::kOk);
  RunnerExitState state = RunnerExitState::kRunning;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls because the exit comes at a time of the runner's choosing. The deadline turns a runner
  // that never ends into a failed expectation instead of a hang.
  while (state == RunnerExitState::kRunning && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(runner_exit_status(runner, state), BrowserErrorCode::kOk);
    if (state == RunnerExitState::kRunning) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state, RunnerExitState::kExited);
  // How it ended is known; its reap is left to the group's kill, so that its
  // group id is not free before the kill names it.
  ASSERT_TRUE(runner.exit);
  EXPECT_FALSE(runner.exit->signalled);
  EXPECT_EQ(runner.exit->value, 7);
  EXPECT_FALSE(runner.reaped);
  kill_and_reap_runner(runner);
  EXPECT_TRUE(runner.reaped);
  EXPECT_TRUE(sandbox_entries().empty());
}

// A child that writes more to its standard error than anyone reads is never
// held up by it: its writes fail once the pipe is full; the tail keeps the
// last lines drained, without their control characters.
TEST(ErrorTailTest, KeepsTheLastLinesAndNeverBlocksTheWriter) {
  // The test plays both parts: it writes as the child would and reads through the tail.
  UniqueFd write_end;
  auto tail = ErrorTail::open(write_end);
  ASSERT_TRUE(tail && write_end);
  const std::string line(100, 'x');
  std::size_t written = 0;
  bool refused = false;
  // The bound keeps a wrong result finite: 100000 lines of at least 102 bytes are over 10 MB, far
  // more than a pipe holds by default.
  for (int i = 0; i < 100000 && !refused; ++i) {
    const std::string text = line + std::to_string(i) + "\n";
    const ssize_t n = ::write(write_end.get(), text.data(), text.size());
    // EAGAIN is how a full non-blocking pipe refuses a write; a blocking one would hold the loop
    // here for good, as nobody is reading yet.
    refused = n < 0 && errno == EAGAIN;
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(refused) << "a full pipe blocked or took all " << written << " bytes";
  // Makes room in the pipe; without this the next write would be refused like the last one.
  tail->drain();
  const std::string last = "the \x1b[31mlast\x1b[0m words\r\n";
  ASSERT_EQ(::write(write_end.get(), last.data(), last.size()), static_cast<ssize_t>(last.size()));
  write_end.reset();
  const auto lines = tail->last_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  // Only the control characters go, here the escapes and the carriage return. The printable rest
  // of the colour codes, "[31m" and "[0m", stays.
  EXPECT_EQ(lines[2], "the [31mlast[0m words");
  EXPECT_TRUE(lines[0].starts_with(line)) << lines[0];
  // Asks for far more lines than can be kept. The filler lines are longer than 100 bytes each, so
  // the byte bound limits their number; the extra one allows for a line that is cut or shorter.
  EXPECT_LE(tail->last_lines(1000).size(), ErrorTail::kTailBytes / line.size() + 1);
}

// The lines a child marks for the log are taken once each, whole: a line
// still being written waits for its end, and one whose beginning was lost to
// the bound on what is kept is not taken for a marked one.
TEST(ErrorTailTest, MarkedLinesAreTakenOnceEachAndWhole) {
  UniqueFd write_end;
  auto tail = ErrorTail::open(write_end);
  ASSERT_TRUE(tail && write_end);
  // Counts a partial write as failure, since a non-blocking pipe may take only part of a long
  // text.
  const auto say = [&](const std::string& text) {
    return ::write(write_end.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  ASSERT_TRUE(say("noise\nnote: one\x1b[0m\nmore noise\nnote: tw"));
  // The marker is cut off and the escape character dropped. "note: tw" has no newline yet, so it
  // is held back.
  EXPECT_EQ(tail->take_marked_lines("note: "), std::vector<std::string>{"one[0m"});
  // Completes the held line: "note: tw" and "o" give "two".
  ASSERT_TRUE(say("o\n"));
  EXPECT_EQ(tail->take_marked_lines("note: "), std::vector<std::string>{"two"});
  EXPECT_EQ(tail->take_marked_lines("note: "), std::vector<std::string>{});
  // More than is kept between two looks: the first line's beginning is lost.
  ASSERT_TRUE(say("note: " + std::string(ErrorTail::kTailBytes, 'x') + "note: hidden\nnote: three\n"));
  // The second "note: " stands in the middle of a line. Once that line's beginning is lost, what
  // remains must still not pass for a marked line, so "hidden" is absent.
  EXPECT_EQ(tail->take_marked_lines("note: "), std::vector<std::string>{"three"});
  // What was taken still counts among the last lines.
  EXPECT_EQ(tail->last_lines(1), std::vector<std::string>{"note: three"});
}

// Process 1 exists but is not a child of the test, so it cannot be waited for. That must come back
// as an error and not be taken for an exit.
TEST_F(RunnerSpawn, ExitStatusOfAChildThatIsNotOursFails) {
  SandboxedRunner stranger;
  stranger.pid = 1;
  RunnerExitState state;
  EXPECT_EQ(runner_exit_status(stranger, state), BrowserErrorCode::kHostIoFailed);
}

TEST_F(RunnerSpawn, RefusedLaunchesLeaveNoDirectory) {
  struct Case {
    const char* name;
    uid_t owner;
    std::string program;
    BrowserErrorCode code;
  };
  // Each case spoils one thing in an otherwise valid launch: the launcher's owner, the runner's
  // existence, or its absolute path.
  const Case cases[] = {
      {"launcher of another owner", ::getuid() + 1, ZARIM_RUNNER_STAND_IN_PATH, BrowserErrorCode::kReleaseGateClosed},
      {"missing runner", ::getuid(), (root_ / "missing").string(), BrowserErrorCode::kHostIoFailed},
      {"relative runner", ::getuid(), "zarim-browser-runner", BrowserErrorCode::kHostIoFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request();
    r.runner_path = c.program;
    SandboxedRunner runner;
    EXPECT_EQ(launch(launcher(c.owner), r, runner), c.code);
    // The process id keeps its initial -1, which tells later code that there is nothing to signal
    // or reap.
    EXPECT_EQ(runner.pid, -1);
    EXPECT_TRUE(sandbox_entries().empty());
  }
}

TEST_F(RunnerSpawn, QuotedTemporaryRootIsEscapedInTheProfile) {
  // The name is a"b\c. Put unescaped into a quoted string of the profile, the quote would end the
  // string and the backslash would change what follows.
  const fs::path quoted = root_ / "a\"b\\c";
  fs::create_directories(quoted);
  auto r = request();
  r.tmpdir = quoted.string();
  SandboxedRunner runner;
  ASSERT_EQ(launch(launcher(), r, runner), BrowserErrorCode::kOk);
  const auto report = wait_for_report(runner);
  ASSERT_TRUE(report);
  // Both directions count: the write at home shows that the profile names the right directory, and
  // the failed write outside shows that it still confines.
  EXPECT_EQ(report->values.at("home_write"), "0");
  EXPECT_NE(report->values.at("outside_write"), "0");
  kill_and_reap_runner(runner);
  EXPECT_TRUE(fs::is_empty(quoted));
}

// Builds a link by hand, with a real runner but a socket pair and a session made here, so that the
// test can see each part being released.
TEST_F(RunnerSpawn, TeardownStopsEverythingAndCleansTheKeys) {
  RunnerLink link;
  ASSERT_EQ(launch(launcher(), request(), link.runner), BrowserErrorCode::kOk);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  link.socket.reset(pair[0]);
  UniqueFd peer(pair[1]);
  // Non-zero bytes, so that wiping them can be told from never having set them.
  SecretBytes session_key(std::vector<std::uint8_t>(32, 0x5a));
  browser_link::RunNonce nonce{};
  nonce[3] = 4;
  browser_link::Bytes32 digest{};
  digest[0] = 1;
  ASSERT_EQ(browser_link::new_pipe_session(session_key, nonce, 1, digest,
                                           "browser-session-" + std::string(32, 'b'), link.session),
            BrowserErrorCode::kOk);
  SecretBytes worker_key(std::vector<std::uint8_t>(32, 0x5a));
  // Copied before the teardown, so the later check does not depend on what the link still holds.
  const std::string directory = link.runner.directory.path;

  teardown_runner(link, worker_key);
  EXPECT_TRUE(link.runner.killed);
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_FALSE(link.socket);
  char byte;
  // A read of 0 is end of file: the link's end is closed and no other process holds a copy of it.
  EXPECT_EQ(::read(peer.get(), &byte, 1), 0);
  EXPECT_TRUE(std::all_of(link.session.key.bytes().begin(), link.session.key.bytes().end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(worker_key.size(), 0u);
  // The worker's final clean-up may follow a failed operation's.
  shutdown_runner(link);
}

// A development server started as a managed run is: its own process group,
// under the launcher with the command profile and Landlock.
struct ConfinedServer {
  pid_t pid = -1;
  std::uint16_t port = 0;
  ConfinedServer() = default;
  // A copy would kill and reap the same process a second time, when its number might already
  // belong to another.
  ConfinedServer(const ConfinedServer&) = delete;
  // Kills the whole group, which works because the server is started in a new session and its pid
  // is therefore also its group id.
  ~ConfinedServer() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      reap_launch(pid);
    }
  }
};

// Starts the server and waits until it has written its port. On a failure after the spawn `out`
// keeps the pid, so its destructor still ends the process.
bool start_confined_server(const SandboxLauncher& launcher, const fs::path& dir, const std::string& address,
                           bool reuseport, ConfinedServer& out) {
  fs::create_directories(dir / "private");
  const auto profile = command_sandbox_profile(dir.string(), (dir / "private").string());
  if (!profile.ok()) return false;
  SandboxedCommand command;
  command.profile = profile.value();
  command.program = ZARIM_LOOPBACK_SERVER_STAND_IN_PATH;
  command.arguments = {dir.string(), address};
  if (reuseport) command.arguments.push_back("--reuseport");
  constexpr int kStatusFd = 4;
  const auto items = launcher.argv(command, kStatusFd);
  // The pointers lead into `items`, which must stay alive and unchanged until the spawn has
  // returned.
  std::vector<char*> argv;
  for (const auto& item : items) argv.push_back(const_cast<char*>(item.c_str()));
  argv.push_back(nullptr);
  int status[2];
  // Both ends close on exec; only the duplicate made below at kStatusFd, which does not carry the
  // flag, reaches the launcher.
  if (::pipe2(status, O_CLOEXEC) != 0) return false;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // A new session also makes a new group whose id is the pid. The destructor's kill and the origin
  // probes both use the pid as a group id.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_adddup2(&actions, status[1], kStatusFd);
  char* envp[] = {nullptr};
  const int rc = posix_spawn(&out.pid, argv[0], &actions, &attr, argv.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(status[1]);
  UniqueFd report(status[0]);
  if (rc != 0) {
    // After a failed spawn the pid's content is unspecified, and the destructor must not signal a
    // stray number.
    out.pid = -1;
    return false;
  }
  // A returned value means that the launch failed. This process's write end had to be closed
  // first, or the pipe could never reach end of file.
  if (read_launch_report(report.get())) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir / "port")) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int port = 0;
  std::ifstream(dir / "port") >> port;
  out.port = static_cast<std::uint16_t>(port);
  // An empty or unreadable file leaves the port at 0, which counts as failure.
  return out.port != 0;
}

TEST_F(RunnerSpawn, OriginOwnershipAskedFromInsideTheLauncherAboutAConfinedServer) {
  const auto l = launcher();
  ConfinedServer loopback, reuse, any, v6;
  ASSERT_TRUE(start_confined_server(l, root_ / "s1", "127.0.0.1", false, loopback));
  ASSERT_TRUE(start_confined_server(l, root_ / "s2", "127.0.0.1", true, reuse));
  ASSERT_TRUE(start_confined_server(l, root_ / "s3", "0.0.0.0", false, any));
  ASSERT_TRUE(start_confined_server(l, root_ / "s4", "::1", false, v6));
  const auto p = [](std::uint16_t port) { return std::to_string(port); };
  const auto g = [](pid_t pgid) { return std::to_string(pgid); };
  // Each triple is the switch, a port and the process group claimed to own it; the answers come
  // back in the same order.
  const std::vector<std::string> probes = {
      "--probe-origin", p(loopback.port), g(loopback.pid),       // the server's own group: owned
      "--probe-origin", p(loopback.port), g(reuse.pid),          // another group
      "--probe-origin", p(loopback.port), g(::getpgrp()),        // the application's group
      "--probe-origin", p(reuse.port), g(reuse.pid),             // SO_REUSEPORT
      "--probe-origin", p(any.port), g(any.pid),                 // 0.0.0.0
      "--probe-origin", p(v6.port), g(v6.pid),                   // ::1 only
      "--probe-origin", p(static_cast<std::uint16_t>(loopback.port + 1)), g(loopback.pid),
  };
  SandboxedRunner runner;
  ASSERT_EQ(launch(l, request(probes, loopback.pid), runner), BrowserErrorCode::kOk);
  const auto report = wait_for_report(runner);
  // Stopped before the report is asserted, so that a missing report does not leave the runner
  // behind.
  kill_and_reap_runner(runner);
  ASSERT_TRUE(report);
  // Only the first probe is owned. The next two name the wrong group, the following three have the
  // right group but a socket that is shared, bound to all addresses or IPv6 only, and the last
  // asks about a port the server does not listen on.
  EXPECT_EQ(report->values.at("origin"), "1,0,0,0,0,0,0");
}

// An abstract Unix socket at "@/tmp/.X11-unix/X<number>"; listening when
// `listen` (an X server of that number), else merely bound. No socket when
// the address is taken.
UniqueFd abstract_socket(const std::string& number, bool listen) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which is what makes the address abstract; the name
  // follows it.
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  // An abstract name is as long as the length says, with no terminator. For number "7" the path
  // has 17 characters, so with the zero byte 18 bytes of sun_path count; the size of the whole
  // struct would name a different address.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return UniqueFd();
  if (listen && ::listen(fd.get(), 1) != 0) return UniqueFd();
  return fd;
}

// The display number the runner's display is shown under is held from the
// choice on: an X server started afterwards cannot take its abstract address
// (where the runner's connection would look first and be refused), and a
// connection there is refused as if nothing were bound, so X clients go on to
// the socket file. A number whose address an X server already holds is passed
// over. Once the display is no longer shown, the address is free again.
TEST(RunnerShownDisplay, HoldsItsAbstractAddressUntilItGoes) {
  const std::string socket = "/nowhere/.X11-unix/X7";
  std::string first;
  {
    auto shown = show_display_socket(socket);
    ASSERT_TRUE(shown.has_value()) << std::strerror(errno);
    first = shown->number;
    // The last three digits keep the display's own number: for X7, 1007 would do and 1008 would
    // not.
    EXPECT_EQ(std::stoi(first) % 1000, 7);
    EXPECT_EQ(shown->shown_at, "/tmp/.X11-unix/X" + first);
    EXPECT_EQ(shown->display, ":" + first);
    // Tried both merely bound and listening, as either would take the address if it were free.
    for (const bool listen : {false, true}) {
      EXPECT_FALSE(abstract_socket(first, listen)) << "another program took @/tmp/.X11-unix/X" << first;
      // Tells an address that is held from a socket that failed for some other reason.
      EXPECT_EQ(errno, EADDRINUSE);
    }
    // What an X client meets there: refused, not "not permitted".
    const std::string path = "/tmp/.X11-unix/X" + first;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client);
    EXPECT_NE(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())),
              0);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  // Gone: an X server may start there now, and the next choice passes it over.
  const UniqueFd server = abstract_socket(first, true);
  ASSERT_TRUE(server) << "the address stayed held after the display went";
  // `server` is still listening on the first number here, so this choice has to settle on another.
  const auto next = show_display_socket(socket);
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->number, first);
  EXPECT_EQ(std::stoi(next->number) % 1000, 7);
}

// Entries are compared as whole paths: the data directory must be masked, and the X socket
// directory must not be.
TEST(RunnerLaunchMasks, HideWhatContainedRunsHideButTheXServer) {
  const auto masks = runner_launch_masks(fs::path("/data/zarim"));
  EXPECT_NE(std::find(masks.begin(), masks.end(), "/data/zarim"), masks.end());
  EXPECT_EQ(std::find(masks.begin(), masks.end(), "/tmp/.X11-unix"), masks.end());
}

}  // namespace
}  // namespace zarim
