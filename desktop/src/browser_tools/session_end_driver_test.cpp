// Every end of a browser session is said, end to end: the driver program with
// the real runner and its nested display server, and a development server
// that ends when asked. A live session loses its nested display server or
// its runner to a signal from outside, or its managed run ends; without any
// request the application's log gets one line naming the session, what ended
// and how (with the last lines of standard error of the runner and the
// server when one of them ended), and the session's status call is then
// refused as the session being gone.

#include <signal.h>
#include <unistd.h>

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
#include "desktop/tools/ipc_driver/testing/private_folder.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::proc_text;
using testing::DriverSession;
using testing::wait_until;

constexpr char kManagedRun[] = "managed-run-ends-0001";

// The development server of `npm run dev`: it serves the workspace until the
// file "quit" appears there, then exits with status 3.
constexpr char kQuittingServer[] = R"(#!/usr/bin/python3
import http.server, os, threading, time
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)
with open('port.part', 'w') as f: f.write(str(server.server_address[1]))
os.rename('port.part', 'port')
threading.Thread(target=server.serve_forever, daemon=True).start()
while not os.path.exists('quit'):
    time.sleep(0.05)
os._exit(3)
)";


// The live process group leader whose command line holds `needle`.
std::optional<pid_t> leader_with(const std::string& needle) {
  for (const pid_t pid : testing::process_ids()) {
    const std::string folder = "/proc/" + std::to_string(pid);
    if (proc_text(folder + "/cmdline").find(needle) == std::string::npos) continue;
    const std::string stat = proc_text(folder + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // ") S ppid pgrp ..."
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0, group = 0;
    fields >> state >> parent >> group;
    if (state != "Z" && group == pid) return group;
  }
  return std::nullopt;
}

// The nested display server of the driver's one session: the process whose
// "-name" is the server folder the driver `driver` made in its private folder.
std::optional<pid_t> nested_server_of(pid_t driver) {
  const fs::path folder = testing::private_folder_of(driver);
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("zarim-browser-display-")) continue;
    // The server itself, not its launcher, whose command line holds the
    // same name: the server's is its own program's.
    const std::string wanted = std::string("-name") + '\0' + name + '\0';
    for (const pid_t pid : testing::process_ids()) {
      const std::string cmdline = proc_text("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline.starts_with("/usr/bin/Xephyr") && cmdline.find(wanted) != std::string::npos) return pid;
    }
  }
  return std::nullopt;
}

enum class Ending { kNestedServerKilled, kRunnerTerminated, kManagedRunExits };

struct EndCase {
  const char* name;
  Ending ending;
  // What the session's line says after "ended (".
  const char* reason;
  std::vector<std::string> words;
};

class BrowserSessionEndsSaid : public ::testing::TestWithParam<EndCase>, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    // Signals to the runner and its server, which run as root here.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_NO_FATAL_FAILURE(make_root("session-end"));
    std::ofstream(root() / "tools" / "npm") << kQuittingServer;
    fs::permissions(root() / "tools" / "npm", fs::perms(0755));
    write_index_page("Конец");
    ASSERT_NO_FATAL_FAILURE(start_servers(std::nullopt));
  }
};

TEST_P(BrowserSessionEndsSaid, TheLogSaysWhyAndTheStatusCallFindsTheSessionGone) {
  const EndCase& c = GetParam();
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const std::string port = open_project_with_server(*driver, kManagedRun, "operation-0000030001");
  ASSERT_FALSE(port.empty());
  const Json start = tool(*driver, "browser_start",
                          Json{{"origin", "http://127.0.0.1:" + port},
                               {"managed_run_id", kManagedRun},
                               {"viewport_width", 800},
                               {"viewport_height", 600}},
                          true);
  const Json started = output_of(start);
  ASSERT_TRUE(started.is_object() && started["kind"] == "started") << start.dump() << driver->stderr_text();
  const std::string session_id = started["status"]["sessionId"].get<std::string>();
  const Json session{{"session_id", session_id}};
  Json shown;
  ASSERT_TRUE(wait_until([&] {
    shown = output_of(tool(*driver, "browser_snapshot", session, false));
    return shown["kind"] == "snapshot" && shown["snapshot"]["title"] == "Конец";
  })) << shown.dump();

  switch (c.ending) {
    case Ending::kNestedServerKilled: {
      const auto server = nested_server_of(driver->pid());
      ASSERT_TRUE(server) << "no nested server of the session";
      ASSERT_EQ(::kill(*server, SIGKILL), 0);
      break;
    }
    case Ending::kRunnerTerminated: {
      const auto runner = leader_with(std::string("--session-id") + '\0' + session_id + '\0');
      ASSERT_TRUE(runner) << "no runner of the session";
      ASSERT_EQ(::kill(*runner, SIGTERM), 0);
      break;
    }
    case Ending::kManagedRunExits:
      std::ofstream(root() / "home" / "project" / "quit").close();
      break;
  }

  // Said without any request. When the run's end ended the session, the
  // session's line points at the run's own line, which is already there.
  const std::string headline = "zarim: browser session " + session_id + " ended (";
  const std::string run_line =
      std::string("zarim: background run ") + kManagedRun + " (npm run dev) ended: exited with code 3";
  std::string log;
  ASSERT_TRUE(wait_until([&] {
    log = driver->stderr_text();
    return log.find(headline) != std::string::npos &&
           (c.ending != Ending::kManagedRunExits || log.find(run_line) != std::string::npos);
  })) << log;
  const std::string line = log.substr(log.find(headline), log.find('\n', log.find(headline)) - log.find(headline));
  EXPECT_TRUE(line.starts_with(headline + c.reason + "): ")) << log;
  for (const auto& word : c.words) EXPECT_NE(line.find(word), std::string::npos) << word << "\n" << log;
  if (c.ending == Ending::kManagedRunExits) {
    EXPECT_LT(log.find(run_line), log.find(headline)) << log;
  }

  // The status call finds the session gone, and the log has the one line.
  const Json status = tool(*driver, "browser_status", session, false);
  ASSERT_TRUE(status.contains("error")) << status.dump();
  EXPECT_EQ(status["error"]["code"], "browser_operation_failed") << status.dump();
  const Json again = tool(*driver, "browser_status", session, false);
  EXPECT_EQ(again["error"]["code"], "browser_binding_mismatch") << again.dump();
  log = driver->stderr_text();
  EXPECT_EQ(log.find(headline), log.rfind(headline)) << log;
  EXPECT_EQ(driver->end(), 0);
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, BrowserSessionEndsSaid,
    ::testing::Values(
        EndCase{"NestedServerKilled", Ending::kNestedServerKilled, "display_ended",
                {"its nested display server was killed by signal 9 (SIGKILL)", "the runner "}},
        EndCase{"RunnerTerminated", Ending::kRunnerTerminated, "runner_ended",
                {"the runner was killed by signal 15 (SIGTERM)"}},
        EndCase{"ManagedRunExits", Ending::kManagedRunExits, "run_ended",
                {std::string("its managed run ") + kManagedRun + " ended"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarim
