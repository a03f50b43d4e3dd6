// The three browser tool commands through the IPC driver, with the session
// registry replaced by a recording stand-in: what reaches "the runner", the
// exact replies, the dialogs, and attestations checked against the device key
// and digests computed independently (testing/browser_tool_calls.h).

#include <gtest/gtest.h>

#include "desktop/src/browser_tools/approval_preview.h"
#include "desktop/src/browser_tools/execute_browser_tool.h"
#include "desktop/src/browser_tools/testing/browser_tool_calls.h"
#include "desktop/src/browser_tools/testing/recording_browser_sessions.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/testing/poll_until.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"
#include "desktop/src/receipts/testing/store_in_app.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {
namespace {

using browser_link::BrowserCommandKind;
using browser_link::BrowserErrorCode;
using testing::RecordingBrowserSessions;

// The run and the sessions of the fixture share this origin, and it is part of the context that
// the expected digests are computed from.
constexpr std::string_view kOrigin = "http://127.0.0.1:4173";
constexpr std::string_view kRunId = "managed-run-0001";

using testing::ToolReply;

// Runs a hook when a dialog is shown, then lets the scripted provider answer.
class DialogHook final : public DialogProvider {
 public:
  DialogHook(std::shared_ptr<DialogProvider> inner, std::function<void()> on_show)
      : inner_(std::move(inner)), on_show_(std::move(on_show)) {}
  Result<bool> show_message(const MessageDialogSpec& spec) override {
    // The hook runs before the answer is fetched, so a change it makes falls between the preview
    // the user was shown and whatever is checked after the answer.
    on_show_();
    return inner_->show_message(spec);
  }
  Result<std::optional<std::string>> pick_folder(const FolderPickerSpec& spec) override {
    // Folder picks pass straight through and do not trigger the hook.
    return inner_->pick_folder(spec);
  }

