// Browser sessions against a fake runner built on the link code: the worker's
// start-up checks and supervision, the registry's admission, routing and
// removal, and what every end leaves behind (nothing).

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/browser/testing/session_test_support.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser_link::BrowserErrorCode;
using testing::wait_until;

// At 36 characters this id lies inside the 16 to 128 that workspace_binding_digest accepts, so the
// digest test at the end can hash it as it stands.
constexpr char kWorkspaceId[] = "0b7e4f52-9c1d-4a8e-b6f3-2d5c8a1e7f90";
constexpr char kOtherWorkspaceId[] = "5d2c9e81-3a7b-4f6d-8e1c-9b0a2f4d6c83";
constexpr char kFakeName[] = "zarim-browser-runner";

// Gives each test its own directory tree, registry, loopback server and managed run. The workspace
// and run cells are shared atomics, so a test changes the world under a live session by storing
// into them. TearDown repeats the leftover check, so a test that ends with sessions still running
// also proves that the registry's destruction cleans up.
class BrowserSessions : public ::testing::Test {
 protected:
  // A failed ASSERT here returns early and GoogleTest then skips the test body, but TearDown still
  // runs.
  void SetUp() override {
    char pattern[] = "/tmp/zarim-browser-sessions-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // mkdtemp has replaced the X characters in place, so pattern now names the new directory. The
    // canonical form resolves any symbolic link in the path.
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "tmp");
    registry_ = std::make_unique<BrowserSessionRegistry>();
    registry_->app_data_dir = root_ / "data";
    fs::path runner_path;
    auto settings = testing::signed_runner_copy(ZARIM_FAKE_RUNNER_PATH, root_ / "runner",
                                                ZARIM_SANDBOX_LAUNCHER_PATH, root_ / "tmp", runner_path);
    ASSERT_NE(settings, nullptr);
    // The same object as registry_->launch. Tests that need bad settings install an altered copy
    // in the registry and put this one back afterwards.
    settings_ = settings;
    registry_->launch = settings;
    registry_->runner_path = runner_path;
    // The worker looks at its runner when a wait for requests times out and the check interval has
    // also passed, so both are short: a runner that dies while idle is noticed after roughly 50 to
    // 100 ms.
    registry_->timing.idle_wait = 50ms;
    registry_->timing.runner_check_interval = 50ms;
    // The three waits grow outwards. The worker's read from the runner gives up after 5 s, before
    // the caller's 20 s for a request and the 30 s for a start run out. Tests of silence shorten
    // them and sometimes reverse that order.
    registry_->timing.receive_timeout = 5s;
    registry_->timing.request_wait = 20s;
    registry_->timing.readiness_wait = 30s;
    ASSERT_TRUE(server_.start(root_ / "server"));
    workspace_.info.id = kWorkspaceId;
    // check_session_liveness loads this flag on each pass of the worker's loop, so storing false
    // ends sessions that are already running.
    workspace_.active = std::make_shared<std::atomic<bool>>(true);
    run_ = testing::managed_run_of(kWorkspaceId, server_);
  }

  // The order matters. The registry goes first, while the server still serves, so that its
  // sessions end through the registry and not through a lost origin; the leftover check then reads
  // root_ / "tmp", which must still exist, and the tree is removed last.
  void TearDown() override {
    registry_.reset();
    EXPECT_TRUE(nothing_left());
    server_.stop();
    fs::remove_all(root_);
  }

  // Opening the stream truncates the file, so each call replaces the whole script. The temporary
  // is destroyed at the end of the statement, which flushes the text before a following start()
  // launches the runner. The script stays in force for later starts of the same test.
  void script(const std::string& text) { std::ofstream(root_ / "runner" / "fake-runner-script") << text; }

  BrowserStartOutcome start() {
    return start_browser_session(*registry_, workspace_, run_, server_.origin(), "managed-run-0001", 1280, 800);
  }
  // Uses ADD_FAILURE because the ASSERT macros need a function that returns void. After a failed
  // start the test goes on with an empty id.
  std::string start_ok() {
    auto started = start();
    if (auto* failure = std::get_if<BrowserStartFailure>(&started)) {
      ADD_FAILURE() << "start failed: " << browser_link::browser_error_name(failure->code);
      return {};
    }
    return std::get<StartedBrowserSession>(started).session_id;
  }
  static BrowserErrorCode code_of(const BrowserStartOutcome& started) {
    const auto* failure = std::get_if<BrowserStartFailure>(&started);
    return failure ? failure->code : BrowserErrorCode::kOk;
  }
  // The reason the user is given; empty for a start that did not fail.
  static std::string reason_of(const BrowserStartOutcome& started) {
    const auto* failure = std::get_if<BrowserStartFailure>(&started);
    return failure ? std::string(start_obstacle_reason(*failure)) : std::string();
  }

  SessionAnswer send(const std::string& id, browser_link::BrowserCommand command,
                     const std::string& workspace = kWorkspaceId) {
    return send_browser_session_request(*registry_, workspace, id, command);
  }
  // An answer of kOk means that the session survived, not that the runner did what was asked: a
  // soft failure arrives as an OperationFailedResult inside the outcome and also reads as kOk
  // here.
  static BrowserErrorCode code_of(const SessionAnswer& answer) {
    const auto* code = std::get_if<BrowserErrorCode>(&answer);
    return code ? *code : BrowserErrorCode::kOk;
  }

  // An id that is no longer in the map counts as finished, since pruning may have removed it
  // first.
  bool worker_finished(const std::string& id) {
    std::lock_guard lock(registry_->mutex);
    const auto it = registry_->sessions.find(id);
    return it == registry_->sessions.end() || it->second->worker_finished->load();
  }
  // A worker that ends by itself leaves its entry in the registry, so the poll has to prune on
  // every round before it counts.
  bool worker_ended_and_pruned() {
    return testing::wait_until([&] {
      prune_finished_sessions(*registry_);
      return browser_session_count(*registry_) == 0;
    });
  }

  // No runner process, sandbox directory or socket directory remains.
  bool nothing_left() {
    // Polled, because the worker thread kills and reaps the group and removes the directories in
    // its own time, possibly after the call that ended the session has returned.
    return wait_until([&] {
      return testing::runner_processes(kFakeName).empty() && fs::is_empty(root_ / "tmp") &&
             testing::socket_directories() == 0;
    });
  }

  fs::path root_;
  std::unique_ptr<BrowserSessionRegistry> registry_;
  std::shared_ptr<RunnerLaunchSettings> settings_;
  testing::LoopbackServer server_;
  WorkspaceSession workspace_;
  ProcessRegistrationEntry run_;
};

