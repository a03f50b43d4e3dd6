// Browser sessions of a workspace end with it: closing the workspace, and
// revoking every local authority, stop their workers and their runners,
// through the IPC driver. The sessions start for a managed run found by its
// run id, as the start tool starts them.

#include <chrono>
#include <fstream>
#include <functional>

#include "desktop/src/browser/managed_run_session.h"
#include "desktop/src/browser/testing/session_test_support.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/receipts/testing/store_in_app.h"
#include "desktop/src/workspaces/orderly_exit.h"
#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser_link::BrowserErrorCode;

// The id is the same in every test, so a start that names it from another workspace is refused for
// the workspace and not for an unknown run.
constexpr char kRunId[] = "managed-run-browser-0001";

// Runs a signed copy of the fake runner against a loopback server whose own process stands in as
// the managed run's. Tests open a workspace with open_with_run, start sessions directly through
// start or by IPC through refused_start, then look for what sessions leave outside the registry:
// runner processes, entries in the temporary directory and socket directories.
class BrowserSessionCommands : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    char pattern[] = "/tmp/zarim-browser-session-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    // Must exist even when no session ever starts: fs::is_empty, which the tests call on it,
    // throws for a missing path.
    fs::create_directories(root_ / "tmp");
    fs::path runner_path;
    auto settings = testing::signed_runner_copy(ZARIM_FAKE_RUNNER_PATH, root_ / "runner",
                                                ZARIM_SANDBOX_LAUNCHER_PATH, root_ / "tmp", runner_path);
    ASSERT_NE(settings, nullptr);
    auto& registry = *state().browser_sessions;
    registry.launch = settings;
    registry.runner_path = runner_path;
    registry.app_data_dir = root_ / "data";
    registry.timing.idle_wait = 50ms;
    registry.timing.runner_check_interval = 50ms;
    ASSERT_TRUE(server_.start(root_ / "server"));
  }
  // The start tool attests what it did with the store's device key.
  void open_receipt_store() {
    store_ = testing::open_receipt_store_in_app(driver_->app().state, home_.app_data_dir());
    // A fatal assertion returns from this helper only, so a caller has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop its test as well.
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    // Stopped first, because the directory it was started in lies under root_.
    server_.stop();
    fs::remove_all(root_);
  }

  // An open workspace with the server registered as its managed run.
  WorkspaceSession open_with_run(const std::string& name) {
    const Json info = pick(folder(name));
    auto session = require_open_workspace(*state().open_workspaces, info["id"].get<std::string>());
    EXPECT_TRUE(session.ok());
    auto run = std::make_shared<ManagedRunEntry>();
    run->workspace_id = session->info.id;
    run->run_id = kRunId;
    run->process.workspace_id = session->info.id;
    // The pid of a live process, stored as the group too: the run is presented as a process that
    // leads its own group.
    run->process.pid->store(server_.pid());
    run->process.process_group->store(server_.pid());
    EXPECT_TRUE(reserve_run_slot(state(), *session, kRunId, run).ok());
    return *session;
  }

  // Starts a session without the dialog or the digest. A refusal is recorded as a test failure and
  // gives an empty id, so callers that need no id may ignore the result.
  std::string start(const WorkspaceSession& workspace) {
    auto started = start_browser_session_for_managed_run(state(), workspace, server_.origin(), kRunId, 1024, 768);
    if (const auto* failure = std::get_if<BrowserStartFailure>(&started)) {
      ADD_FAILURE() << browser_link::browser_error_name(failure->code);
      return {};
    }
    return std::get<StartedBrowserSession>(started).session_id;
  }

  // browser_start as the page calls it: its preview, the dialog accepted, and
  // the execution with the preview's digest. The error object when refused.
  Json refused_start(const WorkspaceSession& workspace) {
    // One object serves both calls: the digest sent with the execution comes from the preview of
    // these same arguments.
    const Json arguments{{"origin", server_.origin().canonical},
                         {"managed_run_id", kRunId},
                         {"viewport_width", 1024},
                         {"viewport_height", 768}};
    testing::Reply preview = call("inspect_browser_tool", Json{{"workspaceId", workspace.info.id},
                                                               {"toolName", "browser_start"},
                                                               {"arguments", arguments}});
    EXPECT_TRUE(preview.ok) << preview.line;
    if (!preview.ok) return Json();
    // Queued before the execution, since call returns only once the command has its reply.
    script(Json{{"dialogs", Json::array({"accept"})}});
    testing::Reply executed = call("execute_browser_tool", Json{{"workspaceId", workspace.info.id},
                                                                {"serverChallenge", std::string(64, 'c')},
                                                                {"requestId", "request-0001"},
                                                                {"callId", "call-1"},
                                                                {"toolName", "browser_start"},
                                                                {"arguments", arguments},
                                                                {"expectedActionSha256", preview.value["actionSha256"]}});
    EXPECT_FALSE(executed.ok) << executed.line;
    // An unexpected success gives a null Json, which equals none of the error objects the cases
    // expect.
    return executed.ok ? Json() : executed.value;
  }

  // All three traces have to be gone in the same poll. False means the wait ran out with at least
  // one of them left.
  bool runners_gone() {
    return testing::wait_until([&] {
      return testing::runner_processes("zarim-browser-runner").empty() && fs::is_empty(root_ / "tmp") &&
             testing::socket_directories() == 0;
    });
  }

  fs::path root_;
  testing::LoopbackServer server_;
  std::shared_ptr<ReceiptStore> store_;
};