 private:
  std::shared_ptr<DialogProvider> inner_;
  std::function<void()> on_show_;
};

// Each test starts with its own driver, a receipt store under a temporary home, one open
// workspace, one managed run in it and one ready session. The helpers below build arguments that
// are valid for exactly that state, so a test changes one thing and can attribute the outcome to
// it.
class BrowserToolCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto driver = IpcDriver::create();
    ASSERT_TRUE(driver.ok()) << driver.error().message;
    driver_ = std::move(driver).value();
    store_ = testing::open_receipt_store_in_app(state(), home_.app_data_dir());
    ASSERT_NE(store_, nullptr);
    sessions_ = std::make_shared<RecordingBrowserSessions>();
    driver_->app().platform->browser_sessions = sessions_;
    workspace_ = open_workspace();
    // Built here and not with the fixture, because it needs the driver and the workspace id that
    // exist only after the steps above.
    calls_.emplace(*driver_, workspace_);
    // The run must belong to the same workspace as the request: a start that names a run of
    // another workspace is refused.
    add_managed_run(std::string(kRunId), workspace_, 4242);
    session_ = random_identifier("browser-session");
    sessions_->add_ready_session(session_, workspace_);
  }

  AppState& state() { return driver_->app().state; }

  // Puts a workspace straight into the registry of open ones, with no folder behind it. Every call
  // makes a new id, so a second call gives a foreign workspace for the binding checks.
  std::string open_workspace() {
    auto s = std::make_shared<WorkspaceSession>();
    s->info.id = uuid_v4();
    s->info.name = "site";
    s->active = std::make_shared<std::atomic<bool>>(true);
    s->root_lock = std::make_shared<RootLock>();
    std::lock_guard lock(state().open_workspaces->mutex);
    state().open_workspaces->entries[s->info.id] = s;
    return s->info.id;
  }

  // Records a run the way a start needs to find it: as a managed command and as a process
  // registration under the same run id. The pid doubles as the process group, and a pid of 0
  // stands for a run that has none yet. Calling it again with a known id replaces both entries.
  std::shared_ptr<ProcessRegistrationEntry> add_managed_run(const std::string& run_id, const std::string& workspace,
                                                            std::int32_t pid) {
    auto registration = std::make_shared<ProcessRegistrationEntry>();
    registration->workspace_id = workspace;
    registration->pid->store(pid);
    registration->process_group->store(pid);
    auto run = std::make_shared<ManagedRunEntry>();
    run->run_id = run_id;
    run->workspace_id = workspace;
    // Copying the registration copies the pointers to its cells, not the cells. A test that stores
    // stop_requested through the returned entry therefore changes what the managed run sees too.
    run->process = *registration;  // the same cells
    {
      // The inner scope drops this lock before the process registry is locked, so the two are not
      // held together.
      std::lock_guard lock(state().managed_commands->mutex);
      state().managed_commands->entries[run_id] = run;
    }
    std::lock_guard lock(state().processes->mutex);
    state().processes->entries[run_id] = registration;
    return registration;
  }

  ToolReply call(std::string_view command, const Json& request) { return calls_->call(command, request); }
  void script_dialogs(std::vector<std::string> answers) { calls_->script_dialogs(answers); }

  // The default viewport is accepted. A width of 1601 or a height of 479 is refused, which the
  // refusal cases use to step just over a limit.
  Json start_arguments(std::uint16_t width = 1280, std::uint16_t height = 800) const {
    return Json{{"origin", std::string(kOrigin)},
                {"managed_run_id", std::string(kRunId)},
                {"viewport_width", width},
                {"viewport_height", height}};
  }
  // Names the text box of the ready session's snapshot. Node 2, the default of click_arguments,
  // can be clicked, and node 3 is disabled.
  Json fill_arguments(const std::string& value = "Ада") const {
    return Json{{"session_id", session_}, {"snapshot_id", "snapshot-00000001"}, {"node_id", "node-00000000001"},
                {"value", value}};
  }
  Json click_arguments(const std::string& node = "node-00000000002") const {
    return Json{{"session_id", session_}, {"snapshot_id", "snapshot-00000001"}, {"node_id", node}};
  }
  Json session_arguments() const { return Json{{"session_id", session_}}; }

  ToolReply inspect(std::string_view tool, const Json& arguments) { return calls_->inspect(tool, arguments); }
  // The digest is optional because read-only tools and declines are sent without one, while a
  // mutation without one is refused.
  Json execute_request(std::string_view tool, const Json& arguments, std::optional<std::string> digest,
                       bool declined = false) const {
    return calls_->execute_request(tool, arguments, std::move(digest), declined);
  }
  ToolReply execute(std::string_view tool, const Json& arguments, std::optional<std::string> digest,
                bool declined = false) {
    return calls_->execute(tool, arguments, std::move(digest), declined);
  }
  ToolReply approve(std::string_view tool, const Json& arguments, const std::string& answer = "accept") {
    return calls_->approve(tool, arguments, answer);
  }
  // The context is the state the digest must cover beyond the arguments. The caller spells it out,
  // so a test fails if the application binds more, less or something else.
  std::string expected_session_digest(std::string_view tool, const Json& arguments, const Json& context) const {
    return testing::independent_approval_digest(workspace_, tool, arguments, context);
  }
  void expect_attested(const ToolReply& reply, std::string_view tool, const Json& arguments) {
    calls_->expect_attested(reply, tool, arguments, *store_);
  }

  // Describes exactly the given bytes: length and SHA-256 are computed from them, while width and
  // height are fixed. Sent with other bytes, the same metadata no longer matches, which is how the
  // bad replies are made.
  static browser_link::ScreenshotMetadataResult screenshot_of(const std::vector<std::uint8_t>& png) {
    browser_link::ScreenshotMetadataResult shot;
    shot.metadata.binary_transfer_id = "browser-transfer-00000001";
    shot.metadata.format = browser_link::ScreenshotFormat::kPng;
    shot.metadata.width = 1280;
    shot.metadata.height = 800;
    shot.metadata.byte_length = static_cast<std::uint32_t>(png.size());
    const auto digest = sha256(std::span<const std::uint8_t>(png));
    std::copy(digest.begin(), digest.end(), shot.metadata.content_sha256.begin());
    return shot;
  }

  ::zarim::testing::TemporaryHome home_;
  // Members are destroyed in reverse order, so the driver outlives calls_, which was built from
  // it, and is gone before the temporary home declared above it.
  std::unique_ptr<IpcDriver> driver_;
  std::shared_ptr<ReceiptStore> store_;
  std::shared_ptr<RecordingBrowserSessions> sessions_;
  std::string workspace_;
  std::optional<testing::BrowserToolCalls> calls_;
  std::string session_;
};

TEST_F(BrowserToolCommands, FoundationStatusIsABareObjectThatIgnoresItsArgument) {
  auto status = call("get_browser_runner_foundation_status", Json{{"anything", 1}});
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value.size(), 23u);  // the facts and the status code, nothing more
  // The first and last members pin the order in which the reply is written. In a sorted object
  // browserRuntimeEngine would come before foundationLinked.
  EXPECT_EQ(status.value.begin().key(), "foundationLinked");
  EXPECT_EQ((--status.value.end()).key(), "statusCode");
  EXPECT_EQ(status.value["browserRuntimeEngine"], "WKWebView");
  // The driver's launcher is not configured here: whatever else is found,
  // the status is never ready.
  EXPECT_FALSE(status.value["capabilityAdvertised"]);
  EXPECT_NE(status.value["statusCode"], "ready");
  // The same command as a raw line with no arguments at all must give the same object as the call
  // with a stray member.
  Json line = {{"cmd", "get_browser_runner_foundation_status"}};
  EXPECT_EQ(Json::parse(*driver_->handle_line(json_dump(line)))["ok"], status.value);
}