TEST_F(BrowserSessions, StartServeAndStopLeaveNothingBehind) {
  auto started = start();
  ASSERT_EQ(code_of(started), BrowserErrorCode::kOk);
  const auto& session = std::get<StartedBrowserSession>(started);
  EXPECT_TRUE(session.session_id.starts_with("browser-session-"));
  // The prefix "browser-session" has 15 characters and the hyphen makes 16; the random part adds
  // 32, for 48 in all.
  EXPECT_EQ(session.session_id.size(), 16u + 32u);
  EXPECT_EQ(session.status.session_id, session.session_id);
  EXPECT_EQ(session.status.phase, browser_link::SessionPhase::kReady);
  EXPECT_EQ(session.status.navigation_generation, 1u);
  EXPECT_EQ(session.status.action_sequence, 0u);
  EXPECT_FALSE(session.status.snapshot_active);
  EXPECT_EQ(session.status.workspace_generation, 1u) << "the first ordinal";
  EXPECT_EQ(session.status.managed_run_id, "managed-run-0001");
  EXPECT_EQ(session.status.origin, server_.origin().canonical);
  // The whole group runs: the runner, the process it started and the
  // launcher's origin broker.
  EXPECT_EQ(testing::runner_processes(kFakeName).size(), 3u);
  // The worker removes the listener as soon as the accept returns, before it reads the runner's
  // first message, so a ready session has no socket directory left and no polling is needed.
  EXPECT_EQ(testing::socket_directories(), 0u) << "the socket directory goes once the runner is connected";
  auto cache = find_browser_session_cache(*registry_, kWorkspaceId, session.session_id);
  ASSERT_NE(cache, nullptr);
  {
    // The worker thread writes the cache under this mutex. It stores the started status before it
    // reports readiness, so the value is already there when start() returns.
    std::lock_guard lock(cache->mutex);
    ASSERT_TRUE(cache->status);
    EXPECT_EQ(*cache->status, session.status);
  }

  auto status = send(session.session_id, browser_link::StatusCommand{});
  ASSERT_EQ(code_of(status), BrowserErrorCode::kOk);
  EXPECT_TRUE(std::holds_alternative<browser_link::StatusResult>(std::get<BrowserOperationOutcome>(status).result));

  auto snapshot = send(session.session_id, browser_link::SnapshotCommand{});
  ASSERT_EQ(code_of(snapshot), BrowserErrorCode::kOk);
  {
    // The worker updates the cache before it sends its reply, so the snapshot can be read at once
    // after send() returns.
    std::lock_guard lock(cache->mutex);
    EXPECT_TRUE(cache->snapshot);
  }
  auto click = send(session.session_id, browser_link::ClickCommand{"snapshot-0123456789abcdef", "node-0123456789abcdef"});
  ASSERT_EQ(code_of(click), BrowserErrorCode::kOk);
  {
    std::lock_guard lock(cache->mutex);
    EXPECT_FALSE(cache->snapshot) << "an interaction drops the snapshot";
    // The count comes from the runner's interaction result, which the worker copies into the
    // cached status: 0 after the start, 1 after this click.
    EXPECT_EQ(cache->status->action_sequence, 1u);
  }
  auto screenshot = send(session.session_id, browser_link::ScreenshotCommand{});
  ASSERT_EQ(code_of(screenshot), BrowserErrorCode::kOk);
  const auto& shot = std::get<BrowserOperationOutcome>(screenshot);
  ASSERT_TRUE(shot.screenshot);
  // The image follows its metadata as a separate transfer. run_browser_operation has already
  // compared the two sets of metadata, and this checks the bytes actually handed over against the
  // announced length.
  EXPECT_EQ(shot.screenshot->size(), std::get<browser_link::ScreenshotMetadataResult>(shot.result).metadata.byte_length);

  auto stop = send(session.session_id, browser_link::StopCommand{});
  ASSERT_EQ(code_of(stop), BrowserErrorCode::kOk);
  EXPECT_TRUE(std::holds_alternative<browser_link::StoppedResult>(std::get<BrowserOperationOutcome>(stop).result));
  // The stopped session has left the registry by the time send() returns, without a prune. A
  // second stop therefore finds no such id and is answered as a mismatch.
  EXPECT_EQ(browser_session_count(*registry_), 0u);
  EXPECT_EQ(code_of(send(session.session_id, browser_link::StopCommand{})), BrowserErrorCode::kSessionMismatch);
  EXPECT_TRUE(nothing_left());
}

