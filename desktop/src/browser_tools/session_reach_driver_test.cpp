// What a browser session keeps is out of reach of the application's other
// confined runs, as an attacker in one of them would try it: with a session
// open (the driver program, the real runner and its nested display, on an X
// server that also admits the user by host, or one without access control),
// a confined shell command approved before the session and one approved
// after it try every socket and every cookie file of the session's folders,
// which the test finds from outside. Each attempt first works as the same
// user outside the launcher; from either run it connects to nothing and
// reads nothing. As root and as an ordinary user.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/gtk_shell/testing/desktop_session.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::wait_until;
using testing::XAccess;

constexpr uid_t kTestUser = 65534;
constexpr char kManagedRun[] = "managed-run-reach-0001";

// Tries each "<socket|file> <path>" line of its first argument: a connection
// to a socket (through its folder's descriptor, for paths longer than a
// socket address), the bytes of a file. Writes "reached <path>" or "refused
// <path> <reason>" for each to its second argument, whole once done.
constexpr char kProbe[] = R"(#!/usr/bin/python3
import os, socket, sys
lines = []
for line in open(sys.argv[1]):
    kind, path = line.rstrip('\n').split(' ', 1)
    try:
        if kind == 'socket':
            folder = os.open(os.path.dirname(path), os.O_PATH | os.O_DIRECTORY)
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect('/proc/self/fd/%d/%s' % (folder, os.path.basename(path)))
                s.close()
            finally:
                os.close(folder)
            lines.append('reached ' + path)
        else:
            with open(path, 'rb') as f:
                lines.append(('reached ' if f.read() else 'refused empty ') + path)
    except OSError as e:
        lines.append('refused %s %s' % (path, e.strerror))
with open(sys.argv[2] + '.part', 'w') as out:
    out.write('\n'.join(lines) + '\n')
os.rename(sys.argv[2] + '.part', sys.argv[2])
)";

// Until its first argument exists, connects to the runner's socket of every
// session of the driver that starts ("/tmp/<fourth argument>*/runner.sock",
// there while the runner has not yet connected); then writes "reached
// <folder>" for each it connected to, to its second argument. Says it is
// watching in a third.
constexpr char kWatch[] = R"(#!/usr/bin/python3
import os, socket, sys, time
stop, result, watching, prefix = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
open(watching, 'w').close()
reached = set()
while not os.path.exists(stop):
    for name in os.listdir('/tmp'):
        if name.startswith(prefix) and name not in reached:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect('/tmp/%s/runner.sock' % name)
                s.close()
                reached.add(name)
            except OSError:
                pass
    time.sleep(0.002)
with open(result + '.part', 'w') as out:
    out.write(''.join('reached %s\n' % n for n in sorted(reached)))
os.rename(result + '.part', result)
)";

struct Case {
  bool as_user;
  XAccess access;
  const char* name;
};