TEST_F(BrowserToolCommands, InspectPreviewsAFillFromTheSessionsCachedState) {
  // The tab is there to show the difference between preview and count. valueChars is 11, three
  // letters plus the tab plus seven letters, while valuePreview shows the ten letters without the
  // tab.
  auto preview = inspect("browser_fill", fill_arguments("Ада\tЛавлейс"));
  ASSERT_TRUE(preview.ok) << preview.value;
  // The request carries only ids. The origin, the two counters and the label "textbox: Имя" come
  // from the session's cached status and snapshot, and all of them enter the digest.
  const Json context = {{"origin", std::string(kOrigin)}, {"sessionId", session_},    {"navigationGeneration", 1},
                        {"actionSequence", 0},            {"snapshotId", "snapshot-00000001"},
                        {"nodeId", "node-00000000001"},     {"nodeLabel", "textbox: Имя"}};
  const Json expected = {{"kind", "browser"},
                         {"toolName", "browser_fill"},
                         {"origin", std::string(kOrigin)},
                         {"managedRunId", nullptr},
                         {"sessionId", session_},
                         {"snapshotId", "snapshot-00000001"},
                         {"nodeId", "node-00000000001"},
                         {"nodeLabel", "textbox: Имя"},
                         {"valuePreview", "АдаЛавлейс"},
                         {"valueChars", 11},
                         {"valueTruncated", false},
                         {"actionSha256", expected_session_digest("browser_fill", fill_arguments("Ада\tЛавлейс"), context)},
                         {"executionBoundary", std::string(kBrowserExecutionBoundaryText)}};
  // Comparing the dumped text makes the order of the members count as well as their values.
  EXPECT_EQ(json_dump(preview.value), json_dump(expected));
  // A preview is free of effects: it asks the user nothing and sends the runner nothing.
  EXPECT_TRUE(preview.dialogs.empty());
  EXPECT_TRUE(sessions_->take_commands().empty());

  // A long value is cut at 512 characters and counted whole.
  auto long_value = inspect("browser_fill", fill_arguments(std::string(600, 'x')));
  EXPECT_EQ(long_value.value["valueChars"], 600);
  EXPECT_EQ(long_value.value["valueTruncated"], true);
  // size() counts bytes, so the value is made of one-byte letters. 512 Cyrillic letters would
  // measure 1024 here.
  EXPECT_EQ(long_value.value["valuePreview"].get<std::string>().size(), 512u);
}

TEST_F(BrowserToolCommands, InspectBindsTheDigestToTheSessionAndTheRun) {
  // Uses EXPECT and not ASSERT because a fatal assertion returns without a value, which a lambda
  // that returns a string cannot do.
  const auto digest_of = [&](std::string_view tool, const Json& arguments) {
    auto preview = inspect(tool, arguments);
    EXPECT_TRUE(preview.ok) << preview.value;
    return preview.value["actionSha256"].get<std::string>();
  };
  const std::string click = digest_of("browser_click", click_arguments());
  // Members in another order: the same digest.
  Json reordered = Json{{"node_id", "node-00000000002"}, {"snapshot_id", "snapshot-00000001"}, {"session_id", session_}};
  EXPECT_EQ(digest_of("browser_click", reordered), click);
  EXPECT_NE(digest_of("browser_click", click_arguments("node-00000000001")), click);
  // Raises the action sequence from 0 to 1 and leaves the arguments alone. The digest must differ,
  // so an approval given before another action in the session does not carry over to the state
  // after it.
  sessions_->change_session(session_, [](auto& s) { s.status->action_sequence += 1; });
  EXPECT_NE(digest_of("browser_click", click_arguments()), click);

  // The start binds the run's process id.
  auto start = inspect("browser_start", start_arguments());
  ASSERT_TRUE(start.ok) << start.value;
  EXPECT_EQ(start.value["managedRunId"], std::string(kRunId));
  EXPECT_TRUE(start.value["sessionId"].is_null());
  // No session exists yet, so the context of a start is the origin and the process that serves it.
  // Both numbers are 4242 because the fixture uses the pid as the process group.
  EXPECT_EQ(start.value["actionSha256"],
            expected_session_digest("browser_start", start_arguments(),
                                    Json{{"origin", std::string(kOrigin)}, {"pid", 4242}, {"processGroup", 4242}}));
  // Replaces the run under the same id with another process. The arguments are identical, yet the
  // digest must change, so an approval for the old process does not cover the new one.
  add_managed_run(std::string(kRunId), workspace_, 4343);
  EXPECT_NE(digest_of("browser_start", start_arguments()), start.value["actionSha256"]);

  // Stop: no target, the three target members null in the context.
  EXPECT_EQ(digest_of("browser_stop", session_arguments()),
            expected_session_digest("browser_stop", session_arguments(),
                                    Json{{"origin", std::string(kOrigin)}, {"sessionId", session_},
                                         {"navigationGeneration", 1}, {"actionSequence", 1},
                                         {"snapshotId", nullptr}, {"nodeId", nullptr}, {"nodeLabel", nullptr}}));
}