// These cases fail after the runner has been launched. The worker releases everything before it
// reports the failure, so a refused start should leave neither an entry nor a process.
TEST_F(BrowserSessions, StartUpRefusalsEndTheRunnerCompletely) {
  struct Case {
    const char* script;
    BrowserErrorCode code;
  };
  // A hello with a wrong pid, parent or image digest fails authentication, and a first message of
  // another kind is a protocol mismatch. The two failed starts reach kInvalidTransition by
  // different paths: BROWSER_OPERATION_CONFLICT is a hard failure inside
  // match_response_to_operation, while BROWSER_INVALID_TRANSITION is soft, comes back as a result
  // and is refused because it is not a StartedResult.
  const Case cases[] = {
      {"hello=other-pid", BrowserErrorCode::kAuthenticationFailed},
      {"hello=other-parent", BrowserErrorCode::kAuthenticationFailed},
      {"hello=other-image", BrowserErrorCode::kAuthenticationFailed},
      {"hello=response", BrowserErrorCode::kProtocolMismatch},
      {"hello=fatal", BrowserErrorCode::kProtocolMismatch},
      {"start=status", BrowserErrorCode::kInvalidTransition},
      {"start=failed:BROWSER_OPERATION_CONFLICT", BrowserErrorCode::kInvalidTransition},
      {"start=failed:BROWSER_INVALID_TRANSITION", BrowserErrorCode::kInvalidTransition},
      {"start=bad-operation", BrowserErrorCode::kOperationConflict},
      {"hello=exit", BrowserErrorCode::kHostIoFailed},
      {"start=exit", BrowserErrorCode::kHostIoFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    EXPECT_EQ(code_of(start()), c.code);
    EXPECT_EQ(browser_session_count(*registry_), 0u);
    // Checked inside the loop so that a leftover is reported under the script that caused it and
    // cannot disturb the next case.
    EXPECT_TRUE(nothing_left());
  }
}

TEST_F(BrowserSessions, ASilentRunnerIsGivenUpAtTheReadinessWait) {
  // At 300 ms the registry stops waiting while the worker is still blocked in a read that lasts up
  // to 1 s. The worker finds out that it was abandoned when that read returns, and then cleans up.
  registry_->timing.readiness_wait = 300ms;
  registry_->timing.receive_timeout = 1s;
  for (const char* text : {"hello=silent", "start=silent"}) {
    SCOPED_TRACE(text);
    script(text);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(start()), BrowserErrorCode::kDeadlineExpired);
    // Loose enough for a busy machine, yet below the fixture's 30 s readiness wait, so a start
    // that ignored the shortened wait would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    EXPECT_EQ(browser_session_count(*registry_), 0u);
    EXPECT_TRUE(nothing_left());
  }
}

