// The driver's end, as the application's: a shell run that has just ended, a
// managed run still running and a browser session on the managed run's page
// (the real runner under the build tree's launcher, on a private X server)
// when the input closes, or when a restart into an installed update is asked
// for (the same end, then the new program). The driver must exit 0 with no
// sanitizer report,
// leave no run or runner process and no execution or sandbox folder behind
// when its exit returns, and every completion event and receipt release must
// be in the store when it is opened again. ZARIM_ORDERLY_EXIT_ROUNDS repeats
// it (a few by default).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/testing/proc_files.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/updates/testing/release_bench.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_folder.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/gtk_shell/testing/desktop_session.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::private_folder_of;
using testing::PrivateKeyring;
using testing::spawn;
using testing::stop;
using testing::wait_until;

// A file of /proc/<pid>, NULs as spaces; what was read when the process
// ends meanwhile.
std::string proc_text(const fs::path& file) {
  std::string text = testing::proc_text(file.string());
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

// Processes whose command line names `marker`, or with `in_environment`
// also their environment: a round's folders reach every process it starts
// (the runner's sandbox folder is its home), whatever the process's name.
std::vector<std::string> processes_naming(const std::string& marker, bool in_environment = false) {
  std::vector<std::string> found;
  for (const pid_t id : testing::process_ids()) {
    const std::string pid = std::to_string(id);
    const std::string cmdline = proc_text("/proc/" + pid + "/cmdline");
    if (cmdline.find(marker) != std::string::npos ||
        (in_environment && proc_text("/proc/" + pid + "/environ").find(marker) != std::string::npos)) {
      found.push_back(pid + ": " + cmdline);
    }
  }
  return found;
}

// A process's state letter and process group, from /proc/<pid>/stat.
struct ProcessState {
  char state = 0;
  pid_t group = 0;
};
std::optional<ProcessState> process_state(const std::string& pid) {
  const std::string stat = proc_text("/proc/" + pid + "/stat");
  const auto end = stat.rfind(')');  // after the command name, which may hold anything
  ProcessState found;
  int parent = 0;
  if (end == std::string::npos ||
      std::sscanf(stat.c_str() + end + 1, " %c %d %d", &found.state, &parent, &found.group) != 3) {
    return std::nullopt;
  }
  return found;
}

// The members of process group `group` that have not ended (a zombie has:
// only its parent's wait is left).
std::vector<std::string> live_members(pid_t group) {
  std::vector<std::string> found;
  for (const pid_t id : testing::process_ids()) {
    const std::string pid = std::to_string(id);
    const auto member = process_state(pid);
    if (member && member->group == group && member->state != 'Z' && member->state != 'X') {
      found.push_back(pid + ": " + proc_text("/proc/" + pid + "/cmdline"));
    }
  }
  return found;
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> entries_named(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& name : testing::directory_names(dir.string())) {
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

int rounds() {
  const char* text = std::getenv("ZARIM_ORDERLY_EXIT_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

class OrderlyExit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the build tree's launcher passes the driver's check only when root's";
    char pattern[] = "/tmp/zarim-orderly-exit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    keyring_ = std::make_unique<PrivateKeyring>(root_ / "keyring");
    ASSERT_TRUE(keyring_->ready()) << "no private session bus and keyring (dbus-daemon, gnome-keyring-daemon)";
    desktop_ = testing::DesktopSession::start();
    ASSERT_NE(desktop_, nullptr) << "no private X server (Xvfb)";
  }
  void TearDown() override {
    desktop_.reset();
    keyring_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  enum class End { kInputCloses, kRestart, kSigterm, kSigint };

  static int signal_of(End end) {
    return end == End::kSigterm ? SIGTERM : end == End::kSigint ? SIGINT : 0;
  }

  // The driver's environment for a round whose folders are under `scratch`.
  std::vector<std::string> round_environment(const fs::path& tools, const fs::path& tmp) const {
    return {"PATH=" + tools.string() + ":/usr/bin:/bin", "TMPDIR=" + tmp.string(),
            std::string("ZARIM_DRIVER_SANDBOX_LAUNCHER=") + ZARIM_SANDBOX_LAUNCHER_PATH,
            "DISPLAY=" + desktop_->display(), "XAUTHORITY=" + desktop_->authority()};
  }

  static std::string open_workspace(DriverSession& driver, const fs::path& project) {
    driver.send(Json{{"script", {{"picker", Json::array({project.string()})}}}});
    Json opened = driver.send(Json{{"cmd", "pick_and_open_workspace"}, {"args", {{"request", Json::object()}}}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    return opened.contains("ok") ? opened["ok"]["data"]["workspace"]["id"].get<std::string>() : std::string();
  }

  // A terminal whose shell starts a process in a session of its own, which
  // keeps the terminal open until it loses it and then writes `gone`. Left
  // without the round's TMPDIR: it is not of the session, and its end comes
  // with the terminal's, after the exit.
  static void open_held_terminal(DriverSession& driver, const std::string& workspace, const std::string& id,
                                 const fs::path& gone) {
    Json opened = driver.send(Json{{"cmd", "open_terminal_session"},
                                   {"args", {{"request", {{"workspaceId", workspace}, {"sessionId", id},
                                                          {"shell", "bash"}, {"cols", 80}, {"rows", 24}}}}}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    const std::string input = "setsid env -u TMPDIR sh -c 'echo de\"\"tached; read -r line; echo closed > \"$0\"' '" +
                              gone.string() + "' &\n";
    Json wrote = driver.send(Json{{"cmd", "write_terminal_session"},
                                  {"args", {{"request", {{"workspaceId", workspace}, {"sessionId", id},
                                                         {"data", input}}}}}});
    ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();
    // Out of the shell's session before anything closes it.
    std::string output;
    ASSERT_TRUE(wait_until([&] {
      Json status = driver.send(Json{{"cmd", "terminal_session_status"},
                                     {"args", {{"request", {{"workspaceId", workspace}, {"sessionId", id}}}}}});
      if (!status.contains("ok")) return false;
      output = status["ok"].value("output", "");
      if (output.empty() && status["ok"].contains("data")) output = status["ok"]["data"].value("output", "");
      return output.find("detached\r\n") != std::string::npos;
    })) << output;
  }

  // What an exit must not log.
  static void expect_clean_log(const std::string& log) {
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    EXPECT_EQ(log.find("left behind"), std::string::npos) << log;
    EXPECT_EQ(log.find("still opening"), std::string::npos) << log;
  }

  // A workspace with a shell run (ended, or still running when
  // `shell_keeps_running`), a managed run still running and a browser session
  // on the managed run's page, approved in their dialogs.
  static void start_runs(DriverSession& driver, const fs::path& project, const fs::path& tools,
                         const std::string& tag, bool shell_keeps_running, std::string& workspace) {
    const std::string shell_run = "shell-run-exit-" + tag, managed_run = "managed-run-exit-" + tag;
    workspace = open_workspace(driver, project);
    ASSERT_FALSE(workspace.empty());

    // The first audited call starts the store's opening; the start is
    // answered once it is ready (nothing is dispatched before).
    driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    Json shell{{"operationId", "operation-000001" + tag}, {"workspaceId", workspace},
               {"runId", shell_run}, {"shell", "bash"},
               {"command", shell_keeps_running ? "sleep 600" : "echo done"}};
    // One that keeps running waits for the test's end, not its own time-out.
    if (shell_keeps_running) shell["timeoutMs"] = testing::kRunWaitingOnItsTestMs;
    Json started;
    do {
      started = driver.send(Json{{"cmd", "start_shell_command"}, {"args", {{"request", shell}}}});
    } while (started.contains("error") && started["error"].is_object() &&
             started["error"].value("code", "") == "operation_receipt_initializing");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    // Until the status shows the run ended; the worker may still be storing
    // its release and event when the input closes. A signal comes while it
    // runs.
    for (; !shell_keeps_running;) {
      Json status = driver.send(Json{{"cmd", "shell_command_status"},
                                     {"args", {{"request", {{"workspaceId", workspace}, {"runId", shell_run}}}}}});
      ASSERT_TRUE(status.contains("ok")) << status.dump();
      if (status["ok"]["data"]["phase"] != "running") break;
    }

    driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    Json managed = driver.send(
        Json{{"cmd", "start_managed_command"},
             {"args", {{"request", {{"operationId", "operation-000002" + tag}, {"workspaceId", workspace},
                                    {"runId", managed_run}, {"presetId", "npmDev"}}}}}});
    ASSERT_TRUE(managed.contains("ok")) << managed.dump();
    // Answered once the run is started: its program may not have replaced
    // the launcher yet.
    EXPECT_TRUE(wait_until([&] { return !processes_naming(tools.string()).empty(); }))
        << "the managed run is not running";
    ASSERT_TRUE(wait_until([&] { return fs::exists(project / "port"); }))
        << "the managed run's server does not listen: "
        << driver.send(Json{{"cmd", "managed_command_status"},
                            {"args", {{"request", {{"workspaceId", workspace}, {"runId", managed_run}}}}}})
               .dump();
    std::string port;
    std::ifstream(project / "port") >> port;

    // A browser session on the managed run's page, approved in the dialog.
    const Json browser_start{{"origin", "http://127.0.0.1:" + port},
                             {"managed_run_id", managed_run},
                             {"viewport_width", 800},
                             {"viewport_height", 600}};
    Json preview = driver.send(
        Json{{"cmd", "inspect_browser_tool"},
             {"args", {{"request", {{"workspaceId", workspace}, {"toolName", "browser_start"}, {"arguments", browser_start}}}}}});
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    Json browser = driver.send(Json{{"cmd", "execute_browser_tool"},
                                    {"args", {{"request", {{"workspaceId", workspace},
                                                           {"serverChallenge", std::string(64, 'c')},
                                                           {"requestId", "request-" + tag},
                                                           {"callId", "call-" + tag},
                                                           {"toolName", "browser_start"},
                                                           {"arguments", browser_start},
                                                           {"expectedActionSha256", preview["ok"]["actionSha256"]}}}}}});
    ASSERT_TRUE(browser.contains("ok")) << browser.dump();
    const Json browser_output = Json::parse(browser["ok"]["output"].get<std::string>());
    ASSERT_EQ(browser_output["kind"], "started") << browser_output.dump();
  }

  // One driver from start to end, in the home every round shares (its store
  // goes on from round to round); failures name the round.
  void round(int n, End end = End::kInputCloses) {
    SCOPED_TRACE("round " + std::to_string(n));
    const std::string tag = std::to_string(1000 + n);
    const fs::path home = root_ / "home", scratch = root_ / ("round-" + tag);
    const fs::path project = home / ("project-" + tag), tools = scratch / "tools", tmp = scratch / "tmp";
    for (const auto& d : {project, tools, tmp}) fs::create_directories(d);
    const std::string shell_run = "shell-run-exit-" + tag, managed_run = "managed-run-exit-" + tag;
    testing::write_development_server(tools);
    std::ofstream(project / "index.html") << "<!doctype html><title>round " << tag << "</title><p>round " << tag << "\n";

    std::vector<std::string> env = round_environment(tools, tmp);
    std::optional<testing::ReleaseBench> update;
    if (end == End::kRestart) {
      update.emplace();
      update->publish({.version = "0.2.32"});
      for (std::string v : {std::string("NO_PROXY=*"), "ZARIM_DRIVER_UPDATE_ENDPOINT=" + update->endpoint(),
                            "ZARIM_DRIVER_UPDATE_PUBLIC_KEY=" + update->key.public_key_base64,
                            "ZARIM_DRIVER_UPDATE_TRUST_ANCHOR=" + update->pki.ca_file,
                            "ZARIM_DRIVER_UPDATE_PROGRAM_DIR=" + update->program_dir.string()}) {
        env.push_back(std::move(v));
      }
    }
    DriverSession driver(home, scratch / "driver.stderr", env);
    ASSERT_TRUE(driver.started());
    std::string workspace;
    ASSERT_NO_FATAL_FAILURE(start_runs(driver, project, tools, tag, signal_of(end) != 0, workspace));
    // Its runner runs, at home in its sandbox folder in the driver's TMPDIR.
    const std::vector<std::string> sandboxes = entries_named(tmp, "zarim-browser-sandbox-");
    ASSERT_EQ(sandboxes.size(), 1u);
    const auto runners = processes_naming((tmp / sandboxes.front()).string(), true);
    EXPECT_TRUE(std::any_of(runners.begin(), runners.end(), [](const std::string& p) {
      return p.find("zarim-browser-runner") != std::string::npos;
    })) << "no runner process: " << ::testing::PrintToString(runners);
    std::vector<pid_t> runner_groups;
    for (const auto& runner : runners) {
      const auto member = process_state(runner.substr(0, runner.find(':')));
      if (member && member->group > 0 &&
          std::find(runner_groups.begin(), runner_groups.end(), member->group) == runner_groups.end()) {
        runner_groups.push_back(member->group);
      }
    }
    // The socket folder in /tmp that names the driver served the runner's
    // connection; none may be left either.
    const std::string socket_folder = "zarim-browser-ipc-" + std::to_string(driver.pid()) + "-";

    const fs::path terminal_gone = project / "terminal-gone";
    ASSERT_NO_FATAL_FAILURE(open_held_terminal(driver, workspace, "terminal-exit-" + tag, terminal_gone));

    if (end == End::kRestart) {
      Json installed = driver.send(
          Json{{"cmd", "install_app_update"}, {"args", {{"request", {{"expectedVersion", "0.2.32"}}}}}});
      ASSERT_TRUE(installed.contains("ok")) << installed.dump();
      // Not answered: the next line is the new program's.
      EXPECT_EQ(driver.exchange(Json{{"cmd", "restart_after_app_update"}}), "restarted into 0.2.32 with 0 arguments");
    }
    const int status = driver.end(signal_of(end));
    // What follows looks once, at the moment the exit returned: nothing may
    // still be on its way out.
    const auto left = processes_naming(tmp.string(), true);
    const auto runs_left = processes_naming(tools.string());
    const bool tmp_empty = fs::is_empty(tmp);
    const auto sockets_left = entries_named("/tmp", socket_folder);
    std::vector<std::string> runner_members_left;
    for (const pid_t group : runner_groups) {
      for (auto& member : live_members(group)) runner_members_left.push_back(std::move(member));
    }
    EXPECT_EQ(status, 0);
    expect_clean_log(driver.stderr_text());
    // The process that left the terminal's session lost the terminal.
    EXPECT_TRUE(wait_until([&] { return fs::exists(terminal_gone) && fs::file_size(terminal_gone) > 0; }));
    // The runs and the runner stopped and reaped, with their execution and
    // sandbox folders.
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(runs_left, std::vector<std::string>{});
    EXPECT_TRUE(tmp_empty) << fs::directory_iterator(tmp)->path();
    EXPECT_EQ(sockets_left, std::vector<std::string>{});
    // The runner's helpers (web and network processes) too: killed with its
    // group, they may wait for their new parent's reaping, but run no more.
    EXPECT_EQ(runner_members_left, std::vector<std::string>{});

    auto store = open_receipt_store(home / "Library/Application Support/ai.zarim.code", {});
    ASSERT_TRUE(store.ok()) << store.error().message;
    {
      std::lock_guard lock((*store)->audit_mutex);
      std::size_t shell_done = 0, managed_done = 0;
      for (const auto& e : (*store)->audit.events) {
        shell_done += e.action == "shell_command_complete";
        managed_done += e.action == "managed_command_complete";
      }
      EXPECT_EQ(shell_done, static_cast<std::size_t>(n + 1));
      EXPECT_EQ(managed_done, static_cast<std::size_t>(n + 1));
    }
    std::lock_guard lock((*store)->receipt_mutex);
    std::size_t released = 0;
    for (const auto& [id, r] : (*store)->receipts.receipts) {
      if (!r.run_id || (*r.run_id != shell_run && *r.run_id != managed_run)) continue;
      EXPECT_FALSE(r.active_reference) << *r.run_id << " was not released";
      released += !r.active_reference;
    }
    EXPECT_EQ(released, 2u);
  }

  fs::path root_;
  std::unique_ptr<PrivateKeyring> keyring_;
  std::unique_ptr<testing::DesktopSession> desktop_;
};

TEST_F(OrderlyExit, RunsEndedOrRunningAreStoppedRecordedAndReleasedBeforeTheDriverExits) {
  for (int n = 0; n < rounds() && !HasFailure(); ++n) round(n);
}

TEST_F(OrderlyExit, ARestartIntoAnInstalledUpdateEndsTheSameWayFirst) { round(0, End::kRestart); }

// Termination signals close the driver as closing the window closes the
// application, with a shell run still running.
TEST_F(OrderlyExit, SigtermEndsTheSameWay) { round(0, End::kSigterm); }
TEST_F(OrderlyExit, SigintEndsTheSameWay) { round(0, End::kSigint); }

// A process that left a terminal's session holds the terminal open; the exit
// neither waits for it nor leaves the terminal's reader behind.
TEST_F(OrderlyExit, ATerminalHeldOpenElsewhereDoesNotHoldTheExit) {
  const fs::path home = root_ / "home", project = home / "project", tmp = root_ / "tmp";
  for (const auto& d : {project, tmp}) fs::create_directories(d);
  DriverSession driver(home, root_ / "driver.stderr", round_environment(root_ / "tools", tmp));
  ASSERT_TRUE(driver.started());
  const std::string workspace = open_workspace(driver, project);
  ASSERT_FALSE(workspace.empty());
  const fs::path gone = project / "terminal-gone";
  ASSERT_NO_FATAL_FAILURE(open_held_terminal(driver, workspace, "terminal-held-1", gone));
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(driver.end(), 0);
  // Waiting for the terminal would take the workers' whole bound (15 s).
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(8));
  expect_clean_log(driver.stderr_text());
  EXPECT_TRUE(wait_until([&] { return fs::exists(gone) && fs::file_size(gone) > 0; }));
  EXPECT_TRUE(fs::is_empty(tmp));
}

// The folders of a driver killed during a session (its runs' execution
// folders, the browser session's sandbox folder, its private folder with the
// session's display folder) stay behind it;
// the next driver's start removes them, and logs each, but never those of a
// driver still running.
TEST_F(OrderlyExit, TheFoldersOfAKilledDriverGoAtTheNextStartThoseOfALiveOneStay) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  // Those in the temporary folder, and the private folder of each of
  // `drivers` (the private place holds every start's of the user).
  const auto run_folders = [&](std::vector<pid_t> drivers) {
    std::vector<std::string> found;
    for (const char* prefix : {"zarim-browser-sandbox-", "zarim-code-exec-"}) {
      for (auto& name : entries_named(tmp, prefix)) found.push_back((tmp / name).string());
    }
    for (const pid_t pid : drivers) {
      const fs::path folder = private_folder_of(pid);
      EXPECT_FALSE(folder.empty()) << "no private folder of " << pid;
      if (!folder.empty()) found.push_back(folder.string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto existing = [](const std::vector<std::string>& paths) {
    std::vector<std::string> there;
    for (const auto& path : paths) {
      if (fs::exists(path)) there.push_back(path);
    }
    return there;
  };
  // One home for all (the keyring's rollback mark is the store's), one
  // driver holding its store at a time.
  const fs::path home = root_ / "home";
  const auto session_of = [&](const std::string& tag, std::unique_ptr<DriverSession>& driver) {
    const fs::path project = home / ("project-" + tag), tools = root_ / ("tools-" + tag);
    for (const auto& d : {project, tools}) fs::create_directories(d);
    testing::write_development_server(tools);
    std::ofstream(project / "index.html") << "<!doctype html><title>" << tag << "</title>\n";
    driver = std::make_unique<DriverSession>(home, root_ / (tag + ".stderr"), round_environment(tools, tmp));
    ASSERT_TRUE(driver->started());
    std::string workspace;
    ASSERT_NO_FATAL_FAILURE(start_runs(*driver, project, tools, tag, true, workspace));
  };

  std::unique_ptr<DriverSession> killed, live, next;
  ASSERT_NO_FATAL_FAILURE(session_of("2001", killed));
  const auto left = run_folders({killed->pid()});
  for (const char* prefix : {"zarim-browser-sandbox-", "zarim-code-exec-"}) {
    EXPECT_FALSE(entries_named(tmp, prefix).empty()) << "no " << prefix << " folder during the session";
  }
  const fs::path killed_private = private_folder_of(killed->pid());
  EXPECT_FALSE(entries_named(killed_private, "zarim-browser-display-").empty()) << "no display folder";
  EXPECT_EQ(killed->end(SIGKILL), 128 + SIGKILL);
  // Nothing of its session runs on, but its folders stay. (Any start of the
  // user may remove its private folder from now on: the private place is
  // shared by the other tests' drivers.)
  EXPECT_TRUE(wait_until([&] { return processes_naming(tmp.string(), true).empty(); }))
      << ::testing::PrintToString(processes_naming(tmp.string(), true));
  std::vector<std::string> left_in_tmp = left;
  std::erase(left_in_tmp, killed_private.string());
  EXPECT_EQ(existing(left_in_tmp), left_in_tmp);

  // The next start, with the same temporary folder, removes them and names
  // each; its own session's folders are new.
  ASSERT_NO_FATAL_FAILURE(session_of("2002", live));
  const auto live_folders = run_folders({live->pid()});
  ASSERT_GE(live_folders.size(), 3u);
  EXPECT_TRUE(existing(left).empty()) << ::testing::PrintToString(existing(left));
  for (const auto& path : left_in_tmp) {
    EXPECT_NE(live->stderr_text().find(path), std::string::npos) << live->stderr_text();
  }

  // Another start while that driver runs: its folders are untouched. Once
  // the new driver answers, its set-up has run.
  next = std::make_unique<DriverSession>(home, root_ / "2003.stderr", round_environment(root_, tmp));
  ASSERT_TRUE(next->started());
  EXPECT_TRUE(next->send(Json{{"cmd", "receipt_device_capability"}, {"args", {{"request", Json::object()}}}})
                  .is_object());
  // (It has a private folder of its own.)
  EXPECT_FALSE(private_folder_of(next->pid()).empty());
  EXPECT_EQ(existing(live_folders), live_folders) << "a live driver's folder is removed";
  for (const auto& path : live_folders) {
    EXPECT_EQ(next->stderr_text().find(path), std::string::npos) << next->stderr_text();
  }

  const fs::path next_private = private_folder_of(next->pid());
  EXPECT_EQ(live->end(), 0);
  EXPECT_EQ(next->end(), 0);
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
  EXPECT_TRUE(existing(live_folders).empty()) << ::testing::PrintToString(existing(live_folders));
  EXPECT_FALSE(fs::exists(next_private));
}

// The nested display server of a session ends under it (killed): the X
// errors this brings on the application's own connection to the display (its
// window gone, its hold and grant ended at the session's end) are logged,
// and the driver goes on answering and ends as usual.
TEST_F(OrderlyExit, ANestedServerThatEndsDuringASessionLeavesTheDriverRunning) {
  const fs::path home = root_ / "home", project = home / "project", tools = root_ / "tools", tmp = root_ / "tmp";
  for (const auto& d : {project, tools, tmp}) fs::create_directories(d);
  testing::write_development_server(tools);
  std::ofstream(project / "index.html") << "<!doctype html><title>nested</title>\n";
  DriverSession driver(home, root_ / "driver.stderr", round_environment(tools, tmp));
  ASSERT_TRUE(driver.started());
  std::string workspace;
  ASSERT_NO_FATAL_FAILURE(start_runs(driver, project, tools, "3001", false, workspace));

  // The session's nested server names its folder on its command line; the
  // folder is in the driver's private folder.
  const fs::path private_folder = private_folder_of(driver.pid());
  ASSERT_FALSE(private_folder.empty());
  const auto folders = entries_named(private_folder, "zarim-browser-display-");
  ASSERT_EQ(folders.size(), 1u);
  std::vector<std::string> servers;
  for (const auto& p : processes_naming(folders.front())) {
    if (p.find(": /usr/bin/Xephyr ") != std::string::npos) servers.push_back(p);
  }
  ASSERT_EQ(servers.size(), 1u) << ::testing::PrintToString(servers);
  const pid_t server = std::stoi(servers.front().substr(0, servers.front().find(':')));
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] {
    const auto state = process_state(std::to_string(server));
    return !state || state->state == 'Z' || state->state == 'X';
  }));
  EXPECT_TRUE(wait_until([&] {
    const auto running = processes_naming(tmp.string(), true);
    return std::none_of(running.begin(), running.end(),
                        [](const std::string& p) { return p.find("zarim-browser-runner") != std::string::npos; });
  })) << "the runner lost its display";

  const Json ask{{"cmd", "receipt_device_capability"}, {"args", {{"request", Json::object()}}}};
  EXPECT_TRUE(driver.send(ask).is_object()) << "the driver answers";
  EXPECT_EQ(driver.end(), 0);
  expect_clean_log(driver.stderr_text());
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
}

// A second driver on the same data folder is refused the store while the
// first holds it, and gets it once the first has ended, without a restart.
TEST_F(OrderlyExit, ASecondDriverGetsTheStoreOnceTheFirstEnds) {
  const fs::path home = root_ / "home", tmp = root_ / "tmp";
  fs::create_directories(tmp);
  const auto env = round_environment(root_ / "tools", tmp);
  const Json ask{{"cmd", "receipt_device_capability"}, {"args", {{"request", Json::object()}}}};
  const auto code_of = [](const Json& reply) {
    return reply.contains("ok") ? std::string("ok") : reply["error"].is_object() ? reply["error"].value("code", "") : reply.dump();
  };
  DriverSession first(home, root_ / "first.stderr", env);
  ASSERT_TRUE(first.started());
  std::string answered;
  ASSERT_TRUE(wait_until([&] { return (answered = code_of(first.send(ask))) == "ok"; })) << answered;

  DriverSession second(home, root_ / "second.stderr", env);
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(wait_until([&] { return (answered = code_of(second.send(ask))) == "operation_receipt_store_locked"; }))
      << answered;
  EXPECT_EQ(first.end(), 0);
  ASSERT_TRUE(wait_until([&] {
    answered = code_of(second.send(ask));
    return answered != "operation_receipt_store_locked" && answered != "operation_receipt_initializing";
  }));
  EXPECT_EQ(answered, "ok");
  EXPECT_EQ(second.end(), 0);
}

}  // namespace
}  // namespace zarim