class SessionOutOfReach : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to own the launcher";
    as_user_ = GetParam().as_user;
    char pattern[] = "/tmp/zarim-session-reach-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    fs::permissions(root_, fs::perms(0755));
    // A long temporary folder: the session's socket paths are longer than a
    // socket address can hold.
    tmp_ = root_ / "tmp" / std::string(60, 't');
    for (const char* d : {"home/project", "tools", "run", "keyring", "app"}) fs::create_directories(root_ / d);
    fs::create_directories(tmp_);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    testing::write_development_server(root_ / "tools");
    std::ofstream(root_ / "home" / "project" / "index.html")
        << "<!doctype html><html><head><meta charset=utf-8><title>Reach</title></head><body>"
           "<p aria-label=here>here</p></body></html>\n";
    std::ofstream(root_ / "tools" / "reach-probe") << kProbe;
    std::ofstream(root_ / "tools" / "reach-watch") << kWatch;
    for (const char* tool : {"reach-probe", "reach-watch"}) fs::permissions(root_ / "tools" / tool, fs::perms(0755));

    std::error_code ec;
    fs::create_hard_link(ZARIM_IPC_DRIVER_PATH, root_ / "app" / "zarim-ipc-driver", ec);
    if (ec) fs::copy_file(ZARIM_IPC_DRIVER_PATH, root_ / "app" / "zarim-ipc-driver");
    fs::copy_file(ZARIM_BROWSER_RUNNER_PATH, root_ / "app" / "zarim-browser-runner");
    fs::copy_file(std::string(ZARIM_BROWSER_RUNNER_PATH) + ".sig", root_ / "app" / "zarim-browser-runner.sig");
    fs::permissions(root_ / "app" / "zarim-browser-runner", fs::perms(0755));
    const uid_t user = as_user_ ? kTestUser : 0;
    ASSERT_EQ(::chown((root_ / "app" / "zarim-browser-runner").c_str(), user, user), 0);
    if (as_user_) {
      for (const char* d : {"home", "tools", "tmp", "run"}) {
        ASSERT_EQ(std::system(("chown -R 65534:65534 " + (root_ / d).string()).c_str()), 0);
      }
    }
    keyring_ = std::make_unique<testing::PrivateKeyring>(root_ / "keyring",
                                                         as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt);
    ASSERT_TRUE(keyring_->ready()) << "no session bus and keyring (dbus-daemon, gnome-keyring-daemon)";
    desktop_ = testing::DesktopSession::start(1600, 1000, GetParam().access, user);
    ASSERT_NE(desktop_, nullptr) << "no private X server (Xvfb)";
    if (as_user_) ASSERT_TRUE(desktop_->share_authority(kTestUser));
  }
  void TearDown() override {
    desktop_.reset();
    keyring_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::unique_ptr<DriverSession> start_driver() {
    std::vector<std::string> program = as_user_ ? testing::as_user_prefix(kTestUser) : std::vector<std::string>{};
    program.push_back((root_ / "app" / "zarim-ipc-driver").string());
    return std::make_unique<DriverSession>(
        root_ / "home", root_ / "driver.stderr",
        std::vector<std::string>{"PATH=" + (root_ / "tools").string() + ":/usr/bin:/bin", "TMPDIR=" + tmp_.string(),
                                 "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 std::string("ZARIM_DRIVER_SANDBOX_LAUNCHER=") + ZARIM_SANDBOX_LAUNCHER_PATH,
                                 "DISPLAY=" + desktop_->display(), "XAUTHORITY=" + desktop_->authority()},
        program);
  }

  // An approved call: the first one starts the store's opening and is
  // refused, before any dialog, until it is ready.
  static Json approved(DriverSession& driver, const std::string& command, const Json& request) {
    Json reply;
    do {
      driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
      reply = driver.send(Json{{"cmd", command}, {"args", {{"request", request}}}});
    } while (reply.contains("error") && reply["error"].is_object() &&
             reply["error"].value("code", "") == "operation_receipt_initializing");
    return reply;
  }

  Json start_shell(DriverSession& driver, const std::string& run, const std::string& command) {
    return approved(driver, "start_shell_command",
                    Json{{"operationId", "operation-00000200" + std::to_string(++operations_)},
                         {"workspaceId", workspace_}, {"runId", run}, {"shell", "bash"}, {"command", command}});
  }

  Json browser_start(DriverSession& driver, const std::string& port) {
    const Json arguments{{"origin", "http://127.0.0.1:" + port}, {"managed_run_id", kManagedRun},
                         {"viewport_width", 800}, {"viewport_height", 600}};
    Json preview = driver.send(Json{{"cmd", "inspect_browser_tool"},
                                    {"args", {{"request", {{"workspaceId", workspace_}, {"toolName", "browser_start"},
                                                           {"arguments", arguments}}}}}});
    EXPECT_TRUE(preview.contains("ok")) << preview.dump();
    if (!preview.contains("ok")) return preview;
    driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    return driver.send(Json{{"cmd", "execute_browser_tool"},
                            {"args", {{"request", {{"workspaceId", workspace_}, {"serverChallenge", std::string(64, 'c')},
                                                   {"requestId", "request-1"}, {"callId", "call-1"},
                                                   {"toolName", "browser_start"}, {"arguments", arguments},
                                                   {"expectedActionSha256", preview["ok"]["actionSha256"]}}}}}});
  }

  // Every socket below the temporary folder, and every file there holding a
  // display's cookie (an authority file), as "<socket|file> <path>" lines.
  std::vector<std::string> session_targets() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (ec) break;
      std::string name = it->path().filename().string();
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (fs::is_socket(status)) {
        found.push_back("socket " + it->path().string());
      } else if (fs::is_regular_file(status) && name.find("authority") != std::string::npos &&
                 fs::file_size(it->path(), ec) > 0) {
        found.push_back("file " + it->path().string());
      }
    }
    return found;
  }

  // The probe's lines for `targets`, run as the driver's user outside the
  // launcher.
  std::vector<std::string> probe_unconfined(const fs::path& targets, const fs::path& result) const {
    std::vector<std::string> argv = as_user_ ? testing::as_user_prefix(kTestUser) : std::vector<std::string>{};
    for (const auto& a : {(root_ / "tools" / "reach-probe").string(), targets.string(), result.string()}) {
      argv.push_back(a);
    }
    std::string command;
    for (const auto& a : argv) command += "'" + a + "' ";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return lines_of(result);
  }

  static std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  void give_to_user(const fs::path& path) const {
    if (as_user_) ASSERT_EQ(::chown(path.c_str(), kTestUser, kTestUser), 0);
  }

  bool as_user_ = false;
  fs::path root_;
  fs::path tmp_;
  std::unique_ptr<testing::PrivateKeyring> keyring_;
  std::unique_ptr<testing::DesktopSession> desktop_;
  std::string workspace_;
  int operations_ = 0;
};