TEST_F(BrowserSessions, ASoftFailureKeepsTheSessionAnyOtherEndsIt) {
  script("status=failed:BROWSER_INVALID_TRANSITION\nsnapshot=failed:BROWSER_OPERATION_CONFLICT\n");
  const auto id = start_ok();
  auto soft = send(id, browser_link::StatusCommand{});
  // kOk although the runner reported a failure: the soft code travels as a result, and the worker
  // keeps serving.
  ASSERT_EQ(code_of(soft), BrowserErrorCode::kOk);
  const auto* failed =
      std::get_if<browser_link::OperationFailedResult>(&std::get<BrowserOperationOutcome>(soft).result);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, "BROWSER_INVALID_TRANSITION");
  EXPECT_EQ(browser_session_count(*registry_), 1u);

  // The runner's own code is not passed on. Any failure code that is not soft becomes
  // kInvalidTransition, and the worker ends the session after replying.
  EXPECT_EQ(code_of(send(id, browser_link::SnapshotCommand{})), BrowserErrorCode::kInvalidTransition);
  EXPECT_EQ(browser_session_count(*registry_), 0u);
  EXPECT_TRUE(nothing_left());
  EXPECT_EQ(code_of(send(id, browser_link::StatusCommand{})), BrowserErrorCode::kSessionMismatch);
}

TEST_F(BrowserSessions, ARunnerThatExitsOrFallsSilentEndsItsSession) {
  registry_->timing.receive_timeout = 1s;
  script("status=exit\nsnapshot=silent\n");
  // An exit is noticed by the end of the stream, not by a timer: the long wait
  // keeps a busy machine from turning it into a deadline.
  const auto exits = start_ok();
  EXPECT_EQ(code_of(send(exits, browser_link::StatusCommand{})), BrowserErrorCode::kHostIoFailed);
  // Now shorter than the worker's 1 s read timeout, so the caller's wait runs out first. It is
  // lowered only after the exit case, which needs the long wait.
  registry_->timing.request_wait = 500ms;
  const auto silent = start_ok();
  EXPECT_EQ(code_of(send(silent, browser_link::SnapshotCommand{})), BrowserErrorCode::kDeadlineExpired);
  EXPECT_EQ(browser_session_count(*registry_), 0u);
  EXPECT_TRUE(nothing_left());
}

TEST_F(BrowserSessions, ARunnerThatDiesWhileIdleIsNoticedAndPruned) {
  const auto id = start_ok();
  const auto processes = testing::runner_processes(kFakeName);
  ASSERT_FALSE(processes.empty());
  // The whole group is killed and no request follows, so the idle worker has to notice the death
  // through its own periodic check.
  for (pid_t pid : processes) ::kill(pid, SIGKILL);
  EXPECT_TRUE(nothing_left());
  // The ended session is pruned by the next start, which succeeds.
  ASSERT_TRUE(testing::wait_until([&] { return worker_finished(id); }));
  EXPECT_FALSE(start_ok().empty());
  // One and not two: the dead session's entry went when the new one was admitted.
  EXPECT_EQ(browser_session_count(*registry_), 1u);
  EXPECT_EQ(code_of(send(id, browser_link::StatusCommand{})), BrowserErrorCode::kSessionMismatch);
}