// Each case breaks an otherwise valid request in one place and names the code that must come back.
// Where two things are wrong at once, the code shows which check runs first.
TEST_F(BrowserToolCommands, InspectRefusals) {
  const auto other_workspace = open_workspace();
  const std::string foreign_session = random_identifier("browser-session");
  sessions_->add_ready_session(foreign_session, other_workspace);
  const std::string fresh_session = random_identifier("browser-session");
  // The session is known to the registry but has reported neither a status nor a snapshot, so
  // there is no origin or counter to bind a digest to.
  sessions_->set_session(fresh_session, {workspace_, std::nullopt, std::nullopt});
  add_managed_run("managed-run-other", other_workspace, 5000);
  auto stopped = add_managed_run("managed-run-stopped", workspace_, 5001);
  // Set after the run was registered. The shared cells carry it to the managed run, which then
  // counts as stopping.
  stopped->stop_requested->store(true);
  add_managed_run("managed-run-no-pid", workspace_, 0);

  // Lays the patch over valid start arguments, so the patched member is the sole cause of the
  // refusal.
  const auto start_with = [&](Json patch) {
    Json a = start_arguments();
    a.update(patch);
    return a;
  };
  struct Case {
    const char* name;
    std::string tool;
    Json arguments;
    const char* code;
  };
  // A width of 1601 has the right type and fails the range check, while 1280.0 is in range but not
  // an integer and fails decoding. Null arguments for a screenshot still give
  // browser_approval_unavailable, so the tool is judged before its arguments. A bad snapshot id
  // together with a short session id gives browser_operation_failed, so the target ids are checked
  // before the session id.
  const std::vector<Case> cases = {
      {"status", "browser_status", session_arguments(), "browser_approval_unavailable"},
      {"snapshot", "browser_snapshot", session_arguments(), "browser_approval_unavailable"},
      {"screenshot", "browser_screenshot", Json(nullptr), "browser_approval_unavailable"},
      {"unknown tool", "browser_scroll", session_arguments(), "browser_approval_unavailable"},
      {"width 1601", "browser_start", start_arguments(1601, 800), "browser_approval_unavailable"},
      {"height 479", "browser_start", start_arguments(1280, 479), "browser_approval_unavailable"},
      {"fractional width", "browser_start", start_with({{"viewport_width", 1280.0}}), "browser_arguments_invalid"},
      {"run id of 7", "browser_start", start_with({{"managed_run_id", "run-007"}}), "browser_approval_unavailable"},
      {"run id with a slash", "browser_start", start_with({{"managed_run_id", "managed/run-1"}}),
       "browser_approval_unavailable"},
      {"unknown run", "browser_start", start_with({{"managed_run_id", "managed-run-none"}}),
       "browser_approval_unavailable"},
      {"run of another workspace", "browser_start", start_with({{"managed_run_id", "managed-run-other"}}),
       "browser_approval_unavailable"},
      {"stopping run", "browser_start", start_with({{"managed_run_id", "managed-run-stopped"}}),
       "browser_approval_unavailable"},
      {"run without pid", "browser_start", start_with({{"managed_run_id", "managed-run-no-pid"}}),
       "browser_approval_unavailable"},
      {"not a loopback origin", "browser_start", start_with({{"origin", "http://localhost:4173"}}),
       "browser_operation_failed"},
      {"extra member", "browser_stop", Json{{"session_id", session_}, {"x", 1}}, "browser_arguments_invalid"},
      {"null arguments", "browser_click", Json(nullptr), "browser_arguments_invalid"},
      {"unknown session", "browser_stop", Json{{"session_id", random_identifier("browser-session")}},
       "browser_binding_mismatch"},
      {"session of another workspace", "browser_stop", Json{{"session_id", foreign_session}},
       "browser_binding_mismatch"},
      {"session without status", "browser_stop", Json{{"session_id", fresh_session}}, "browser_operation_failed"},
      {"session id of 15", "browser_stop", Json{{"session_id", "browser-sess-15"}}, "browser_approval_unavailable"},
      {"fill value over 16384 bytes", "browser_fill", fill_arguments(std::string(16385, 'v')),
       "browser_operation_failed"},
      {"fill value with NUL", "browser_fill", fill_arguments(std::string("a\0b", 3)), "browser_operation_failed"},
      {"bad snapshot id, short session", "browser_click",
       Json{{"session_id", "short"}, {"snapshot_id", "snap/1"}, {"node_id", "node-00000000002"}},
       "browser_operation_failed"},
      {"disabled node", "browser_click", click_arguments("node-00000000003"), "browser_operation_failed"},
      {"no such node", "browser_click", click_arguments("node-00000000009"), "browser_operation_failed"},
      {"stale snapshot", "browser_click",
       Json{{"session_id", session_}, {"snapshot_id", "snapshot-00000000"}, {"node_id", "node-00000000002"}},
       "browser_operation_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = inspect(c.tool, c.arguments);
    // Fatal, because a reply that succeeded has no error code to compare. It ends the whole test,
    // and the trace names the case it stopped at.
    ASSERT_FALSE(r.ok) << r.value;
    EXPECT_EQ(r.value["code"], c.code);
    EXPECT_FALSE(r.value.contains("details"));
  }
  // The session exists, but the workspace id was never opened. That is found first and has its own
  // code.
  auto closed = call("inspect_browser_tool",
                     Json{{"workspaceId", uuid_v4()}, {"toolName", "browser_stop"}, {"arguments", session_arguments()}});
  EXPECT_EQ(closed.value["code"], "workspace_not_open");
  // An undecodable request is the shell's text, not an ApiError.
  auto undecodable = call("inspect_browser_tool", Json{{"workspaceId", workspace_}, {"toolName", "browser_stop"}});
  EXPECT_TRUE(undecodable.value.is_string());
  // One check for all the refusals above: none of them reached a session.
  EXPECT_TRUE(sessions_->take_commands().empty());
}

// Follows one fill from the dialog to the command: what the user read, what was attested and what
// was sent must describe the same action.
TEST_F(BrowserToolCommands, AnApprovedFillReachesTheRunnerExactlyAndIsAttested) {
  auto reply = approve("browser_fill", fill_arguments());
  expect_attested(reply, "browser_fill", fill_arguments());
  ASSERT_EQ(reply.dialogs.size(), 1u);
  const Json& dialog = reply.dialogs[0];
  EXPECT_EQ(dialog["title"], "zarim Code — действие в браузере");
  EXPECT_EQ(dialog["buttons"], Json::array({"Разрешить действие", "Отмена"}));
  const auto preview = inspect("browser_fill", fill_arguments());
  EXPECT_EQ(dialog["body"], "Действие: browser_fill\nСайт: http://127.0.0.1:4173\nСессия: " + session_ +
                                "\nСнимок: snapshot-00000001\nЭлемент: node-00000000001\ntextbox: Имя\nАда\n"
                                "Action SHA-256: " +
                                preview.value["actionSha256"].get<std::string>() + "\n\n" +
                                std::string(kBrowserExecutionBoundaryText));
  EXPECT_EQ(reply.value["output"], R"({"kind":"interaction","command":"fill","navigation_generation":1,"action_sequence":1})");
  EXPECT_EQ(reply.value["nativeBrowserAttestation"]["payload"]["sessionId"], session_);
  EXPECT_FALSE(reply.value.contains("browserScreenshotPng"));
  // Taking the commands also empties the list, so a later check in the same test sees only what
  // came after.
  const auto commands = sessions_->take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].session_id, session_);
  EXPECT_EQ(commands[0].workspace_id, workspace_);
  // The whole command is compared, so the value arrives as it was typed and not in its preview
  // form. Session and workspace travel beside the command and are checked separately.
  EXPECT_EQ(std::get<browser_link::FillCommand>(commands[0].command),
            (browser_link::FillCommand{"snapshot-00000001", "node-00000000001", "Ада"}));
}

TEST_F(BrowserToolCommands, AnApprovedStartOpensASessionAndAttestsItsId) {
  auto reply = approve("browser_start", start_arguments());
  expect_attested(reply, "browser_start", start_arguments());
  const auto commands = sessions_->take_commands();
  ASSERT_EQ(commands.size(), 1u);
  const auto& start = std::get<browser_link::StartCommand>(commands[0].command);
  EXPECT_EQ(start.origin.canonical, kOrigin);
  EXPECT_EQ(start.origin.port, 4173);
  EXPECT_EQ(start.managed_run_id, kRunId);
  EXPECT_EQ(start.viewport_width, 1280);
  const Json output = Json::parse(reply.value["output"].get<std::string>());
  EXPECT_EQ(output["kind"], "started");
  // The id did not exist when the user approved, so the attestation has to take it from the status
  // that came back with the start.
  EXPECT_EQ(reply.value["nativeBrowserAttestation"]["payload"]["sessionId"], output["status"]["sessionId"]);
  const std::string body = reply.dialogs.at(0)["body"];
  // rfind with position 0 matches only at the start of the body, which leaves the digest that
  // follows out of the comparison. The two empty lines after the element are the absent label and
  // value.
  EXPECT_EQ(body.rfind("Действие: browser_start\nСайт: http://127.0.0.1:4173\nСессия: новая\nСнимок: —\n"
                       "Элемент: —\n\n\nAction SHA-256: ",
                       0),
            0u)
      << body;
}

// The page that asked is gone when a start's answer comes (it was
// reloaded): the session the answer named is ended, as nobody else holds
// its id. A start answered to its page keeps its session, and so does any
// other call answered to no page.
TEST_F(BrowserToolCommands, AStartAnsweredToNoPageEndsItsSessionAndNothingElse) {
  // Goes through a raw line because pageGone stands beside the command and its arguments, not
  // inside the request. The preview is taken first, since an approved mutation needs its digest.
  const auto gone = [&](std::string_view tool, const Json& arguments) {
    const auto shown = inspect(tool, arguments);
    calls_->script_dialogs({"accept"});
    const Json line{{"cmd", "execute_browser_tool"},
                    {"pageGone", true},
                    {"args", {{"request", execute_request(tool, arguments, shown.value["actionSha256"])}}}};
    const auto out = driver_->handle_line(line.dump(), nullptr);
    // Without a reply line this returns null, so the caller's check for "ok" fails with a message
    // and an empty optional is not dereferenced.
    return out ? Json::parse(*out) : Json();
  };
  const Json cut = gone("browser_start", start_arguments());
  ASSERT_TRUE(cut.contains("ok")) << cut.dump();
  EXPECT_EQ(cut["pageGone"], true);
  // The output member is JSON text inside the JSON reply, so it is parsed a second time to reach
  // the session id.
  const std::string id =
      Json::parse(cut["ok"]["output"].get<std::string>())["status"]["sessionId"].get<std::string>();
  // The command hands the ending to the runtime's own thread, so it may come after handle_line has
  // returned. The minute is an upper limit; the poll stops as soon as the id appears.
  EXPECT_TRUE(testing::poll_until([&] { return sessions_->ended_unanswered() == std::vector<std::string>{id}; },
                                  std::chrono::seconds(60)))
      << "the session the cut start opened was not ended";

  const auto kept = approve("browser_start", start_arguments());
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  const Json fill = gone("browser_fill", fill_arguments());
  ASSERT_TRUE(fill.contains("ok")) << fill.dump();
  // Both answers have been handled by now; the list holds the cut start alone.
  EXPECT_EQ(sessions_->ended_unanswered(), std::vector<std::string>{id});
}

TEST_F(BrowserToolCommands, DeclinesAreAttestedAndSendNothing) {
  const std::string declined = R"({"kind":"operation_failed","code":"BROWSER_ACTION_DECLINED"})";
  // Guards the expected text itself: an added space would change its length and, with it, the
  // exact output compared below.
  ASSERT_EQ(declined.size(), 60u);

  // In the page: no digest needed, no dialog.
  auto in_page = execute("browser_fill", fill_arguments(), std::nullopt, /*declined=*/true);
  expect_attested(in_page, "browser_fill", fill_arguments());
  EXPECT_EQ(in_page.value["output"], declined);
  EXPECT_TRUE(in_page.dialogs.empty());
  // The session id is attested even though nothing ran, because it is already known from the
  // arguments.
  EXPECT_EQ(in_page.value["nativeBrowserAttestation"]["payload"]["sessionId"], session_);

  // In the dialog: the same reply.
  auto cancelled = approve("browser_fill", fill_arguments(), "cancel");
  expect_attested(cancelled, "browser_fill", fill_arguments());
  EXPECT_EQ(cancelled.dialogs.size(), 1u);
  EXPECT_EQ(cancelled.value["output"], declined);
  // The payloads are equal as a whole, so the attested record does not say whether the user
  // refused in the page or in the dialog.
  EXPECT_EQ(cancelled.value["nativeBrowserAttestation"]["payload"], in_page.value["nativeBrowserAttestation"]["payload"]);

  // A declined start has no session and no screenshot members.
  auto start = execute("browser_start", start_arguments(), std::nullopt, true);
  expect_attested(start, "browser_start", start_arguments());
  // Nothing was opened or captured, so these members are in the payload with the value null.
  const Json& payload = start.value["nativeBrowserAttestation"]["payload"];
  for (auto member : {"sessionId", "screenshotSha256", "screenshotWidth", "screenshotHeight", "screenshotByteLength"}) {
    EXPECT_TRUE(payload[member].is_null()) << member;
  }
  EXPECT_TRUE(sessions_->take_commands().empty());

  // Declines are checked as far as they can be without running anything.
  EXPECT_EQ(execute("browser_start", start_arguments(1601, 800), std::nullopt, true).value["code"],
            "browser_approval_unavailable");
  EXPECT_EQ(execute("browser_stop", Json{{"session_id", "short"}}, std::nullopt, true).value["code"],
            "browser_approval_unavailable");
  EXPECT_EQ(execute("browser_fill", fill_arguments(std::string("a\0b", 3)), std::nullopt, true).value["code"],
            "browser_operation_failed");
  // Read-only tools cannot be declined.
  for (auto tool : {"browser_screenshot", "browser_status", "browser_snapshot", "browser_scroll"}) {
    auto r = execute(tool, session_arguments(), std::nullopt, true);
    // The unknown browser_scroll is refused like the real read-only tools here. Executed without
    // the decline flag it gives browser_tool_invalid instead.
    EXPECT_EQ(r.value["code"], "browser_decline_invalid") << tool;
    EXPECT_EQ(r.value["message"], "Only browser mutations can be declined.");
  }
  EXPECT_TRUE(sessions_->take_commands().empty());
}

TEST_F(BrowserToolCommands, AMutationNeedsTheExactDigestOfAnUnchangedPreview) {
  auto preview = inspect("browser_click", click_arguments());
  const std::string digest = preview.value["actionSha256"];
  // The digest is compared as text. Upper-case hexadecimal names the same bytes but is not the
  // string the preview gave out, so it is refused.
  std::string upper = digest;
  // toupper is undefined for negative values, and a plain char may be negative, hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& supplied : {std::optional<std::string>(), std::optional<std::string>(upper)}) {
    auto r = execute("browser_click", click_arguments(), supplied);
    EXPECT_EQ(r.value["code"], "browser_approval_changed");
    // The refusal comes before the dialog, so the user is not asked about an action whose digest
    // already fails.
    EXPECT_TRUE(r.dialogs.empty());
  }
  // Wrong shapes are refused by the preview.
  EXPECT_EQ(execute("browser_click", Json::array({session_}), digest).value["code"], "browser_arguments_invalid");

  // The page navigates while the dialog is open.
  driver_->app().platform->dialogs = std::make_shared<DialogHook>(
      std::shared_ptr<DialogProvider>(driver_->app().platform->dialogs),
      [&] { sessions_->change_session(session_, [](auto& s) { s.status->navigation_generation += 1; }); });
  // The user accepts what the dialog shows, so the refusal below comes from the state that changed
  // underneath and not from the answer.
  script_dialogs({"accept"});
  auto changed = execute("browser_click", click_arguments(), digest);
  EXPECT_EQ(changed.value["code"], "browser_approval_changed");
  // One dialog means the digest was good when the call began, at navigation generation 1. By the
  // time the answer arrived the generation was 2 and the same digest no longer fitted, so nothing
  // was sent.
  EXPECT_EQ(changed.dialogs.size(), 1u);
  EXPECT_TRUE(sessions_->take_commands().empty());
}