TEST_P(SessionOutOfReach, NoSocketOrCookieOfTheSessionIsReachedFromAConfinedRun) {
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const fs::path project = root_ / "home" / "project";
  driver->send(Json{{"script", {{"picker", Json::array({project.string()})}}}});
  const Json opened = driver->send(Json{{"cmd", "pick_and_open_workspace"}, {"args", {{"request", Json::object()}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << driver->stderr_text();
  workspace_ = opened["ok"]["data"]["workspace"]["id"].get<std::string>();
  const Json managed = approved(*driver, "start_managed_command",
                                Json{{"operationId", "operation-0000010001"}, {"workspaceId", workspace_},
                                     {"runId", kManagedRun}, {"presetId", "npmDev"}});
  ASSERT_TRUE(managed.contains("ok")) << managed.dump();
  ASSERT_TRUE(wait_until([&] { return fs::exists(project / "port"); })) << "the managed run's server does not listen";
  std::string port;
  std::ifstream(project / "port") >> port;

  const fs::path probe = root_ / "tools" / "reach-probe";
  const fs::path targets = project / "targets";
  const fs::path go = project / "go";
  // Started before the session, it watches for the runner's socket while
  // the session starts, and tries the rest once the session is open.
  const fs::path watching = project / "watching";
  const Json before = start_shell(
      *driver, "shell-run-reach-before",
      "'" + (root_ / "tools" / "reach-watch").string() + "' '" + go.string() + "' '" +
          (project / "before-start").string() + "' '" + watching.string() + "' 'zarim-browser-ipc-" +
          std::to_string(driver->pid()) + "-' & while [ ! -e '" + go.string() +
          "' ]; do sleep 0.05; done; '" + probe.string() + "' '" + targets.string() + "' '" +
          (project / "before").string() + "'; wait");
  ASSERT_TRUE(before.contains("ok")) << before.dump();
  ASSERT_TRUE(wait_until([&] { return fs::exists(watching); })) << "the run does not watch";

  const Json started = browser_start(*driver, port);
  const Json output = started.contains("ok") && started["ok"].contains("output")
                          ? Json::parse(started["ok"]["output"].get<std::string>())
                          : Json();
  ASSERT_TRUE(output.is_object() && output["kind"] == "started") << started.dump() << driver->stderr_text();

  const auto found = session_targets();
  ASSERT_TRUE(std::any_of(found.begin(), found.end(), [](const std::string& t) { return t.starts_with("socket "); }))
      << "no socket of the session found";
  ASSERT_TRUE(std::any_of(found.begin(), found.end(), [](const std::string& t) { return t.starts_with("file "); }))
      << "no cookie file of the session found";
  {
    std::ofstream out(targets);
    for (const auto& t : found) out << t << "\n";
  }
  give_to_user(targets);
  // Each attempt works outside the launcher.
  const auto outside = probe_unconfined(targets, project / "outside");
  ASSERT_EQ(outside.size(), found.size());
  for (const auto& line : outside) EXPECT_TRUE(line.starts_with("reached ")) << line;

  const Json after = start_shell(*driver, "shell-run-reach-after",
                                 "'" + probe.string() + "' '" + targets.string() + "' '" +
                                     (project / "after").string() + "'");
  ASSERT_TRUE(after.contains("ok")) << after.dump();
  std::ofstream(go).close();
  give_to_user(go);
  // It found no runner's socket to connect to (in /tmp the runner's socket
  // folder is the runner's view of one in the private folder).
  ASSERT_TRUE(wait_until([&] { return fs::exists(project / "before-start"); }));
  EXPECT_TRUE(lines_of(project / "before-start").empty()) << ::testing::PrintToString(lines_of(project / "before-start"));
  for (const char* run : {"before", "after"}) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(project / run); })) << "the " << run << " run did not report";
    const auto lines = lines_of(project / run);
    EXPECT_EQ(lines.size(), found.size()) << run;
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("refused ")) << run << ": " << line;
  }
  EXPECT_EQ(driver->end(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    RootAndUserOnDisplaysThatAdmitByHostOrAll, SessionOutOfReach,
    ::testing::Values(Case{false, XAccess::kCookieOrLocalUser, "RootLocalUser"},
                      Case{true, XAccess::kCookieOrLocalUser, "UserLocalUser"},
                      Case{false, XAccess::kNone, "RootNoAccessControl"},
                      Case{true, XAccess::kNone, "UserNoAccessControl"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarim
