// How a browser session's start fares, from the driver program with the real
// runner and nested display server.
//
// Among strangers: a session starts while another process of the same user
// connects to every socket it can name, again and again, as they appear: the
// runner's socket while the runner has not yet connected, the relay the
// nested display server reaches the user's display through, and that
// server's own. It is what another start's confined run could do if it could
// name them; here it runs outside the launcher, where it can (found from
// outside in the folders the driver holds). Some of its connections it closes
// at once, some it leaves open, on some it writes. Every start succeeds, and
// each kind of socket was reached. As root and as an ordinary user.
//
// A failed start: the managed run it was for goes on, and stays the
// application's.
//
// A private place another account planted: the start-up line and a refused
// start's log line say what stands there and who may remove it; so does
// scripts/run-session, for each form of it, and starts nothing.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/browser_tools/testing/browser_driver_fixture.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/testing/proc_files.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_folder.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/test_machine/other_user.h"
#include "platform/test_machine/suite_folder.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::wait_until;

constexpr uid_t kTestUser = testing::kBrowserTestUser;
constexpr char kManagedRun[] = "managed-run-crowd-0001";
constexpr int kMostStarts = 6;

// Until its first argument exists, walks the folders named after its third
// argument and connects to every socket there, three times a round: one
// connection closed at once, one left open, one left open after writing a
// few bytes (an X connection setup's start). It keeps at most 24 open per
// socket, closing the oldest. Each socket it first reaches is appended to
// its second argument, flushed at once. Between rounds it lets the core go
// for a moment: a stranger that connects all the time, not one that takes a
// whole core of a two-core machine from the servers a start waits for.
constexpr char kCrowd[] = R"(#!/usr/bin/python3
import os, socket, stat, sys, time
stop, log = sys.argv[1], sys.argv[2]
roots = sys.argv[3:]
held = {}
with open(log, 'a') as out:
    while not os.path.exists(stop):
        time.sleep(0.005)
        for root in roots:
            for folder, _, names in os.walk(root):
                for name in names:
                    path = os.path.join(folder, name)
                    try:
                        if not stat.S_ISSOCK(os.lstat(path).st_mode):
                            continue
                        handle = os.open(folder, os.O_PATH | os.O_DIRECTORY)
                    except OSError:
                        continue
                    try:
                        for kind in range(3):
                            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                            s.settimeout(0.2)
                            try:
                                s.connect('/proc/self/fd/%d/%s' % (handle, name))
                                if kind == 2:
                                    s.send(b'l\0\x0b\0\0\0\0\0\0\0\0\0')
                            except OSError:
                                s.close()
                                continue
                            if path not in held:
                                held[path] = []
                                out.write(path + '\n')
                                out.flush()
                            if kind == 0:
                                s.close()
                                continue
                            held[path].append(s)
                            if len(held[path]) > 24:
                                held[path].pop(0).close()
                    finally:
                        os.close(handle)
)";

struct Case {
  bool as_user;
  const char* name;
};

class SessionAmongStrangers : public ::testing::TestWithParam<Case>, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to own the launcher";
    as_user_ = GetParam().as_user;
    ASSERT_NO_FATAL_FAILURE(make_root("session-crowd"));
    write_index_page("Crowd");
    std::ofstream(root() / "tools" / "crowd") << kCrowd;
    fs::permissions(root() / "tools" / "crowd", fs::perms(0755));
    ASSERT_NO_FATAL_FAILURE(start_servers(as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt));
  }

  void TearDown() override {
    if (crowd_ > 0) testing::stop(crowd_);
  }

  // The temporary folder, and every folder of ours the driver holds open
  // (its private folder among them), wherever they are.
  std::vector<std::string> folders_of(pid_t driver) const {
    std::set<std::string> found{(root() / "tmp").string()};
    const std::string descriptors = "/proc/" + std::to_string(driver) + "/fd/";
    std::error_code ec;
    for (const std::string& name : testing::directory_names(descriptors)) {
      const auto target = fs::read_symlink(descriptors + name, ec);
      if (ec || !target.is_absolute() || target.string().find("zarim") == std::string::npos) continue;
      if (fs::is_directory(fs::symlink_status(target, ec))) found.insert(target.string());
    }
    return {found.begin(), found.end()};
  }

  void start_crowd(const std::vector<std::string>& folders) {
    std::vector<std::string> argv = as_user_ ? testing::as_user_prefix(kTestUser) : std::vector<std::string>{};
    argv.push_back((root() / "tools" / "crowd").string());
    argv.push_back(stop_.string());
    argv.push_back(log_.string());
    argv.insert(argv.end(), folders.begin(), folders.end());
    std::ofstream(log_).close();
    if (as_user_) {
      ASSERT_EQ(::chown(log_.c_str(), kTestUser, kTestUser), 0);
    }
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    crowd_ = testing::spawn(argv, {"PATH=/usr/bin:/bin"}, null_in.get(), null_out.get(), root() / "crowd.stderr");
    ASSERT_GT(crowd_, 0);
  }

  // The kinds of socket it has reached: the runner's, the relay (X1) and
  // the nested server's own (any other X<n>).
  std::set<std::string> kinds_reached() const {
    std::set<std::string> kinds;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      const std::string name = fs::path(line).filename().string();
      if (name == "runner.sock") {
        kinds.insert("runner");
      } else if (name == "X1") {
        kinds.insert("relay");
      } else if (name.size() > 1 && name[0] == 'X') {
        kinds.insert("server");
      }
    }
    return kinds;
  }

  bool as_user_ = false;
  pid_t crowd_ = -1;
  fs::path stop_ = fs::path("/nonexistent");
  fs::path log_;
};