TEST_F(BrowserToolCommands, RequestIdentifiersAndTheStoreAreCheckedBeforeAnythingRuns) {
  auto preview = inspect("browser_fill", fill_arguments());
  // Everything in this request is valid, including the digest, so the challenge that is one
  // character short of 64 is the only thing to refuse.
  Json request = execute_request("browser_fill", fill_arguments(), preview.value["actionSha256"].get<std::string>());
  request["serverChallenge"] = std::string(63, 'c');
  script_dialogs({"accept"});
  auto refused = call("execute_browser_tool", request);
  EXPECT_EQ(refused.value, Json::parse(R"({"code":"receipt_request_invalid","details":{"field":"serverChallenge"},)"
                                       R"("message":"A durable receipt digest is invalid."})"));
  // An accepting answer was scripted, so the empty list shows that the dialog was not reached, not
  // that an answer was lacking.
  EXPECT_TRUE(refused.dialogs.empty());
  // Sent as declines, which shows that the identifiers are checked even when no action would run.
  // A decline is attested too, and it carries these values.
  for (auto [member, value] : {std::pair{"requestId", "short"}, std::pair{"callId", "call/1"}}) {
    Json r = execute_request("browser_fill", fill_arguments(), std::nullopt, true);
    r[member] = value;
    auto reply = call("execute_browser_tool", r);
    EXPECT_EQ(reply.value["code"], "receipt_request_invalid");
    // The error names the request member at fault, so a caller can tell the two identifiers apart
    // under one code.
    EXPECT_EQ(reply.value["details"]["field"], member);
  }
  EXPECT_TRUE(sessions_->take_commands().empty());

  // An upper-case challenge is accepted and attested in lower case.
  Json upper = execute_request("browser_status", session_arguments(), std::string(64, 'F'));
  upper["serverChallenge"] = std::string(64, 'C');
  auto status = call("execute_browser_tool", upper);
  expect_attested(status, "browser_status", session_arguments());
  EXPECT_EQ(status.value["nativeBrowserAttestation"]["payload"]["serverChallenge"], std::string(64, 'c'));
  EXPECT_TRUE(status.dialogs.empty());  // no dialog, the digest is ignored
  // Confirms that the status was really asked for, and clears the list for the check at the end of
  // the test.
  EXPECT_EQ(sessions_->take_commands().size(), 1u);

  // While the store is not ready nothing runs.
  {
    // Puts the store's slot back into its starting state under the slot's own mutex. The block
    // ends before the next call, so the lock is not held while the command runs.
    auto& slot = *state().receipt_store;
    std::lock_guard lock(slot.mutex);
    slot.state = receipt_store_initializing_error();
    slot.app_data_dir.reset();
  }
  auto waiting = execute("browser_status", session_arguments(), std::nullopt);
  EXPECT_EQ(waiting.value["code"], "operation_receipt_initializing");
  // A read-only tool is held back as well: its answer would have to be attested, so the store is
  // checked before the runner is asked.
  EXPECT_TRUE(sessions_->take_commands().empty());
}