TEST_F(BrowserSessionCommands, AnUnknownOrForeignRunStartsNothing) {
  const auto workspace = open_with_run("site");
  auto unknown =
      start_browser_session_for_managed_run(state(), workspace, server_.origin(), "managed-run-missing", 1024, 768);
  ASSERT_TRUE(std::holds_alternative<BrowserStartFailure>(unknown));
  EXPECT_EQ(std::get<BrowserStartFailure>(unknown).code, BrowserErrorCode::kInvalidTransition);
  EXPECT_EQ(std::get<BrowserStartFailure>(unknown).obstacle, StartObstacle::kRunNotRunning);
  // This workspace is open but has no run of its own; kRunId stays registered with the first
  // workspace's id in its entry.
  const auto other = pick(folder("other"));
  auto other_session = require_open_workspace(*state().open_workspaces, other["id"].get<std::string>());
  ASSERT_TRUE(other_session.ok());
  auto foreign = start_browser_session_for_managed_run(state(), *other_session, server_.origin(), kRunId, 1024, 768);
  ASSERT_TRUE(std::holds_alternative<BrowserStartFailure>(foreign));
  EXPECT_EQ(std::get<BrowserStartFailure>(foreign).code, BrowserErrorCode::kInvalidTransition);
  // Looked at once and not polled: waiting until the list is empty would also pass if a runner had
  // started and then ended.
  EXPECT_TRUE(testing::runner_processes("zarim-browser-runner").empty());
}

// A refused start through the start tool is the bare error of its code, with no
// details and no longer message; what stopped it goes to the application's log.
TEST_F(BrowserSessionCommands, ARefusedStartIsTheBareErrorOfItsCodeAndItsCauseIsLogged) {
  ASSERT_NO_FATAL_FAILURE(open_receipt_store());
  const auto site = open_with_run("site");
  auto& registry = *state().browser_sessions;
  // Keeps the working settings alive while the launcher case has the registry point at others.
  const auto settings = registry.launch;
  const Json failed_closed =
      Json::parse(R"({"code":"browser_operation_failed","message":"The isolated browser operation failed closed."})");
  // The cases share one registry and one workspace and run in order, so restore has to undo all
  // that arrange did, or the next case would be refused for the wrong reason.
  struct Case {
    const char* name;
    std::function<void()> arrange, restore;
    Json error;
    std::string logged;
  };
  const std::string runner = registry.runner_path->string();
  std::vector<std::string> open;
  const Case cases[] = {
      {"a fifth session",
       [&] {
         // Four starts, i from 0 to 3, fill the limit; the one refused_start then makes is the
         // fifth.
         for (int i = 0; i < 4; ++i) open.push_back(start(site));
       },
       [&] {
         for (const auto& id : open) remove_browser_session(registry, id);
         // The count drops at once, as removal erases the entry before it returns. The runner
         // processes may take longer, so the next check polls.
         EXPECT_EQ(browser_session_count(registry), 0u);
         EXPECT_TRUE(runners_gone());
       },
       failed_closed, "(BROWSER_INVALID_TRANSITION, session_limit): four browser sessions are already open"},
      {"altered runner bytes",
       [&] {
         // Beside the packaged file, then over it: a runner may still be
         // executing the original.
         fs::copy_file(runner, runner + ".packaged");
         fs::copy_file(runner, runner + ".altered");
         // One added zero byte is enough to change the contents. The temporary stream closes at
         // the end of this statement, so the byte is in the file before the rename.
         std::ofstream(runner + ".altered", std::ios::app | std::ios::binary) << '\0';
         // The rename only swaps the directory entry: a runner still executing keeps the old file,
         // whereas opening that file for writing could fail as busy.
         fs::rename(runner + ".altered", runner);
       },
       [&] { fs::rename(runner + ".packaged", runner); },
       failed_closed,
       "(BROWSER_AUTHENTICATION_FAILED, runner_not_packaged): the runner file " + runner +
           " is not the runner this build packaged [runner_not_packaged; owner uid "},
      {"no sandbox launcher",
       [&] {
         // A copy, because settings is what restore puts back; resetting the launcher through the
         // shared object would lose it.
         auto without = std::make_shared<RunnerLaunchSettings>(*settings);
         without->launcher.reset();
         registry.launch = without;
       },
       [&] { registry.launch = settings; },
       Json::parse(R"({"code":"browser_release_gate_closed",)"
                   R"("message":"The isolated Browser Runner has not passed its release acceptance gate."})"),
       "(BROWSER_RELEASE_GATE_CLOSED, launcher_unavailable): the sandbox launcher is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the capture, so that whatever the four starts of the first case log is not taken for
    // the refusal's.
    c.arrange();
    ::testing::internal::CaptureStderr();
    const Json error = refused_start(site);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Compares the whole object, so an added details member fails the test too.
    EXPECT_EQ(error, c.error);
    // A search and not an equality: the expected text for the altered runner stops before the
    // owner's uid, which depends on the account running the test.
    EXPECT_NE(log.find("zarim: a browser session did not start " + c.logged), std::string::npos) << log;
    c.restore();
  }
  EXPECT_TRUE(runners_gone());
}

TEST_F(BrowserSessionCommands, ClosingTheWorkspaceStopsItsSessions) {
  const auto site = open_with_run("site");
  const auto first = start(site);
  const auto second = start(site);
  EXPECT_EQ(browser_session_count(*state().browser_sessions), 2u);

  testing::Reply r = call("close_workspace", Json{{"workspaceId", site.info.id}});
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_EQ(browser_session_count(*state().browser_sessions), 0u);
  EXPECT_TRUE(runners_gone());
  // The id was valid before the close and now gets a mismatch. A reply in place of an error code
  // would make std::get throw, which also fails the test.
  EXPECT_EQ(std::get<BrowserErrorCode>(send_browser_session_request(*state().browser_sessions, site.info.id, first,
                                                                    browser_link::StatusCommand{})),
            BrowserErrorCode::kSessionMismatch);
  (void)second;
}

TEST_F(BrowserSessionCommands, RevokingLocalAuthoritiesStopsEverySession) {
  const auto site = open_with_run("site");
  start(site);
  start(site);
  testing::Reply r = call("revoke_local_authorities", std::nullopt);
  ASSERT_TRUE(r.ok) << r.line;
  // The reply reports how many sessions it stopped, here the two started above.
  EXPECT_EQ(r.value["data"]["stoppedBrowserSessions"], 2) << r.line;
  EXPECT_EQ(browser_session_count(*state().browser_sessions), 0u);
  EXPECT_TRUE(runners_gone());
}

TEST_F(BrowserSessionCommands, TheOrderlyExitEndsEveryRunnerAndRemovesItsSandboxBeforeItReturns) {
  const auto site = open_with_run("site");
  start(site);
  start(site);
  // Fatal, since the checks after the exit would pass without proving anything if no session had
  // been open.
  ASSERT_EQ(browser_session_count(*state().browser_sessions), 2u);
  EXPECT_TRUE(run_orderly_exit(state(), driver_->app().runtime.get()));
  // Nothing is waited for here: the exit has already.
  EXPECT_EQ(testing::runner_processes("zarim-browser-runner"), std::set<pid_t>{});
  // Read directly and not through runners_gone, whose polling would hide an exit that returned
  // before the clean-up was done.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_EQ(testing::socket_directories(), 0u);
  EXPECT_EQ(browser_session_count(*state().browser_sessions), 0u);
}

}  // namespace
}  // namespace zarim