TEST_P(SessionAmongStrangers, EveryStartSucceedsWhileAnotherProcessConnectsToEverySocket) {
  stop_ = root() / "home" / "crowd-stop";
  log_ = root() / "home" / "crowd-log";
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const std::string port = open_project_with_server(*driver, kManagedRun, "operation-0000030001");
  ASSERT_FALSE(port.empty());
  ASSERT_NO_FATAL_FAILURE(start_crowd(folders_of(driver->pid())));

  const Json arguments{{"origin", "http://127.0.0.1:" + port}, {"managed_run_id", kManagedRun},
                       {"viewport_width", 800}, {"viewport_height", 600}};
  const std::set<std::string> every_kind{"relay", "runner", "server"};
  int starts = 0;
  // Until it has reached each kind of socket while a session started.
  while (kinds_reached() != every_kind && starts < kMostStarts) {
    ++starts;
    const Json started = tool(*driver, "browser_start", arguments, true);
    const Json output = output_of(started);
    ASSERT_TRUE(output.is_object() && output["kind"] == "started")
        << "start " << starts << ": " << started.dump() << driver->stderr_text();
    const Json session{{"session_id", output["status"]["sessionId"]}};
    const Json stopped = tool(*driver, "browser_stop", session, true);
    EXPECT_EQ(output_of(stopped)["kind"], "stopped") << stopped.dump();
  }
  const auto kinds = kinds_reached();
  EXPECT_EQ(kinds, every_kind) << "the other process did not reach every kind of socket in " << starts << " starts";
  std::ofstream(stop_).close();
  EXPECT_EQ(driver->end(), 0);
}

INSTANTIATE_TEST_SUITE_P(RootAndUser, SessionAmongStrangers,
                         ::testing::Values(Case{false, "Root"}, Case{true, "User"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Another program's X server, in the host's network namespace as X servers
// are: started with -displayfd (its first free number), as root or as
// another user, and ended with SIGTERM, on which it removes its socket and
// lock in /tmp.
class OtherXServer {
 public:
  OtherXServer(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    argv.insert(argv.end(), {"-displayfd", "1", "-nolisten", "tcp"});
    pid_ = testing::spawn(argv, env, null_in.get(), write_end.get(), log);
    write_end.reset();
    std::string number;
    char c = 0;
    while (pid_ > 0 && ::read(read_end.get(), &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty()) display_ = ":" + number;
  }
  ~OtherXServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) testing::stop(pid_);
  }
  OtherXServer(const OtherXServer&) = delete;
  OtherXServer& operator=(const OtherXServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A loop that keeps one core busy until it is killed.
pid_t busy_loop() {
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return testing::spawn({"/bin/sh", "-c", "while :; do :; done"}, {}, null_in.get(), null_out.get(), "/dev/null");
}

// An approved start as the page makes it, on its own driver: safe beside
// another on another driver (the fixture's call counter is not).
Json approved_start(DriverSession& driver, const std::string& workspace, const Json& arguments, int round) {
  const Json preview = driver.send(Json{{"cmd", "inspect_browser_tool"},
                                        {"args", {{"request", {{"workspaceId", workspace},
                                                               {"toolName", "browser_start"},
                                                               {"arguments", arguments}}}}}});
  if (!preview.contains("ok")) return preview;
  driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
  const std::string call = "crowd-" + std::to_string(round);
  return driver.send(Json{{"cmd", "execute_browser_tool"},
                          {"args", {{"request", {{"workspaceId", workspace},
                                                 {"serverChallenge", std::string(64, 'c')},
                                                 {"requestId", "request-" + call},
                                                 {"callId", "call-" + call},
                                                 {"toolName", "browser_start"},
                                                 {"arguments", arguments},
                                                 {"expectedActionSha256", preview["ok"]["actionSha256"]}}}}}});
}

class CrowdedMachine : public ::testing::TestWithParam<Case>, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to own the launcher";
    as_user_ = GetParam().as_user;
    ASSERT_NO_FATAL_FAILURE(make_root("crowded-start"));
    fs::create_directories(root() / "home2" / "project");
    for (const char* project : {"home/project", "home2/project"}) write_index_page("Crowded", root() / project);
    if (as_user_) {
      const std::string id = std::to_string(kTestUser);
      ASSERT_EQ(std::system(("chown -R " + id + ":" + id + " " + (root() / "home2").string()).c_str()), 0);
    }
    ASSERT_NO_FATAL_FAILURE(start_servers(as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt));
  }
  void TearDown() override {
    for (auto& pid : busy_) testing::stop(pid);
  }

  bool as_user_ = false;
  std::vector<pid_t> busy_;
};

// Starts in a row and side by side from two starts of the program, each on a
// server that answers, while every core is busy and other users' and
// programs' X servers run (a virtual one of another user, one of root's, and
// a nested one on the same display as the sessions' windows): every start
// opens.
TEST_P(CrowdedMachine, EveryStartOnAServerThatAnswersOpens) {
  // An X server of another account (root's, when the starts are the
  // ordinary user's), and one of the starts' own user of another program.
  const auto as = [](std::optional<uid_t> user) {
    std::vector<std::string> argv = user ? testing::as_user_prefix(*user) : std::vector<std::string>{};
    argv.push_back("/usr/bin/Xvfb");
    return argv;
  };
  const std::optional<uid_t> me = as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt;
  const OtherXServer other_user(as(as_user_ ? std::nullopt : std::optional<uid_t>(kTestUser)), {},
                                root() / "xvfb-other.log");
  ASSERT_FALSE(other_user.display().empty()) << "another user's X server did not start";
  const OtherXServer same_user(as(me), {}, root() / "xvfb-same.log");
  ASSERT_FALSE(same_user.display().empty());
  // Xephyr takes its command as given: -displayfd goes after the program.
  OtherXServer nested({"/usr/bin/Xephyr", "-screen", "640x480"},
                      {"DISPLAY=" + desktop().display(), "XAUTHORITY=" + desktop().authority()},
                      root() / "xephyr.log");
  ASSERT_FALSE(nested.display().empty());
  // A loop for each core this test may run on (taskset may give it fewer
  // than the machine has).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  for (int i = 0; i < std::max(cores, 1); ++i) {
    busy_.push_back(busy_loop());
    ASSERT_GT(busy_.back(), 0);
  }

  auto first = start_driver();
  ASSERT_TRUE(first->started());
  const std::string first_port = open_project_with_server(*first, "managed-run-crowd-first", "operation-0000060001");
  ASSERT_FALSE(first_port.empty());
  const std::string first_workspace = workspace();
  testing::PrivateKeyring second_keyring(root() / "keyring2",
                                        as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt);
  ASSERT_TRUE(second_keyring.ready());
  auto second = start_driver({}, root() / "home2");
  ASSERT_TRUE(second->started());
  const std::string second_port = open_project_with_server(*second, "managed-run-crowd-second", "operation-0000060002",
                                                           root() / "home2" / "project");
  ASSERT_FALSE(second_port.empty());
  const std::string second_workspace = workspace();

  struct Start {
    DriverSession* driver;
    std::string workspace;
    Json arguments;
  };
  const auto arguments = [](const std::string& port, const char* run) {
    return Json{{"origin", "http://127.0.0.1:" + port}, {"managed_run_id", run},
                {"viewport_width", 800}, {"viewport_height", 600}};
  };
  const std::vector<Start> starts = {{first.get(), first_workspace, arguments(first_port, "managed-run-crowd-first")},
                                     {second.get(), second_workspace,
                                      arguments(second_port, "managed-run-crowd-second")}};
  // Each round, a start of each program at once, both stopped before the
  // next round: starts side by side, and in a row.
  constexpr int kRounds = 2;
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<Json> replies(starts.size());
    {
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < starts.size(); ++i) {
        threads.emplace_back([&, i] { replies[i] = approved_start(*starts[i].driver, starts[i].workspace,
                                                                  starts[i].arguments, round); });
      }
      for (auto& thread : threads) thread.join();
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const Json output = output_of(replies[i]);
      ASSERT_TRUE(output.is_object() && output["kind"] == "started") << "round " << round << ", program " << i + 1 << ": " << replies[i].dump()
                                           << starts[i].driver->stderr_text();
      use_workspace(starts[i].workspace);
      const Json stopped = tool(*starts[i].driver, "browser_stop", Json{{"session_id", output["status"]["sessionId"]}},
                                true);
      EXPECT_EQ(output_of(stopped)["kind"], "stopped") << stopped.dump();
    }
  }
  EXPECT_EQ(first->end(), 0);
  EXPECT_EQ(second->end(), 0);
}

INSTANTIATE_TEST_SUITE_P(RootAndUser, CrowdedMachine, ::testing::Values(Case{false, "Root"}, Case{true, "User"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Another program's X server that starts while a session starts: once the
// runner's display is shown (its authority file's place made in its sandbox
// folder, in the first argument), it takes the abstract address of every
// display number from 1000 to 99000 that ends in 0 to 9 and is still free,
// listening as an X server does; it names in the second argument how many
// it took, and holds them until the third argument exists.
constexpr char kLateXServer[] = R"(#!/usr/bin/python3
import os, socket, sys, time
tmp, took, stop = sys.argv[1], sys.argv[2], sys.argv[3]
def shown():
    for entry in os.scandir(tmp):
        if entry.name.startswith('zarim-browser-sandbox-') and os.path.exists(os.path.join(entry.path, 'Xauthority')):
            return True
    return False
while not shown():
    if os.path.exists(stop):
        sys.exit(0)
held = []
for base in range(1000, 100000, 1000):
    for last in range(10):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.bind('\0/tmp/.X11-unix/X%d' % (base + last))
            s.listen(1)
            held.append(s)
        except OSError:
            s.close()
with open(took + '.part', 'w') as out:
    out.write(str(len(held)))
os.rename(took + '.part', took)
while not os.path.exists(stop):
    time.sleep(0.02)
)";

// Abstract Unix addresses belong to a network namespace. This test takes
// every free display number's address, which would leave no number to the
// starts of other tests running meanwhile; in a namespace of its own (with
// its loopback up), its driver, runner and stand-in X server share those
// addresses and nobody else sees them. Only this thread moves, and every
// process it starts from then on follows it.
void enter_own_network_namespace() {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(control) << std::strerror(errno);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(control.get(), SIOCGIFFLAGS, &loopback), 0) << std::strerror(errno);
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  ASSERT_EQ(::ioctl(control.get(), SIOCSIFFLAGS, &loopback), 0) << std::strerror(errno);
}

class XServerDuringStart : public ::testing::TestWithParam<Case>, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to own the launcher";
    as_user_ = GetParam().as_user;
    ASSERT_NO_FATAL_FAILURE(make_root("late-x-server"));
    write_index_page("Late server");
    std::ofstream(root() / "tools" / "late-x") << kLateXServer;
    fs::permissions(root() / "tools" / "late-x", fs::perms(0755));
    ASSERT_NO_FATAL_FAILURE(start_servers(as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt));
    // After the display and the bus, whose socket files every namespace
    // reaches: an X server started in a namespace of its own would find
    // another's number free and take over its socket file.
    ASSERT_NO_FATAL_FAILURE(enter_own_network_namespace());
  }
  void TearDown() override {
    if (late_ > 0) {
      std::ofstream(root() / "late-stop").close();
      int status = 0;
      if (!wait_until([&] { return ::waitpid(late_, &status, WNOHANG) == late_; })) testing::stop(late_);
    }
  }
  bool as_user_ = false;
  pid_t late_ = -1;
};

// The X server starts after the runner's display number was chosen and
// before the runner connects: the start still opens, on the display it was
// given.
TEST_P(XServerDuringStart, DoesNotTakeTheRunnersDisplay) {
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const std::string port = open_project_with_server(*driver, "managed-run-late-x-0001", "operation-0000050001");
  ASSERT_FALSE(port.empty());
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  late_ = testing::spawn({(root() / "tools" / "late-x").string(), (root() / "tmp").string(),
                          (root() / "late-took").string(), (root() / "late-stop").string()},
                         {"PATH=/usr/bin:/bin"}, null_in.get(), null_out.get(), root() / "late-x.stderr");
  ASSERT_GT(late_, 0);
  const Json arguments{{"origin", "http://127.0.0.1:" + port}, {"managed_run_id", "managed-run-late-x-0001"},
                       {"viewport_width", 800}, {"viewport_height", 600}};
  const Json started = tool(*driver, "browser_start", arguments, true);
  // It did start there, and took what it could.
  ASSERT_TRUE(fs::exists(root() / "late-took")) << testing::proc_text(root() / "late-x.stderr");
  const Json output = output_of(started);
  ASSERT_TRUE(output.is_object() && output["kind"] == "started") << started.dump() << driver->stderr_text();
  const Json stopped = tool(*driver, "browser_stop", Json{{"session_id", output["status"]["sessionId"]}}, true);
  EXPECT_EQ(output_of(stopped)["kind"], "stopped") << stopped.dump();
  EXPECT_EQ(driver->end(), 0);
}

INSTANTIATE_TEST_SUITE_P(RootAndUser, XServerDuringStart, ::testing::Values(Case{false, "Root"}, Case{true, "User"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A development server that keeps every request waiting while the project
// holds a file "hang": the runner's first page never arrives.
constexpr char kHangingServer[] = R"(#!/usr/bin/python3
import http.server, os, time
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        while os.path.exists('hang'):
            time.sleep(0.05)
        super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
with open('port.part', 'w') as f: f.write(str(server.server_address[1]))
os.rename('port.part', 'port')
server.serve_forever()
)";

class FailedBrowserStart : public ::testing::Test, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the launcher";
    ASSERT_NO_FATAL_FAILURE(make_root("failed-start"));
    std::ofstream(root() / "tools" / "npm", std::ios::trunc) << kHangingServer;
    write_index_page("Late");
    ASSERT_NO_FATAL_FAILURE(start_servers(std::nullopt));
  }

  Json run_status(DriverSession& driver, const std::string& run) const {
    return driver.send(Json{{"cmd", "managed_command_status"},
                            {"args", {{"request", {{"workspaceId", workspace()}, {"runId", run}}}}}});
  }
};