TEST_F(BrowserToolCommands, ScreenshotsAreBoundToTheirMetadata) {
  // Eleven bytes that are no complete image. The reply is still accepted as 1280 by 800, so the
  // binding rests on the length and the digest, and the pixels are not decoded to confirm the
  // size.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  sessions_->queue_reply(BrowserSessionReply{screenshot_of(png), png});
  auto good = execute("browser_screenshot", session_arguments(), std::nullopt);
  expect_attested(good, "browser_screenshot", session_arguments());
  const Json& payload = good.value["nativeBrowserAttestation"]["payload"];
  EXPECT_EQ(payload["screenshotSha256"], sha256_hex(std::span<const std::uint8_t>(png)));
  EXPECT_EQ(payload["screenshotWidth"], 1280);
  EXPECT_EQ(payload["screenshotHeight"], 800);
  EXPECT_EQ(payload["screenshotByteLength"], png.size());
  // The image reaches the page as an array of numbers, one for each byte.
  EXPECT_EQ(good.value["browserScreenshotPng"], Json(png));
  std::vector<std::string> members;
  for (const auto& [key, value] : good.value.items()) members.push_back(key);
  // The exact list pins the order of the members and shows that the image is added after the
  // attestation.
  EXPECT_EQ(members, (std::vector<std::string>{"output", "nativeBrowserAttestation", "browserScreenshotPng"}));

  auto altered = png;
  // Turns the last byte from 3 into 2. The length stays 11, so only the digest can reveal the
  // change, while the longer copy has 12 bytes and fails on its length as well.
  altered[10] ^= 1;
  auto longer = png;
  longer.push_back(0);
  // The last two entries break the pairing itself: metadata that came without an image, and an
  // image that came with a result that has no metadata.
  const std::vector<BrowserSessionReply> bad = {
      {screenshot_of(png), altered},
      {screenshot_of(png), longer},
      {screenshot_of(png), std::nullopt},
      {browser_link::StatusResult{RecordingBrowserSessions::ready_status(session_, std::string(kOrigin))}, png},
  };
  for (const auto& reply : bad) {
    // Each queued reply answers the next command, so it is queued right before the call it is
    // meant for.
    sessions_->queue_reply(reply);
    auto r = execute("browser_screenshot", session_arguments(), std::nullopt);
    EXPECT_EQ(r.value["code"], "browser_screenshot_binding_invalid");
    EXPECT_EQ(r.value["message"], "The Browser Runner screenshot did not match its authenticated metadata.");
  }

  // A soft failure of the runner carries no pixels and is still attested.
  sessions_->queue_reply(BrowserSessionReply{browser_link::OperationFailedResult{"BROWSER_INVALID_TRANSITION"}, {}});
  auto soft = execute("browser_screenshot", session_arguments(), std::nullopt);
  expect_attested(soft, "browser_screenshot", session_arguments());
  EXPECT_EQ(soft.value["output"], R"({"kind":"operation_failed","code":"BROWSER_INVALID_TRANSITION"})");
  // With neither metadata nor image there is nothing to bind. The call succeeds, the failure is in
  // its output, and the screenshot members stay null.
  EXPECT_TRUE(soft.value["nativeBrowserAttestation"]["payload"]["screenshotSha256"].is_null());
  EXPECT_FALSE(soft.value.contains("browserScreenshotPng"));
}

TEST_F(BrowserToolCommands, RegistryCodesBecomeTheirErrors) {
  struct Case {
    BrowserErrorCode code;
    const char* error;
  };
  // Several codes share an error: a mismatched session and a drifted workspace both become
  // browser_binding_mismatch, and an I/O failure of the host becomes the general
  // browser_operation_failed.
  for (const auto& c : {Case{BrowserErrorCode::kSessionMismatch, "browser_binding_mismatch"},
                        Case{BrowserErrorCode::kWorkspaceDrift, "browser_binding_mismatch"},
                        Case{BrowserErrorCode::kReleaseGateClosed, "browser_release_gate_closed"},
                        Case{BrowserErrorCode::kDeadlineExpired, "browser_deadline_expired"},
                        Case{BrowserErrorCode::kHostIoFailed, "browser_operation_failed"}}) {
    // Queues a bare code in place of a reply, the other alternative of the port's outcome.
    sessions_->queue_reply(c.code);
    EXPECT_EQ(execute("browser_snapshot", session_arguments(), std::nullopt).value["code"], c.error);
  }
  // Starts have a queue of their own, as the port answers them with another type than commands.
  sessions_->queue_start(BrowserErrorCode::kInvalidTransition);
  EXPECT_EQ(approve("browser_start", start_arguments()).value["code"], "browser_operation_failed");
  // Executing an unknown tool has its own code, unlike previewing one, which gives
  // browser_approval_unavailable.
  EXPECT_EQ(execute("browser_scroll", session_arguments(), std::nullopt).value["code"], "browser_tool_invalid");
}

TEST_F(BrowserToolCommands, AStartWhoseRunIsGoneByExecutionHasNoOriginProcess) {
  auto workspace = require_open_workspace(*state().open_workspaces, workspace_);
  ASSERT_TRUE(workspace.ok());
  ExecuteBrowserToolRequest request;
  request.workspace_id = workspace_;
  request.tool_name = "browser_start";
  request.arguments = start_arguments();
  request.arguments["managed_run_id"] = "managed-run-gone";
  // Calls the execution step directly. Through the command the preview would refuse the unknown
  // run first, and the case of a run that vanishes after approval could not be reached.
  auto outcome = run_browser_tool(state(), *sessions_, *workspace, request);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "browser_origin_process_unavailable");
  EXPECT_TRUE(sessions_->take_commands().empty());
}

// Without the recording stand-in the commands reach the application's own
// registry: it knows no session, and a run that is no real server starts none.
TEST_F(BrowserToolCommands, TheApplicationRegistryKnowsNoSessionAndStartsNoneForAFakeRun) {
  // With no port on the platform, session_port falls back to the registry in the application's
  // state.
  driver_->app().platform->browser_sessions.reset();
  EXPECT_EQ(inspect("browser_stop", session_arguments()).value["code"], "browser_binding_mismatch");
  EXPECT_EQ(execute("browser_status", session_arguments(), std::nullopt).value["code"], "browser_binding_mismatch");
  // The preview works from the registered pid, so the request gets as far as the registry's start.
  // That fails because no server belongs to the run.
  const ToolReply started = approve("browser_start", start_arguments());
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.value["code"], "browser_operation_failed");
  // A failed start must not leave an entry behind, or the registry would count a session that
  // nobody can use.
  EXPECT_EQ(browser_session_count(*state().browser_sessions), 0u);
}

}  // namespace
}  // namespace zarim
