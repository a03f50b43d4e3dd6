// A browser session of an ordinary user, made for the test, end to end: the
// driver program runs as that user beside the user's own signed copy of the
// runner, under root's launcher, with the user's own home, session bus and
// unlocked keyring, and a managed run serving the page. The session starts,
// snapshots, clicks a link (approved) and stops; the runner's origin broker
// runs as the user, without capabilities, while the session lasts, and ends
// with it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/gtk_shell/testing/desktop_session.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::wait_until;

constexpr uid_t kTestUser = 65534;
constexpr char kManagedRun[] = "managed-run-user-0001";

// A file of /proc/<pid>; what was read when the process ends meanwhile.
std::string file_text(const fs::path& file) {
  std::string text;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[4096];
  for (ssize_t n; fd && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;
  std::string name;
  std::string cmdline;  // NULs as spaces
};

std::optional<ProcessInfo> process_info(pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid);
  const std::string stat = file_text(dir / "stat");
  const auto open = stat.find('('), close = stat.rfind(')');
  ProcessInfo info;
  info.pid = pid;
  if (open == std::string::npos || close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %c %d", &info.state, &info.parent) != 2) {
    return std::nullopt;
  }
  info.name = stat.substr(open + 1, close - open - 1);
  info.cmdline = file_text(dir / "cmdline");
  std::replace(info.cmdline.begin(), info.cmdline.end(), '\0', ' ');
  return info;
}

// The children of `parent` that have not ended.
std::vector<ProcessInfo> live_children(pid_t parent) {
  std::vector<ProcessInfo> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto info = process_info(std::stoi(name));
    if (info && info->parent == parent && info->state != 'Z' && info->state != 'X') found.push_back(*info);
  }
  return found;
}

bool gone(pid_t pid) {
  const auto info = process_info(pid);
  return !info || info->state == 'Z' || info->state == 'X';
}

// "Name:\t<value>" of /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":\t")) return line.substr(name.size() + 2);
  }
  return {};
}

class BrowserSessionAsAUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to own the launcher";
    char pattern[] = "/tmp/zarim-user-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    fs::permissions(root_, fs::perms(0755));
    for (const char* d : {"home/project", "tools", "tmp", "run", "keyring", "app"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);

    testing::write_development_server(root_ / "tools");
    std::ofstream(root_ / "home" / "project" / "index.html")
        << "<!doctype html><html><head><meta charset=utf-8><title>Начало</title></head><body>"
           "<input id=name type=text aria-label='Имя' autocomplete=off>"
           "<p id=echo aria-label=echo>echo:</p>"
           "<a href='/next.html' aria-label='Дальше'>Дальше</a>"
           "<script>const field = document.getElementById('name');"
           "field.addEventListener('input', () => {"
           "  document.getElementById('echo').textContent = 'echo:' + field.value; });</script>"
           "</body></html>\n";
    std::ofstream(root_ / "home" / "project" / "next.html")
        << "<!doctype html><html><head><meta charset=utf-8><title>Пришли</title></head><body>"
           "<p aria-label='arrived'>arrived</p></body></html>\n";

    // The program's folder: the driver and the launcher (the user may not
    // reach the build tree, in a home of mode 0700), and beside them the
    // user's own copy of the packaged runner with its signature.
    for (const auto& [built, name] : {std::pair{ZARIM_IPC_DRIVER_PATH, "zarim-ipc-driver"},
                                      std::pair{ZARIM_SANDBOX_LAUNCHER_PATH, "zarim-sandbox-exec"}}) {
      std::error_code ec;
      fs::create_hard_link(built, root_ / "app" / name, ec);
      if (ec) fs::copy_file(built, root_ / "app" / name);
    }
    fs::copy_file(ZARIM_BROWSER_RUNNER_PATH, root_ / "app" / "zarim-browser-runner");
    fs::copy_file(std::string(ZARIM_BROWSER_RUNNER_PATH) + ".sig", root_ / "app" / "zarim-browser-runner.sig");
    fs::permissions(root_ / "app" / "zarim-browser-runner", fs::perms(0755));
    ASSERT_EQ(::chown((root_ / "app" / "zarim-browser-runner").c_str(), kTestUser, kTestUser), 0);
    for (const char* d : {"home", "tools", "tmp", "run"}) {
      ASSERT_EQ(std::system(("chown -R 65534:65534 " + (root_ / d).string()).c_str()), 0);
    }
    // The launcher stays root's, as the driver's check wants it.
    struct stat launcher {};
    ASSERT_EQ(::stat((root_ / "app" / "zarim-sandbox-exec").c_str(), &launcher), 0);
    ASSERT_EQ(launcher.st_uid, 0u);

    keyring_ = std::make_unique<testing::PrivateKeyring>(root_ / "keyring", kTestUser);
    ASSERT_TRUE(keyring_->ready()) << "no session bus and keyring of the user (dbus-daemon, gnome-keyring-daemon)";
    desktop_ = testing::DesktopSession::start();
    ASSERT_NE(desktop_, nullptr) << "no private X server (Xvfb)";
    ASSERT_TRUE(desktop_->share_authority(kTestUser));
  }
  void TearDown() override {
    desktop_.reset();
    keyring_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::unique_ptr<DriverSession> start_driver() {
    std::vector<std::string> program = testing::as_user_prefix(kTestUser);
    program.push_back((root_ / "app" / "zarim-ipc-driver").string());
    return std::make_unique<DriverSession>(
        root_ / "home", root_ / "driver.stderr",
        std::vector<std::string>{"PATH=" + (root_ / "tools").string() + ":/usr/bin:/bin",
                                 "TMPDIR=" + (root_ / "tmp").string(),
                                 "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 "ZARIM_DRIVER_SANDBOX_LAUNCHER=" + (root_ / "app" / "zarim-sandbox-exec").string(),
                                 "DISPLAY=" + desktop_->display(),
                                 "XAUTHORITY=" + desktop_->authority()},
        program);
  }

  // An approved audited call: the first one starts the store's opening and
  // is refused, before any dialog, until it is ready.
  static Json audited(DriverSession& driver, const Json& line) {
    driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    Json reply;
    do {
      reply = driver.send(line);
    } while (reply.contains("error") && reply["error"].is_object() &&
             reply["error"].value("code", "") == "operation_receipt_initializing");
    return reply;
  }

  Json tool(DriverSession& driver, const std::string& name, const Json& arguments, bool approved) {
    Json request = {{"workspaceId", workspace_}, {"serverChallenge", std::string(64, 'c')},
                    {"requestId", "request-" + std::to_string(++calls_)}, {"callId", "call-" + std::to_string(calls_)},
                    {"toolName", name}, {"arguments", arguments}};
    if (approved) {
      Json preview = driver.send(Json{{"cmd", "inspect_browser_tool"},
                                      {"args", {{"request", {{"workspaceId", workspace_}, {"toolName", name},
                                                             {"arguments", arguments}}}}}});
      EXPECT_TRUE(preview.contains("ok")) << preview.dump();
      if (!preview.contains("ok")) return preview;
      request["expectedActionSha256"] = preview["ok"]["actionSha256"];
      driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    }
    return driver.send(Json{{"cmd", "execute_browser_tool"}, {"args", {{"request", request}}}});
  }

  // The tool's output, parsed; null when the call failed.
  static Json output_of(const Json& reply) {
    if (!reply.contains("ok") || !reply["ok"].contains("output")) return Json();
    return Json::parse(reply["ok"]["output"].get<std::string>());
  }

  // Opens the project folder as the workspace and starts its development
  // server as a managed run; the server's port, or "" when either fails.
  std::string open_project_with_server(DriverSession& driver) {
    const fs::path project = root_ / "home" / "project";
    driver.send(Json{{"script", {{"picker", Json::array({project.string()})}}}});
    Json opened = driver.send(Json{{"cmd", "pick_and_open_workspace"}, {"args", {{"request", Json::object()}}}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << driver.stderr_text();
    if (!opened.contains("ok")) return {};
    workspace_ = opened["ok"]["data"]["workspace"]["id"].get<std::string>();
    Json managed = audited(driver, Json{{"cmd", "start_managed_command"},
                                        {"args", {{"request", {{"operationId", "operation-0000010001"},
                                                               {"workspaceId", workspace_},
                                                               {"runId", kManagedRun},
                                                               {"presetId", "npmDev"}}}}}});
    EXPECT_TRUE(managed.contains("ok")) << managed.dump();
    if (!managed.contains("ok")) return {};
    EXPECT_TRUE(wait_until([&] { return fs::exists(project / "port"); })) << "the managed run's server does not listen";
    std::string port;
    std::ifstream(project / "port") >> port;
    return port;
  }

  static Json start_arguments(const std::string& port) {
    return Json{{"origin", "http://127.0.0.1:" + port},
                {"managed_run_id", kManagedRun},
                {"viewport_width", 800},
                {"viewport_height", 600}};
  }

  static Json node_named(const Json& snapshot, std::string_view name) {
    for (const auto& node : snapshot["nodes"]) {
      if (node["name"] == name) return node;
    }
    return Json();
  }

  fs::path root_;
  std::unique_ptr<testing::PrivateKeyring> keyring_;
  std::unique_ptr<testing::DesktopSession> desktop_;
  std::string workspace_;
  int calls_ = 0;
};

TEST_F(BrowserSessionAsAUser, StartsSnapshotsFillsClicksAndStopsWithItsBrokerAlongside) {
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const std::string port = open_project_with_server(*driver);
  ASSERT_FALSE(port.empty());
  const Json started = tool(*driver, "browser_start", start_arguments(port), true);
  const Json started_output = output_of(started);
  ASSERT_TRUE(started_output.is_object() && started_output["kind"] == "started")
      << started.dump() << driver->stderr_text();
  const Json session{{"session_id", started_output["status"]["sessionId"]}};

  // The runner, executed in the launcher's place as the driver's child, and
  // its broker, the launcher's own child.
  std::vector<ProcessInfo> runners;
  for (auto& child : live_children(driver->pid())) {
    if (child.name == "zarim-browser-r") runners.push_back(child);
  }
  ASSERT_EQ(runners.size(), 1u);
  std::vector<ProcessInfo> brokers;
  for (auto& child : live_children(runners.front().pid)) {
    if (child.cmdline.find("--origin-broker") != std::string::npos) brokers.push_back(child);
  }
  ASSERT_EQ(brokers.size(), 1u) << "no origin broker beside the runner";
  const pid_t broker = brokers.front().pid;
  EXPECT_EQ(status_field(broker, "Uid"), "65534\t65534\t65534\t65534");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(status_field(broker, set), "0000000000000000") << set;
  }
  EXPECT_EQ(status_field(broker, "NoNewPrivs"), "1");

  const Json first = output_of(tool(*driver, "browser_snapshot", session, false));
  ASSERT_EQ(first["kind"], "snapshot") << first.dump();
  EXPECT_EQ(first["snapshot"]["title"], "Начало");
  const Json field = node_named(first["snapshot"], "Имя");
  ASSERT_TRUE(field.is_object()) << first.dump();

  Json fill = session;
  fill["snapshot_id"] = first["snapshot"]["snapshotId"];
  fill["node_id"] = field["nodeId"];
  fill["value"] = "Ада Лавлейс";
  const Json filled = tool(*driver, "browser_fill", fill, true);
  EXPECT_EQ(output_of(filled)["kind"], "interaction") << filled.dump();
  Json typed;
  EXPECT_TRUE(wait_until([&] {
    typed = output_of(tool(*driver, "browser_snapshot", session, false));
    const Json echo = typed["kind"] == "snapshot" ? node_named(typed["snapshot"], "echo") : Json();
    return echo.is_object() && echo["text"] == "echo:Ада Лавлейс";
  })) << typed.dump();
  const Json link = node_named(typed["snapshot"], "Дальше");
  ASSERT_TRUE(link.is_object()) << typed.dump();

  Json click = session;
  click["snapshot_id"] = typed["snapshot"]["snapshotId"];
  click["node_id"] = link["nodeId"];
  const Json clicked = tool(*driver, "browser_click", click, true);
  EXPECT_EQ(output_of(clicked)["kind"], "interaction") << clicked.dump();
  Json after;
  EXPECT_TRUE(wait_until([&] {
    after = output_of(tool(*driver, "browser_snapshot", session, false));
    return after["kind"] == "snapshot" && after["snapshot"]["title"] == "Пришли";
  })) << after.dump();
  EXPECT_TRUE(node_named(after["snapshot"], "arrived").is_object()) << after.dump();
  EXPECT_FALSE(gone(broker)) << "the broker ended during the session";

  const Json stopped = tool(*driver, "browser_stop", session, true);
  EXPECT_EQ(output_of(stopped)["kind"], "stopped") << stopped.dump();
  EXPECT_TRUE(wait_until([&] { return gone(runners.front().pid) && gone(broker); }))
      << "the runner or its broker outlives the session";
  EXPECT_EQ(driver->end(), 0);
  const std::string log = driver->stderr_text();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

// A build the user did not make: the runner beside the program is root's. The
// owner check refuses it, and both the status the page shows from the start
// and the refused start say so, with who owns it and who would have to.
TEST_F(BrowserSessionAsAUser, ARunnerOfAnotherOwnerIsNamedAsSuch) {
  ASSERT_EQ(::chown((root_ / "app" / "zarim-browser-runner").c_str(), 0, 0), 0);
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const Json status = driver->send(Json{{"cmd", "get_browser_runner_foundation_status"}});
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["statusCode"], "packaged_runner_mismatch");
  const Json problem = status["ok"]["packagedRunnerProblem"];
  EXPECT_EQ(problem["reason"], "runner_foreign_owner") << problem.dump();
  EXPECT_EQ(problem["runnerPath"], (root_ / "app" / "zarim-browser-runner").string());
  EXPECT_EQ(problem["runnerOwnerUid"], 0);
  EXPECT_EQ(problem["runnerOwner"], "root");
  EXPECT_EQ(problem["userUid"], kTestUser);
  EXPECT_EQ(problem["user"], "nobody");

  const std::string port = open_project_with_server(*driver);
  ASSERT_FALSE(port.empty());
  const Json refused = tool(*driver, "browser_start", start_arguments(port), true);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  const Json error = refused["error"];
  EXPECT_EQ(error["code"], "browser_operation_failed") << error.dump();
  EXPECT_EQ(error["details"]["reason"], "runner_foreign_owner") << error.dump();
  EXPECT_EQ(error["details"]["runnerOwner"], "root");
  EXPECT_EQ(error["details"]["user"], "nobody");
  const std::string message = error["message"];
  EXPECT_NE(message.find("belongs to uid 0 (root), but the program runs as uid 65534 (nobody)"), std::string::npos)
      << message;
  EXPECT_NE(message.find("its file belongs to the user who runs the program"), std::string::npos) << message;
  EXPECT_NE(message.find("chown nobody " + (root_ / "app" / "zarim-browser-runner").string()), std::string::npos)
      << message;
  for (const auto& child : live_children(driver->pid())) {
    EXPECT_NE(child.name, "zarim-browser-r") << "a runner was started";
  }
  EXPECT_EQ(driver->end(), 0);
}

// Revoking everything stops the development server and the browser session
// on it, and the summary counts both: the session's runner is a process too.
TEST_F(BrowserSessionAsAUser, RevocationCountsTheServerAndTheSessionsRunner) {
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const std::string port = open_project_with_server(*driver);
  ASSERT_FALSE(port.empty());
  const Json started = output_of(tool(*driver, "browser_start", start_arguments(port), true));
  ASSERT_EQ(started["kind"], "started") << started.dump() << driver->stderr_text();
  std::vector<pid_t> runners;
  for (auto& child : live_children(driver->pid())) {
    if (child.name == "zarim-browser-r") runners.push_back(child.pid);
  }
  ASSERT_EQ(runners.size(), 1u);

  const Json revoked = driver->send(Json{{"cmd", "revoke_local_authorities"}});
  ASSERT_TRUE(revoked.contains("ok")) << revoked.dump();
  const Json summary = revoked["ok"].contains("data") ? revoked["ok"]["data"] : revoked["ok"];
  EXPECT_EQ(summary["revokedWorkspaces"], 1) << summary.dump();
  EXPECT_EQ(summary["stoppedBrowserSessions"], 1) << summary.dump();
  EXPECT_EQ(summary["stoppedProcesses"], 2) << summary.dump();
  EXPECT_TRUE(wait_until([&] { return gone(runners.front()); })) << "the runner outlives the revocation";
  EXPECT_EQ(driver->end(), 0);
}

}  // namespace
}  // namespace zarim