// A start whose runner never sees its first page fails, after the runner was
// launched; the managed run it was for is still running, still the same
// process, and still the application's: its status says so, a start is
// inspected for it, and once its page is served a start succeeds.
TEST_F(FailedBrowserStart, LeavesTheManagedRunRunningAndKnown) {
  constexpr char kRun[] = "managed-run-late-0001";
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const fs::path project = root() / "home" / "project";
  const std::string port = open_project_with_server(*driver, kRun, "operation-0000040001");
  ASSERT_FALSE(port.empty());
  const Json before = run_status(*driver, kRun);
  ASSERT_EQ(before["ok"]["data"]["phase"], "running") << before.dump();

  const Json arguments{{"origin", "http://127.0.0.1:" + port}, {"managed_run_id", kRun},
                       {"viewport_width", 800}, {"viewport_height", 600}};
  std::ofstream(project / "hang").close();
  const Json failed = tool(*driver, "browser_start", arguments, true);
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  // The log says the runner was up and did not show the page.
  EXPECT_NE(driver->stderr_text().find("a browser session did not start (BROWSER_INVALID_TRANSITION, "
                                       "runner_start_failed)"),
            std::string::npos)
      << driver->stderr_text();

  const Json after = run_status(*driver, kRun);
  ASSERT_TRUE(after.contains("ok")) << after.dump();
  EXPECT_EQ(after["ok"]["data"]["phase"], "running") << after.dump() << driver->stderr_text();
  fs::remove(project / "hang");
  const Json preview = driver->send(Json{{"cmd", "inspect_browser_tool"},
                                         {"args", {{"request", {{"workspaceId", workspace()},
                                                                {"toolName", "browser_start"},
                                                                {"arguments", arguments}}}}}});
  EXPECT_TRUE(preview.contains("ok")) << preview.dump();
  const Json started = tool(*driver, "browser_start", arguments, true);
  EXPECT_EQ(output_of(started)["kind"], "started") << started.dump() << driver->stderr_text();
  EXPECT_EQ(driver->end(), 0);
}

// Kills with SIGKILL the first process `matches` picks (given its /proc
// folder), as soon as there is one; then stops looking.
class KillOnSight {
 public:
  explicit KillOnSight(std::function<bool(const fs::path&)> matches)
      : thread_([this, matches = std::move(matches)] {
          while (!stop_.load()) {
            for (const pid_t pid : testing::process_ids()) {
              if (!matches("/proc/" + std::to_string(pid))) continue;
              if (::kill(pid, SIGKILL) == 0) {
                killed_.store(true);
                return;
              }
            }
            std::this_thread::yield();
          }
        }) {}
  ~KillOnSight() {
    stop_.store(true);
    thread_.join();
  }
  KillOnSight(const KillOnSight&) = delete;
  KillOnSight& operator=(const KillOnSight&) = delete;
  bool killed() const { return killed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> killed_{false};
  std::thread thread_;
};

std::string exe_of(const fs::path& proc) {
  std::error_code ec;
  return fs::read_symlink(proc / "exe", ec).string();
}

enum class Killed { kRunner, kNestedServer };

struct KilledCase {
  const char* name;
  Killed killed;
  // The reply's codes: a display that cannot host the server is the gate's;
  // a server killed once the runner was drawing on it fails the runner's
  // start (the kill's moment decides which, on a busy machine).
  std::vector<std::string> codes;
  std::vector<std::string> words;
};

class StartWhoseProcessIsKilled : public ::testing::TestWithParam<KilledCase>, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the launcher and to end the session's processes";
    ASSERT_NO_FATAL_FAILURE(make_root("killed-start"));
    std::ofstream(root() / "tools" / "npm", std::ios::trunc) << kHangingServer;
    write_index_page("Killed");
    ASSERT_NO_FATAL_FAILURE(start_servers(std::nullopt));
  }
};

// The runner, or its nested display server, killed while the start waits
// (its page held back by the server): the start's log line names the
// process, how it ended, and the start succeeds once the page is served.
TEST_P(StartWhoseProcessIsKilled, TheLogNamesTheProcessAndHowItEnded) {
  const KilledCase& c = GetParam();
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const fs::path project = root() / "home" / "project";
  const std::string port = open_project_with_server(*driver, "managed-run-killed-0001", "operation-0000070001");
  ASSERT_FALSE(port.empty());
  const Json arguments{{"origin", "http://127.0.0.1:" + port}, {"managed_run_id", "managed-run-killed-0001"},
                       {"viewport_width", 800}, {"viewport_height", 600}};
  std::ofstream(project / "hang").close();
  const pid_t parent = driver->pid();
  const std::string runner = (root() / "app" / "zarim-browser-runner").string();
  Json failed;
  {
    KillOnSight killer([&](const fs::path& proc) {
      const std::string cmdline = testing::proc_text(proc / "cmdline");
      if (c.killed == Killed::kRunner) {
        return exe_of(proc) == runner &&
               cmdline.find(std::string("--parent-pid") + '\0' + std::to_string(parent) + '\0') != std::string::npos;
      }
      // This driver's server: its "-name" is a folder in the driver's private folder.
      const std::string name_flag = std::string("-name") + '\0';
      const auto at = cmdline.find(name_flag + "zarim-browser-display-");
      if (exe_of(proc) != "/usr/bin/Xephyr" || at == std::string::npos) return false;
      const std::string name = cmdline.substr(at + name_flag.size(), cmdline.find('\0', at + name_flag.size()) -
                                                                         (at + name_flag.size()));
      const fs::path folder = testing::private_folder_of(parent);
      return !folder.empty() && fs::exists(folder / name);
    });
    failed = tool(*driver, "browser_start", arguments, true);
    EXPECT_TRUE(killer.killed()) << "nothing was killed";
  }
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  // The reply is what it always was.
  EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), failed["error"].value("code", "")), c.codes.end())
      << failed.dump();
  const std::string log = driver->stderr_text();
  const std::string headline = "zarim: a browser session did not start (";
  ASSERT_NE(log.find(headline), std::string::npos) << log;
  const std::string line = log.substr(log.find(headline), log.find('\n', log.find(headline)) - log.find(headline));
  for (const auto& word : c.words) EXPECT_NE(line.find(word), std::string::npos) << "«" << word << "» in: " << log;

  fs::remove(project / "hang");
  const Json started = tool(*driver, "browser_start", arguments, true);
  EXPECT_EQ(output_of(started)["kind"], "started") << started.dump() << driver->stderr_text();
  EXPECT_EQ(driver->end(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Processes, StartWhoseProcessIsKilled,
    ::testing::Values(KilledCase{"Runner", Killed::kRunner, {"browser_operation_failed"},
                                 {"the runner ended before it", "was killed by signal 9 (SIGKILL)"}},
                      KilledCase{"NestedServer", Killed::kNestedServer,
                                 {"browser_release_gate_closed", "browser_operation_failed"},
                                 {"nested display server", "was killed by signal 9 (SIGKILL)"}}),
    [](const auto& info) { return std::string(info.param.name); });

class UnansweredStart : public ::testing::Test, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the launcher";
    ASSERT_NO_FATAL_FAILURE(make_root("unanswered-start"));
    write_index_page("Unanswered");
    ASSERT_NO_FATAL_FAILURE(start_servers(std::nullopt));
  }
};

// A start whose answer reaches no page (the page reloaded while it was under
// way): its session is ended and named in the log, nothing finds it any
// more, and it takes no place among the four a workspace may have.
TEST_F(UnansweredStart, ItsSessionEndsAndTakesNoPlace) {
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const std::string port = open_project_with_server(*driver, "managed-run-unanswered", "operation-0000080001");
  ASSERT_FALSE(port.empty());
  const Json arguments{{"origin", "http://127.0.0.1:" + port}, {"managed_run_id", "managed-run-unanswered"},
                       {"viewport_width", 800}, {"viewport_height", 600}};
  const Json preview = driver->send(Json{{"cmd", "inspect_browser_tool"},
                                         {"args", {{"request", {{"workspaceId", workspace()},
                                                                {"toolName", "browser_start"},
                                                                {"arguments", arguments}}}}}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  driver->send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
  const Json cut = driver->send(Json{{"cmd", "execute_browser_tool"},
                                     {"pageGone", true},
                                     {"args", {{"request", {{"workspaceId", workspace()},
                                                            {"serverChallenge", std::string(64, 'c')},
                                                            {"requestId", "request-cut"},
                                                            {"callId", "call-cut"},
                                                            {"toolName", "browser_start"},
                                                            {"arguments", arguments},
                                                            {"expectedActionSha256", preview["ok"]["actionSha256"]}}}}}});
  const Json output = output_of(cut);
  ASSERT_EQ(output["kind"], "started") << cut.dump() << driver->stderr_text();
  EXPECT_EQ(cut["pageGone"], true) << cut.dump();
  const std::string id = output["status"]["sessionId"].get<std::string>();
  std::string log;
  EXPECT_TRUE(wait_until([&] {
    log = driver->stderr_text();
    return log.find("zarim: browser session " + id + " ended (removed)") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("zarim: browser session " + id + " is ended: the page that started it was reloaded or closed"),
            std::string::npos)
      << log;
  const Json status = tool(*driver, "browser_status", Json{{"session_id", id}}, false);
  EXPECT_EQ(status["error"]["code"], "browser_binding_mismatch") << status.dump();
  // Four more open: the one cut off holds no place.
  for (int i = 1; i <= 4; ++i) {
    const Json started = tool(*driver, "browser_start", arguments, true);
    ASSERT_EQ(output_of(started)["kind"], "started") << "start " << i << ": " << started.dump()
                                                     << driver->stderr_text();
  }
  EXPECT_EQ(driver->end(), 0);
}

// A user of the suite's own, so that its private place is this test's to
// plant (the session bus wants an account of the user).
constexpr uid_t kPlantedUser = testing::kPlantedStartUser;
// For scripts/run-session, which refuses the place before it needs one: a
// uid of no account.
constexpr uid_t kPlantedRunSessionUser = testing::kPlantedRunSessionUid;

// Its user, a base before the fixture's: the account goes after the servers
// the fixture runs as it.
struct PlantedUser {
  std::unique_ptr<testing::OtherUser> planted_;
};

class PlantedPrivatePlace : public ::testing::Test, protected PlantedUser, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to own the launcher";
    planted_ = std::make_unique<testing::OtherUser>(testing::OtherUser::suite(kPlantedUser));
    ASSERT_TRUE(planted_->ready()) << planted_->problem();
    ASSERT_NO_FATAL_FAILURE(make_root("planted-place"));
    write_index_page("Planted");
    ASSERT_NO_FATAL_FAILURE(start_servers(kPlantedUser));
    // A link of root's to a folder the user may use: the user's files would
    // go where its maker chose.
    decoy_ = root() / "home" / "decoy";
    fs::create_directory(decoy_);
    fs::permissions(decoy_, fs::perms(0700));
    give_to_user(decoy_);
    std::error_code ec;
    fs::remove(place_, ec);
    fs::create_symlink(decoy_, place_);
  }
  const fs::path place_ = "/tmp/zarim-" + std::to_string(kPlantedUser);
  fs::path decoy_;
};

TEST_F(PlantedPrivatePlace, TheStartUpLineAndARefusedStartSayWhatStandsThereAndWhoMayRemoveIt) {
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const std::string port = open_project_with_server(*driver, "managed-run-planted-0001", "operation-0000050001");
  ASSERT_FALSE(port.empty()) << driver->stderr_text();
  const std::string found = place_.string() + " is a symbolic link to " + decoy_.string() +
                            " (the link's owner: uid 0 (root)), not a folder; another user may have made it";
  const std::string started_up = driver->stderr_text();
  EXPECT_NE(started_up.find("zarim: no browser session can start: " + found), std::string::npos) << started_up;
  EXPECT_NE(started_up.find("ask them or root to remove it"), std::string::npos) << started_up;
  EXPECT_NE(started_up.find("sudo rm " + place_.string() + ","), std::string::npos) << started_up;

  const Json arguments{{"origin", "http://127.0.0.1:" + port}, {"managed_run_id", "managed-run-planted-0001"},
                       {"viewport_width", 800}, {"viewport_height", 600}};
  const Json refused = tool(*driver, "browser_start", arguments, true);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  // The reply is what it always was.
  EXPECT_EQ(refused["error"], (Json{{"code", "browser_operation_failed"},
                                    {"message", "The isolated browser operation failed closed."}}))
      << refused.dump();
  const std::string log = driver->stderr_text();
  EXPECT_NE(log.find("zarim: a browser session did not start (BROWSER_HOST_IO_FAILED, private_place_refused): "
                     "the user's private place was refused when the program started"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("private place was refused when the program started, and a session keeps its sockets and its "
                     "display's cookie nowhere else: " + found),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::is_empty(decoy_)) << "nothing was made where the link leads";
  EXPECT_TRUE(fs::is_symlink(place_)) << "nor was the link touched";
  EXPECT_EQ(driver->end(), 0);
}

// A copy of scripts/run-session, with what it sources, from names every user
// can reach; a home; and a program that leaves "home/ran" behind if it runs.
void copy_run_session(const fs::path& root) {
  fs::create_directories(root / "app" / "lib");
  fs::copy_file(ZARIM_RUN_SESSION_PATH, root / "app" / "run-session");
  fs::copy_file(fs::path(ZARIM_RUN_SESSION_PATH).parent_path() / "lib" / "keyring.sh",
                root / "app" / "lib" / "keyring.sh");
  fs::create_directories(root / "home");
  std::ofstream(root / "program") << "#!/bin/sh\ntouch \"$1\"\n";
  fs::permissions(root / "program", fs::perms(0755));
}

// Runs `argv` to its end with no input, what it says going to `log`: whether
// it exited 1, as a refused start does, and what it said.
std::pair<bool, std::string> refused_with(const std::vector<std::string>& argv, const fs::path& log) {
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const pid_t pid = testing::spawn(argv, {}, null_in.get(), null_out.get(), log);
  int status = 0;
  const bool ended = pid > 0 && ::waitpid(pid, &status, 0) == pid;
  std::ifstream in(log);
  const std::string said((std::istreambuf_iterator<char>(in)), {});
  return {ended && WIFEXITED(status) && WEXITSTATUS(status) == 1, said};
}

// scripts/run-session as the planted user, for each form its place can be
// planted in: it names what stands there and who may remove it, and runs
// nothing.
TEST(PlantedPrivatePlaceRunSession, NamesWhatStandsThereAndWhoMayRemoveIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to plant the place";
  // The user and its place go last, whatever the test left there.
  const testing::OtherUser planted = testing::OtherUser::suite(kPlantedRunSessionUser);
  ASSERT_TRUE(planted.ready()) << planted.problem();
  const testing::SuiteFolder folder("planted-run-session", "/tmp", 0755);
  ASSERT_FALSE(folder.path().empty()) << "no folder could be made in /tmp";
  const fs::path& root = folder.path();
  const fs::path place = "/tmp/zarim-" + std::to_string(kPlantedRunSessionUser);
  // The script from names the user can reach, as the other tests run it.
  copy_run_session(root);
  ASSERT_EQ(::chown((root / "home").c_str(), kPlantedRunSessionUser, kPlantedRunSessionUser), 0);
  const fs::path ran = root / "home" / "ran";

  const std::string user = "uid " + std::to_string(kPlantedRunSessionUser);
  const std::string me = place.string();
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::vector<std::string> words;
  };
  const auto owned = [&](uid_t owner) { ASSERT_EQ(::lchown(place.c_str(), owner, owner), 0); };
  const std::vector<Case> cases = {
      {"root's link", [&] { fs::create_symlink(root / "home", place); },
       {me + " is a symbolic link to " + (root / "home").string() + " (the link's owner: uid 0 (root)), not a folder",
        "another user may have made it", "ask them or root to remove it", "sudo rm " + me + ","}},
      {"the user's own link",
       [&] {
         fs::create_symlink(root / "home", place);
         owned(kPlantedRunSessionUser);
       },
       {"is a symbolic link to", "the link's owner: " + user, "remove it (rm " + me + ") and start again"}},
      {"another user's folder",
       [&] {
         fs::create_directory(place);
         fs::permissions(place, fs::perms(0700));
         owned(kPlantedRunSessionUser + 1);
       },
       {me + " is a folder of uid " + std::to_string(kPlantedRunSessionUser + 1) + " (mode 0700), not of this user, " +
            user,
        "sudo rm -r " + me + ","}},
      {"a file",
       [&] {
         std::ofstream(place) << "planted";
         owned(kPlantedRunSessionUser);
       },
       {me + " is a regular file of " + user + " (mode 0644), not a folder", "remove it (rm " + me + ")"}},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); },
       {me + " is a fifo of uid 0 (root) (mode 0600), not a folder", "sudo rm " + me + ","}},
      {"a wider mode",
       [&] {
         fs::create_directory(place);
         fs::permissions(place, fs::perms(0755));
         owned(kPlantedRunSessionUser);
       },
       {me + " is this user's folder but of mode 0755, not 0700", "remove it (rm -r " + me + ";", "Permission denied",
        "sudo rm -r " + me + ")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(place, ec);
    ASSERT_NO_FATAL_FAILURE(c.plant());
    std::vector<std::string> argv = planted.prefix();
    for (const std::string& a : {std::string("/usr/bin/env"), std::string("-i"), "HOME=" + (root / "home").string(),
                                 std::string("PATH=/usr/bin:/bin"), (root / "app" / "run-session").string(),
                                 (root / "program").string(), ran.string()}) {
      argv.push_back(a);
    }
    const auto [refused, said] = refused_with(argv, root / "run-session.log");
    EXPECT_TRUE(refused) << said;
    for (const auto& part : c.words) EXPECT_NE(said.find(part), std::string::npos) << "«" << part << "» in: " << said;
    EXPECT_NE(said.find("; nothing was started"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(ran)) << "its program ran";
  }
}

// scripts/run-session as root, whose place another user planted (in a /tmp
// of the run's own): root, who may remove it, is told to look at it and
// remove it, never to ask root.
TEST(PlantedPrivatePlaceRunSession, RootIsToldToRemoveWhatAnotherUserPlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant the place in a /tmp of its own";
  // Outside /tmp, which the run replaces.
  const testing::SuiteFolder folder("planted-root-run-session", "/var/tmp");
  ASSERT_FALSE(folder.path().empty()) << "no folder could be made in /var/tmp";
  const fs::path& root = folder.path();
  copy_run_session(root);
  const fs::path ran = root / "home" / "ran";
  const std::string planter = std::to_string(kPlantedRunSessionUser);
  const std::vector<std::string> argv = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
      "mount -t tmpfs -o mode=1777 zarim-test-tmp /tmp && ln -s /var/tmp /tmp/zarim-0 && "
      "chown -h " + planter + ":" + planter + " /tmp/zarim-0 && exec \"$@\"",
      "sh", "/usr/bin/env", "-i", "HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin",
      (root / "app" / "run-session").string(), (root / "program").string(), ran.string()};
  const auto [refused, said] = refused_with(argv, root / "run-session.log");
  EXPECT_TRUE(refused) << said;
  for (const std::string& part :
       {std::string("/tmp/zarim-0 is a symbolic link to /var/tmp (the link's owner: uid ") + planter,
        std::string("another user may have made it"), std::string("look at it (ls -la /tmp/zarim-0)"),
        std::string("then remove it (rm /tmp/zarim-0) and start again"), std::string("; nothing was started")}) {
    EXPECT_NE(said.find(part), std::string::npos) << "«" << part << "» in: " << said;
  }
  for (const char* never : {"ask them or root", "sudo"}) EXPECT_EQ(said.find(never), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(ran)) << "its program ran";
}

}  // namespace
}  // namespace zarim