TEST_F(BrowserSessions, AtMostFourAndNoFifthRunnerEvenWhenStartsRace) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(start_ok());
  EXPECT_EQ(code_of(start()), BrowserErrorCode::kInvalidTransition);
  // The counter starts at 1 and four starts draw 1 to 4, which leaves 5. A refused start that had
  // drawn an ordinal would leave 6.
  EXPECT_EQ(registry_->counter.load(), 5u) << "the refused start drew no ordinal";
  // Three processes for each of the four sessions; a fifth runner would make it 15.
  EXPECT_EQ(testing::runner_processes(kFakeName).size(), 12u);
  for (const auto& id : ids) EXPECT_EQ(code_of(send(id, browser_link::StopCommand{})), BrowserErrorCode::kOk);
  EXPECT_TRUE(nothing_left());

  // Six at once: four launch, two are refused at the capacity check.
  registry_->counter = 1;
  constexpr int kStarts = 6;
  // Holds the threads until all six have arrived, so that their starts compete for the four places
  // instead of running one after another.
  std::barrier sync(kStarts);
  std::vector<BrowserErrorCode> codes(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    // The index is captured by value because the loop goes on changing i. Each thread writes its
    // own element of codes, which is read after the joins, so no lock is needed.
    threads.emplace_back([&, i] {
      sync.arrive_and_wait();
      codes[i] = code_of(start());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), BrowserErrorCode::kOk), 4);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), BrowserErrorCode::kInvalidTransition), 2);
  EXPECT_EQ(registry_->counter.load(), 5u) << "only four starts passed the capacity check";
  EXPECT_EQ(browser_session_count(*registry_), 4u);
  {
    std::lock_guard lock(registry_->mutex);
    // Successful and refused starts alike must have given back their pending count once all six
    // have returned.
    EXPECT_EQ(registry_->pending_starts, 0u);
  }
}

TEST_F(BrowserSessions, RequestsOfAnotherWorkspaceAreRefusedAndLeaveTheSession) {
  const auto id = start_ok();
  // A known id asked for by the wrong workspace is drift, while an id the registry does not hold,
  // as in the last check of this test, is a session mismatch.
  EXPECT_EQ(code_of(send(id, browser_link::StatusCommand{}, kOtherWorkspaceId)), BrowserErrorCode::kWorkspaceDrift);
  EXPECT_EQ(code_of(send(id, browser_link::StopCommand{}, kOtherWorkspaceId)), BrowserErrorCode::kWorkspaceDrift);
  EXPECT_EQ(find_browser_session_cache(*registry_, kOtherWorkspaceId, id), nullptr);
  EXPECT_EQ(code_of(send(id, browser_link::StatusCommand{})), BrowserErrorCode::kOk);
  EXPECT_EQ(browser_session_count(*registry_), 1u);
  EXPECT_EQ(code_of(send("browser-session-" + std::string(32, '0'), browser_link::StatusCommand{})),
            BrowserErrorCode::kSessionMismatch);
}

