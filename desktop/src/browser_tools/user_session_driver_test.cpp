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

#include "desktop/src/browser_tools/testing/browser_driver_fixture.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/testing/proc_files.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::wait_until;

constexpr uid_t kTestUser = testing::kBrowserTestUser;
constexpr char kManagedRun[] = "managed-run-user-0001";

std::string file_text(const fs::path& file) { return testing::proc_text(file); }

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
  for (const pid_t pid : testing::process_ids()) {
    const auto info = process_info(pid);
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

class BrowserSessionAsAUser : public ::testing::Test, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to own the launcher";
    ASSERT_NO_FATAL_FAILURE(make_root("user-browser"));
    std::ofstream(root() / "home" / "project" / "index.html")
        << "<!doctype html><html><head><meta charset=utf-8><title>Начало</title></head><body>"
           "<input id=name type=text aria-label='Имя' autocomplete=off>"
           "<p id=echo aria-label=echo>echo:</p>"
           "<a href='/next.html' aria-label='Дальше'>Дальше</a>"
           "<script>const field = document.getElementById('name');"
           "field.addEventListener('input', () => {"
           "  document.getElementById('echo').textContent = 'echo:' + field.value; });</script>"
           "</body></html>\n";
    write_arrival_page();
    // The launcher stays root's, as the driver's check wants it.
    struct stat launcher {};
    ASSERT_EQ(::stat((root() / "app" / "zarim-sandbox-exec").c_str(), &launcher), 0);
    ASSERT_EQ(launcher.st_uid, 0u);
    // The user's own home and copy of the packaged runner, session bus and keyring.
    ASSERT_NO_FATAL_FAILURE(start_servers(kTestUser));
  }

  std::string open_project_with_server(DriverSession& driver) {
    return BrowserDriverFixture::open_project_with_server(driver, kManagedRun, "operation-0000010001");
  }

  static Json start_arguments(const std::string& port) {
    return Json{{"origin", "http://127.0.0.1:" + port},
                {"managed_run_id", kManagedRun},
                {"viewport_width", 800},
                {"viewport_height", 600}};
  }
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
  ASSERT_TRUE(node_named(typed["snapshot"], "Дальше").is_object()) << typed.dump();

  const Json after = follow_link(*driver, session, typed, "Дальше");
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
// owner check refuses it; the status and the refused start keep exactly their
// shapes (the page words their codes), and the application's log names the
// file, its owner and mode, and the user the program runs as.
TEST_F(BrowserSessionAsAUser, ARunnerOfAnotherOwnerIsRefusedInTheRepliesShapesAndNamedInTheLog) {
  const fs::path runner = root() / "app" / "zarim-browser-runner";
  ASSERT_EQ(::chown(runner.c_str(), 0, 0), 0);
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const Json status = driver->send(Json{{"cmd", "get_browser_runner_foundation_status"}});
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["statusCode"], "packaged_runner_mismatch");
  EXPECT_EQ(status["ok"].size(), 23u) << status.dump();
  EXPECT_FALSE(status["ok"].contains("packagedRunnerProblem")) << status.dump();
  const std::string named = "the runner file " + runner.string() +
                            " belongs to uid 0 (root), but the program runs as uid 65534 (nobody)";
  const std::string facts = "[runner_foreign_owner; owner uid 0 (root), mode 0755]";
  EXPECT_TRUE(wait_until([&] {
    const std::string log = driver->stderr_text();
    return log.find("zarim: the isolated browser cannot be offered (packaged_runner_mismatch): " + named) !=
               std::string::npos &&
           log.find(facts) != std::string::npos;
  })) << driver->stderr_text();

  const std::string port = open_project_with_server(*driver);
  ASSERT_FALSE(port.empty());
  const Json refused = tool(*driver, "browser_start", start_arguments(port), true);
  EXPECT_EQ(refused["error"],
            Json::parse(R"({"code":"browser_operation_failed","message":"The isolated browser operation failed closed."})"))
      << refused.dump();
  EXPECT_TRUE(wait_until([&] {
    return driver->stderr_text().find("zarim: a browser session did not start (BROWSER_AUTHENTICATION_FAILED, "
                                      "runner_foreign_owner): " + named) != std::string::npos;
  })) << driver->stderr_text();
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