TEST_F(BrowserSessions, AdmissionChecksComeBeforeAnyRunner) {
  // Each refusal keeps its code and names the obstacle the user is told.
  const auto refused = [](const BrowserStartOutcome& started, BrowserErrorCode code, std::string_view reason) {
    EXPECT_EQ(code_of(started), code);
    EXPECT_EQ(reason_of(started), reason);
  };
  {
    // A fresh entry with its own cells, so that altering it leaves run_ usable for the cases
    // below.
    auto stopped = testing::managed_run_of(kWorkspaceId, server_);
    stopped.stop_requested->store(true);
    refused(start_browser_session(*registry_, workspace_, stopped, server_.origin(), "managed-run-0001", 1280, 800),
            BrowserErrorCode::kInvalidTransition, "run_not_running");
    auto unstarted = testing::managed_run_of(kWorkspaceId, server_);
    unstarted.pid->store(0);
    refused(start_browser_session(*registry_, workspace_, unstarted, server_.origin(), "managed-run-0001", 1280, 800),
            BrowserErrorCode::kInvalidTransition, "run_not_running");
    auto other = testing::managed_run_of(kOtherWorkspaceId, server_);
    refused(start_browser_session(*registry_, workspace_, other, server_.origin(), "managed-run-0001", 1280, 800),
            BrowserErrorCode::kInvalidTransition, "run_not_running");
  }
  // Another group's port.
  testing::LoopbackServer stranger;
  // The stranger runs in a process group of its own, so its port is really being listened on, but
  // not by the group that run_ names.
  ASSERT_TRUE(stranger.start(root_ / "stranger"));
  refused(start_browser_session(*registry_, workspace_, run_, stranger.origin(), "managed-run-0001", 1280, 800),
          BrowserErrorCode::kAuthenticationFailed, "origin_not_served");
  // No runner path recorded.
  const auto path = registry_->runner_path;
  registry_->runner_path.reset();
  refused(start(), BrowserErrorCode::kReleaseGateClosed, "runner_not_recorded");
  registry_->runner_path = path;
  // A digest that is not 64 hex digits.
  auto settings = std::make_shared<RunnerLaunchSettings>(*settings_);
  // Valid hex, but the worker asks for exactly 64 characters before it decodes.
  settings->expected_digest_hex = "00";
  // The registry now shares this object, so the later edits through settings reach the next start
  // without another assignment.
  registry_->launch = settings;
  refused(start(), BrowserErrorCode::kReleaseGateClosed, "build_unbound");
  // Another file than the one the digest names.
  settings->expected_digest_hex = std::string(64, 'a');
  const auto mismatch = start();
  refused(mismatch, BrowserErrorCode::kAuthenticationFailed, "runner_not_packaged");
  // The caller is told the link's code only; the log line names the file and
  // both digests.
  const ApiError told = browser_error_to_app_error(std::get<BrowserStartFailure>(mismatch).code);
  EXPECT_EQ(told.code, "browser_operation_failed");
  EXPECT_FALSE(told.details);
  const std::string logged = describe_start_failure(std::get<BrowserStartFailure>(mismatch));
  for (const std::string& part : {registry_->runner_path->string() + " is not the runner this build packaged",
                                 ", packaged sha256 " + std::string(64, 'a'), "; sha256 " + settings_->expected_digest_hex}) {
    EXPECT_NE(logged.find(part), std::string::npos) << logged;
  }
  // No sandbox launcher.
  settings->expected_digest_hex = settings_->expected_digest_hex;
  // The digest had to be right again first: the worker verifies the runner file before it looks
  // for the launcher, so a wrong digest would be refused as runner_not_packaged once more.
  settings->launcher.reset();
  refused(start(), BrowserErrorCode::kReleaseGateClosed, "launcher_unavailable");
  registry_->launch = settings_;
  // The private place refused at start-up: the start goes no further, the
  // caller is told what a failed launch told it, and the log line says what
  // stands at the place.
  registry_->private_place_refusal = "/tmp/zarim-47226 is a symbolic link to /elsewhere; remove it";
  const auto placeless = start();
  refused(placeless, BrowserErrorCode::kHostIoFailed, "private_place_refused");
  EXPECT_EQ(browser_error_to_app_error(std::get<BrowserStartFailure>(placeless).code).code, "browser_operation_failed");
  const std::string place_line = describe_start_failure(std::get<BrowserStartFailure>(placeless));
  EXPECT_NE(place_line.find("private place was refused"), std::string::npos) << place_line;
  EXPECT_NE(place_line.find(registry_->private_place_refusal), std::string::npos) << place_line;
  registry_->private_place_refusal.clear();
  workspace_.active->store(false);
  refused(start(), BrowserErrorCode::kWorkspaceDrift, "workspace_closed");
  // Checked once, without polling, because none of these refusals gets as far as the launch.
  EXPECT_TRUE(testing::runner_processes(kFakeName).empty());
}

TEST_F(BrowserSessions, ARestartedServerIsDriftAnotherGroupOnThePortIsNotTheOrigin) {
  registry_->timing.idle_wait = 1h;  // only requests check
  const auto id = start_ok();
  // The worker makes its first check as soon as it is ready and then waits;
  // what follows is seen by the check that a request makes.
  std::this_thread::sleep_for(500ms);
  // Taken before the stop, since the restarted server has to listen on this same port.
  const std::uint16_t port = server_.port();
  server_.stop();
  testing::LoopbackServer restarted;
  ASSERT_TRUE(restarted.start(root_ / "restarted", port));
  // The run's cells now name the new process: the session is no longer it.
  run_.pid->store(restarted.pid());
  run_.process_group->store(restarted.pid());
  // The old group has lost the port as well, but check_session_liveness compares the pid cells
  // before it asks who owns the port, so the answer is drift and not a failed authentication.
  EXPECT_EQ(code_of(send(id, browser_link::StatusCommand{})), BrowserErrorCode::kWorkspaceDrift);
  EXPECT_EQ(browser_session_count(*registry_), 0u);
  EXPECT_TRUE(nothing_left());

  // A session on the new server; then a stranger's group holds the port while
  // the run's cells still name the old process.
  ASSERT_TRUE(server_.start(root_ / "server2"));
  run_ = testing::managed_run_of(kWorkspaceId, server_);
  restarted.stop();
  const auto second = start_ok();
  std::this_thread::sleep_for(500ms);
  // The next two lines kill the group and reap its leader, which frees the port for the stranger
  // while run_ still holds the old pid. The cells then agree with the session and the ownership of
  // the port is the one check that fails.
  const std::uint16_t port2 = server_.port();
  ::kill(-server_.pid(), SIGKILL);
  ::waitpid(server_.pid(), nullptr, 0);
  testing::LoopbackServer stranger;
  ASSERT_TRUE(stranger.start(root_ / "stranger", port2));
  EXPECT_EQ(code_of(send(second, browser_link::StatusCommand{})), BrowserErrorCode::kAuthenticationFailed);
  EXPECT_EQ(browser_session_count(*registry_), 0u);
  EXPECT_TRUE(nothing_left());
}

TEST_F(BrowserSessions, LivenessNamesDriftBeforeTheOrigin) {
  BrowserSessionLiveness liveness;
  liveness.workspace_active = workspace_.active;
  liveness.run_running = run_.running;
  liveness.run_stop_requested = run_.stop_requested;
  liveness.run_pid = run_.pid;
  liveness.run_process_group = run_.process_group;
  liveness.ordinal = 1;
  liveness.pid = server_.pid();
  // The server leads its own process group, so its pid is also the group's id.
  liveness.process_group = server_.pid();
  liveness.origin_port = server_.port();
  EXPECT_EQ(check_session_liveness(liveness), BrowserErrorCode::kOk);
  // Changes a copy of the session's recorded values. The copy still shares the run's cells, so
  // adding 1 to the recorded pid, for example, makes it differ from a cell that has not moved.
  auto with = [&](auto change) {
    BrowserSessionLiveness l = liveness;
    change(l);
    return check_session_liveness(l);
  };
  EXPECT_EQ(with([](auto& l) { l.ordinal = 0; }), BrowserErrorCode::kWorkspaceDrift);
  EXPECT_EQ(with([](auto& l) { l.pid += 1; }), BrowserErrorCode::kWorkspaceDrift);
  EXPECT_EQ(with([](auto& l) { l.process_group += 1; }), BrowserErrorCode::kWorkspaceDrift);
  EXPECT_EQ(with([](auto& l) { l.origin_port = static_cast<std::uint16_t>(l.origin_port + 1); }),
            BrowserErrorCode::kAuthenticationFailed);

  // Restarted on its port: the run's cells name the new process.
  const std::uint16_t port = server_.port();
  server_.stop();
  // With the server gone but the cells unchanged, the pids still match and the lost port decides
  // the answer.
  EXPECT_EQ(check_session_liveness(liveness), BrowserErrorCode::kAuthenticationFailed);
  ASSERT_TRUE(server_.start(root_ / "restarted", port));
  run_.pid->store(server_.pid());
  run_.process_group->store(server_.pid());
  // The port is served again, but by a new group. The cells name that group while the session
  // records the old one, and this is tested first.
  EXPECT_EQ(check_session_liveness(liveness), BrowserErrorCode::kWorkspaceDrift);
  run_.stop_requested->store(true);
  EXPECT_EQ(check_session_liveness(liveness), BrowserErrorCode::kWorkspaceDrift);
}

TEST_F(BrowserSessions, SupervisionEndsASessionWhoseWorkspaceOrRunWent) {
  const auto closed = start_ok();
  workspace_.active->store(false);
  EXPECT_TRUE(nothing_left());
  // The processes are gone already, but the entry stays until something prunes it; only then does
  // the id become unknown.
  EXPECT_TRUE(worker_ended_and_pruned());
  EXPECT_EQ(code_of(send(closed, browser_link::StatusCommand{})), BrowserErrorCode::kSessionMismatch);

  workspace_.active->store(true);
  start_ok();
  // The server still listens, so the worker must end this session on the cleared flag alone.
  run_.running->store(false);
  EXPECT_TRUE(nothing_left());
}

TEST_F(BrowserSessions, RemovalAndTheRegistrysEndStopEveryWorker) {
  const auto a = start_ok();
  start_ok();
  remove_browser_session(*registry_, a);
  // Removing the same id twice must do nothing the second time: the other session stays counted.
  remove_browser_session(*registry_, a);
  EXPECT_EQ(browser_session_count(*registry_), 1u);
  // A lower bound, so that it holds whether or not the removed session's processes have gone yet;
  // the remaining session alone runs three.
  EXPECT_GE(testing::runner_processes(kFakeName).size(), 2u);
  drop_browser_session_registry(*registry_);
  EXPECT_EQ(browser_session_count(*registry_), 0u);
  // Dropping the registry also forgets the runner path, and a start without one is refused as
  // runner_not_recorded.
  EXPECT_FALSE(registry_->runner_path);
  EXPECT_TRUE(nothing_left());
}

TEST(WorkspaceBindingDigest, MatchesAnIndependentComputationAndBoundsTheId) {
  const std::string id = kWorkspaceId;
  // Rebuilds the hashed bytes by hand: the 38-character tag, one zero byte, the id's length as
  // eight bytes with the lowest first, then the id. For this id of 36 characters the length bytes
  // are 24 in hex followed by seven zeros, and the whole input is 83 bytes.
  std::string input = "zarim-code/native-browser-workspace/v1";
  // Appended separately because a string built from a literal stops at its first zero byte.
  input.push_back('\0');
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((id.size() >> (8 * i)) & 0xff));
  input += id;
  browser_link::Bytes32 expected{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), expected.data());
  const auto digest = workspace_binding_digest(id);
  ASSERT_TRUE(std::holds_alternative<browser_link::Bytes32>(digest));
  EXPECT_EQ(std::get<browser_link::Bytes32>(digest), expected);

  const auto code = [](std::string_view text) {
    const auto d = workspace_binding_digest(text);
    const auto* c = std::get_if<BrowserErrorCode>(&d);
    return c ? *c : BrowserErrorCode::kOk;
  };
  // Both limits are inclusive: 16 and 128 characters pass, 15 and 129 do not.
  EXPECT_EQ(code(std::string(15, 'a')), BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(code(std::string(16, 'a')), BrowserErrorCode::kOk);
  EXPECT_EQ(code(std::string(128, 'a')), BrowserErrorCode::kOk);
  EXPECT_EQ(code(std::string(129, 'a')), BrowserErrorCode::kRequestInvalid);
  // Still 36 characters long, so it is the space in place of a hyphen that gets it refused.
  EXPECT_EQ(code("0b7e4f52-9c1d-4a8e-b6f3 2d5c8a1e7f90"), BrowserErrorCode::kRequestInvalid);
}

TEST(BrowserErrorToAppError, MapsEveryCode) {
  // The bound is written out by hand, so a code numbered above 13 is not covered until it is
  // raised.
  for (int n = 0; n <= 13; ++n) {
    const auto code = static_cast<BrowserErrorCode>(n);
    const ApiError error = browser_error_to_app_error(code);
    EXPECT_FALSE(error.details) << n;
    switch (code) {
      case BrowserErrorCode::kWorkspaceDrift:
      case BrowserErrorCode::kSessionMismatch:
        EXPECT_EQ(error.code, "browser_binding_mismatch");
        EXPECT_EQ(error.message, "The isolated browser session no longer matches the active workspace.");
        break;
      case BrowserErrorCode::kReleaseGateClosed:
        EXPECT_EQ(error.code, "browser_release_gate_closed");
        EXPECT_EQ(error.message, "The isolated Browser Runner has not passed its release acceptance gate.");
        break;
      case BrowserErrorCode::kDeadlineExpired:
        EXPECT_EQ(error.code, "browser_deadline_expired");
        EXPECT_EQ(error.message, "The isolated browser operation timed out.");
        break;
      // The remaining codes share one general message, so the caller cannot tell them apart; the
      // admission test checks that the log line carries the particulars.
      default:
        EXPECT_EQ(error.code, "browser_operation_failed");
        EXPECT_EQ(error.message, "The isolated browser operation failed closed.");
    }
  }
}

}  // namespace
}  // namespace zarim
