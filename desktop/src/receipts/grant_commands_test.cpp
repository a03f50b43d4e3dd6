// The mission grant commands: request checks in order, the exact dialog, the
// creation sweep, the workspace re-check after the dialog, recovery and
// revocation, and what each audits.

#include "desktop/src/receipts/grant_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/state/workspace_registry.h"
#include "platform/dialogs/scripted_dialogs.h"

namespace zarim {
namespace {

using C = MissionOperationClass;
// This is 2027-01-15T08:00:00Z, the same instant that most tests set again by its text, so that
// the deadlines in them can be read against it.
constexpr UtcInstant kNow{1'800'000'000, 0};

// Records every dialog; runs `while_shown` before answering from the queue.
class HookedDialogs : public DialogProvider {
 public:
  // Runs on the worker that creates the grant. The spec is stored before the hook and before the
  // answer, so a cancelled dialog can be looked at as well as an accepted one.
  Result<bool> show_message(const MessageDialogSpec& spec) override {
    shown.push_back(spec);
    if (while_shown) while_shown();
    return inner.show_message(spec);
  }
  // Only there to complete the interface; it answers that no folder was picked.
  Result<std::optional<std::string>> pick_folder(const FolderPickerSpec&) override {
    return std::optional<std::string>();
  }
  ScriptedDialogProvider inner;
  std::function<void()> while_shown;
  std::vector<MessageDialogSpec> shown;
};

// Builds the least a grant command needs: empty application state, scripted dialogs, a real
// runtime for the blocking worker, one open workspace and a catalog of three presets. Tests then
// change the clock, the dialog hook or the tables directly and look at the outcome and at what is
// left in the tables.
class GrantCommandsTest : public ::testing::Test {
 protected:
  GrantCommandsTest() {
    app_.state = make_empty_app_state();
    app_.platform = std::make_shared<PlatformServices>();
    app_.platform->dialogs = dialogs_;
    app_.runtime = std::make_shared<AsyncRuntime>();
    session_ = open_session("project");
    // The catalog knows pnpmTest but describes it as unavailable, so it passes the exists check
    // and fails only when presets are resolved. The second argument of cargoTest holds a space and
    // quotes, to show the escaping in the dialog.
    catalog_.exists = [](std::string_view id) { return id == "npmTest" || id == "cargoTest" || id == "pnpmTest"; };
    catalog_.describe = [](const WorkspaceSession&) {
      return std::vector<MissionPresetStatus>{{"npmTest", "npm test", {"test"}, true},
                                              {"pnpmTest", "pnpm test", {"test"}, false},
                                              {"cargoTest", "cargo test", {"test", "--all \"x\""}, true}};
    };
  }

  // Each opening gets a fresh id, so two with the same name stay apart. Both active and root_lock
  // must be set, as the check after the dialog compares the two with the registry's entry.
  std::shared_ptr<WorkspaceSession> open_session(const std::string& name) {
    auto s = std::make_shared<WorkspaceSession>();
    s->info.id = uuid_v4();
    s->info.name = name;
    s->active = std::make_shared<std::atomic<bool>>(true);
    s->root_lock = std::make_shared<RootLock>();
    std::lock_guard lock(app_.state.open_workspaces->mutex);
    app_.state.open_workspaces->entries[s->info.id] = s;
    return s;
  }

  // Captures the shared pointer, not the time, so a test that moves now_ while the dialog is up
  // changes what the worker reads afterwards.
  MissionClock clock() {
    return [now = now_] { return *now; };
  }

  // The defaults make a request that passes each check at 08:00: one class, no presets, and a
  // deadline 30 minutes on.
  CreateMissionGrantRequest create_request(std::vector<C> classes = {C::kWriteFile},
                                           std::vector<std::string> presets = {},
                                           std::string mission = "mission-0001") {
    return {session_->info.id, std::move(mission), "2027-01-15T08:30:00Z", std::move(classes), std::move(presets)};
  }

  // The answer is queued before the call. A request refused before its dialog does not use it up,
  // so a test that mixes refused and shown requests should queue the same answer for all of them.
  AuditedOutcome create(const CreateMissionGrantRequest& r, bool accept = true) {
    dialogs_->inner.queue_dialog_answer(accept);
    return create_mission_grant(app_, r, catalog_, clock());
  }

  // Gives the table's own entry, or null when the id is gone, which is how tests see a removal.
  std::shared_ptr<MissionGrant> table(const std::string& grant_id) {
    std::lock_guard lock(app_.state.mission_grants->mutex);
    auto it = app_.state.mission_grants->entries.find(grant_id);
    return it == app_.state.mission_grants->entries.end() ? nullptr : it->second;
  }
  std::size_t table_size() {
    std::lock_guard lock(app_.state.mission_grants->mutex);
    return app_.state.mission_grants->entries.size();
  }
  // Puts a grant in the table without dialog or deadline check, which is the way to get one that
  // is already overdue. The returned copy shares its active flag and execution lock with the
  // table's entry, so it can still be watched after that entry is removed.
  MissionGrant seed(const std::string& workspace, const std::string& mission, UtcInstant deadline) {
    auto g = new_mission_grant(workspace, mission, deadline, {C::kWriteFile}, {});
    std::lock_guard lock(app_.state.mission_grants->mutex);
    app_.state.mission_grants->entries[g.grant_id] = std::make_shared<MissionGrant>(g);
    return g;
  }
  // The grant id in the entry is the only tie between process and grant, and is what a revocation
  // goes by when it asks processes to stop.
  std::shared_ptr<ProcessRegistrationEntry> add_process(const std::string& key, const std::string& grant_id) {
    auto p = std::make_shared<ProcessRegistrationEntry>();
    p->mission_grant_id = grant_id;
    std::lock_guard lock(app_.state.processes->mutex);
    app_.state.processes->entries[key] = p;
    return p;
  }

  std::shared_ptr<HookedDialogs> dialogs_ = std::make_shared<HookedDialogs>();
  AppHandle app_;
  std::shared_ptr<WorkspaceSession> session_;
  MissionPresetCatalog catalog_;
  // Shared with the clocks handed out, hence a pointer. The tests change it between calls or from
  // the dialog hook.
  std::shared_ptr<UtcInstant> now_ = std::make_shared<UtcInstant>(kNow);
};

// Gives one string for success and failure, so a failed comparison prints the error code.
std::string code_of(const AuditedOutcome& o) { return o.result.ok() ? "ok" : o.result.error().code; }

TEST_F(GrantCommandsTest, CreatesTheGrantAfterTheExactDialog) {
  *now_ = utc_instant(*parse_rfc3339("2027-01-15T08:00:00Z"));
  // Classes come unordered with one repeat, and presets in the reverse of the catalog's order. The
  // expectations below show both put in order: classes as enumerated with the repeat gone, presets
  // as the catalog lists them.
  auto outcome = create(create_request({C::kMovePath, C::kWriteFile, C::kWriteFile, C::kRunCommand},
                                       {"cargoTest", "npmTest"}));
  ASSERT_TRUE(outcome.result.ok()) << code_of(outcome);
  const Json& data = outcome.result.value();
  const std::string grant_id = data["grantId"];
  EXPECT_TRUE(validate_mission_grant_id(grant_id).ok());
  // Compared as text, so the order of the keys is fixed too. The deadline has three fraction
  // digits here, while the dialog prints the same instant without a fraction and with +00:00.
  EXPECT_EQ(json_dump(data), "{\"grantId\":\"" + grant_id + "\",\"workspaceId\":\"" + session_->info.id +
                                 "\",\"missionId\":\"mission-0001\",\"deadlineAt\":\"2027-01-15T08:30:00.000Z\","
                                 "\"allowedOperationClasses\":[\"writeFile\",\"movePath\",\"runCommand\"],"
                                 "\"allowedCommandPresetIds\":[\"npmTest\",\"cargoTest\"]}");
  EXPECT_TRUE(outcome.record);
  EXPECT_EQ(outcome.workspace_id, session_->info.id);
  EXPECT_EQ(outcome.resource, "mission-0001");
  // The audit's details are the answer without workspaceId, which the outcome holds in a field of
  // its own.
  EXPECT_EQ(json_dump(*outcome.details),
            "{\"grantId\":\"" + grant_id + "\",\"missionId\":\"mission-0001\",\"deadlineAt\":\"2027-01-15T08:30:00.000Z\","
            "\"allowedOperationClasses\":[\"writeFile\",\"movePath\",\"runCommand\"],"
            "\"allowedCommandPresetIds\":[\"npmTest\",\"cargoTest\"]}");

  ASSERT_EQ(dialogs_->shown.size(), 1u);
  const MessageDialogSpec& spec = dialogs_->shown[0];
  EXPECT_EQ(spec.title, "zarim Code - bounded Dararoviz grant");
  EXPECT_EQ(spec.accept_label, "Grant exact mission scope");
  EXPECT_EQ(spec.cancel_label, "Cancel");
  EXPECT_EQ(spec.kind, MessageDialogKind::kWarning);
  // The whole body is compared, so a change of wording in the dialog has to be made here as well.
  EXPECT_EQ(spec.body,
            "Grant one bounded Dararoviz mission native authority?\n\n"
            "Mission: mission-0001\nWorkspace: project\nWorkspace generation: " + session_->info.id + "\n"
            "Deadline: 2027-01-15T08:30:00+00:00\n"
            "Operation classes: writeFile, movePath, runCommand\n"
            "Exact command presets: - npmTest => npm test | argv: \"test\"\n"
            "- cargoTest => cargo test | argv: \"test\" \"--all \\\"x\\\"\"\n\n"
            "Until the deadline, Trusted-mode requests carrying this native-generated grant may perform only the "
            "listed operations without another dialog. Ask mode still asks for every exact action; Review remains "
            "read-only. File replacement/deletion keeps SHA-256 compare-and-swap, moves never overwrite, directory "
            "deletion is EMPTY-only, and recursive deletion is unavailable.\n\n"
            "IMPORTANT: if shellCommand is listed, the agent may run arbitrary platform shell text without another "
            "prompt. Such commands can execute project-controlled code, modify files, install software, access "
            "credentials available to child processes, and use the network with your current OS user authority. "
            "This is not an OS sandbox. Every process remains inside the app process-tree boundary and exact "
            "workspace/deadline grant; closing this workspace, signing out, pausing/stopping the mission through "
            "grant revocation, app restart, or the deadline revokes this authority and terminates its process "
            "tree.\n\nCreate this exact mission grant?");

  // Checks that the table's entry is a working grant and not just a row: it authorises one of its
  // presets in Trusted mode.
  auto grant = table(grant_id);
  ASSERT_NE(grant, nullptr);
  EXPECT_TRUE(authorize_mission_operation(*grant, PermissionMode::kTrusted, C::kRunCommand, "cargoTest", clock()).ok());
}

TEST_F(GrantCommandsTest, OutsideValuesInTheDialogAreRendered) {
  auto s = open_session("evil\nname\x1b");
  session_ = s;
  *now_ = utc_instant(*parse_rfc3339("2027-01-15T08:00:00Z"));
  // Cancelled on purpose, as only the text shown matters here.
  create(create_request(), false);
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_NE(dialogs_->shown[0].body.find("Workspace: evil\\nname\\u{1b}\n"), std::string::npos);
  EXPECT_NE(dialogs_->shown[0].body.find("Exact command presets: none\n"), std::string::npos);
}

TEST_F(GrantCommandsTest, DeadlineEdges) {
  *now_ = utc_instant(*parse_rfc3339("2027-01-15T08:00:00Z"));
  // The last field has two uses: for a refused deadline it is the exact error message, for an
  // accepted one the display text found in the denial's details.
  struct Case {
    std::string deadline;
    std::string code;
    std::string message_or_display;
  } cases[] = {
      {"2027-01-15T08:30:00Z ", "invalid_mission_deadline", "deadlineAt must be one canonical RFC 3339 timestamp."},
      {" 2027-01-15T08:30:00Z", "invalid_mission_deadline", "deadlineAt must be one canonical RFC 3339 timestamp."},
      {"2027-01-15T08:30:00." + std::string(45, '0') + "Z", "invalid_mission_deadline",
       "deadlineAt must be one canonical RFC 3339 timestamp."},
      {"2027-01-15 08:30:00Z", "invalid_mission_deadline", "deadlineAt must be one valid RFC 3339 timestamp."},
      {"2027-02-30T08:30:00Z", "invalid_mission_deadline", "deadlineAt must be one valid RFC 3339 timestamp."},
      {"2027-01-15T08:00:00Z", "mission_deadline_out_of_range",
       "The native mission grant deadline must be in the future and no more than two hours away."},
      {"2027-01-15T10:00:00.000000001Z", "mission_deadline_out_of_range",
       "The native mission grant deadline must be in the future and no more than two hours away."},
      // Accepted ones reach the dialog; cancelling shows how it printed them.
      {"2027-01-15T10:00:00Z", "native_mission_grant_denied", "2027-01-15T10:00:00+00:00"},
      {"2027-01-15T08:00:00.000000001Z", "native_mission_grant_denied", "2027-01-15T08:00:00.000000001+00:00"},
      {"2027-01-15T11:30:00.5+02:00", "native_mission_grant_denied", "2027-01-15T09:30:00.500+00:00"},
  };
  for (const auto& c : cases) {
    auto r = create_request();
    r.deadline_at = c.deadline;
    // Every answer is a cancel, so an accepted deadline creates nothing and the next case meets an
    // empty table instead of an existing grant.
    auto outcome = create(r, false);
    ASSERT_EQ(code_of(outcome), c.code) << c.deadline;
    // Reaching the dialog also decides the audit: a cancelled dialog is recorded, a deadline
    // refused by the checks is not.
    if (c.code == "native_mission_grant_denied") {
      EXPECT_TRUE(outcome.record);
      EXPECT_EQ(outcome.result.error().details.value()["deadlineAt"], c.message_or_display) << c.deadline;
    } else {
      EXPECT_FALSE(outcome.record) << c.deadline;
      EXPECT_EQ(outcome.result.error().message, c.message_or_display) << c.deadline;
    }
  }
  // Of the ten cases the last three pass the checks, so exactly three dialogs were shown.
  EXPECT_EQ(dialogs_->shown.size(), 3u);
  EXPECT_EQ(table_size(), 0u);
}

// The answer cuts .123456789 to .123, while the dialog and the comparisons keep all nine digits.
// Comparing with the cut text would end the grant up to a millisecond early.
TEST_F(GrantCommandsTest, NanosecondDeadlineIsStoredCutAndComparedInFull) {
  *now_ = utc_instant(*parse_rfc3339("2027-01-15T08:00:00Z"));
  auto r = create_request();
  r.deadline_at = "2027-01-15T08:30:00.123456789Z";
  auto outcome = create(r);
  ASSERT_TRUE(outcome.result.ok());
  EXPECT_EQ(outcome.result.value()["deadlineAt"], "2027-01-15T08:30:00.123Z");
  EXPECT_NE(dialogs_->shown[0].body.find("Deadline: 2027-01-15T08:30:00.123456789+00:00\n"), std::string::npos);
  auto grant = table(outcome.result.value()["grantId"]);
  const UtcInstant at = grant->deadline;
  // One nanosecond before the deadline the grant still authorises; at the deadline itself it is
  // expired.
  EXPECT_TRUE(authorize_mission_operation(*grant, PermissionMode::kTrusted, C::kWriteFile, {},
                                          [at] { return UtcInstant{at.seconds, at.nanosecond - 1}; })
                  .ok());
  EXPECT_EQ(authorize_mission_operation(*grant, PermissionMode::kTrusted, C::kWriteFile, {}, [at] { return at; })
                .error()
                .code,
            "mission_grant_expired");
}

TEST_F(GrantCommandsTest, ScopeChecks) {
  *now_ = utc_instant(*parse_rfc3339("2027-01-15T08:00:00Z"));
  // The cases follow the order of the checks in create_mission_grant. pnpmTest without runCommand
  // gives the scope error and not the one for unavailable presets, which fixes the order of those
  // two.
  struct Case {
    std::vector<C> classes;
    std::vector<std::string> presets;
    std::string code;
    std::optional<Json> details;
  } cases[] = {
      {{}, {}, "mission_grant_scope_empty", std::nullopt},
      {{C::kWriteFile}, {"rm"}, "mission_command_preset_not_allowlisted", Json{{"presetId", "rm"}}},
      {{C::kRunCommand}, {"npmTest", "npmTest"}, "duplicate_mission_command_preset", Json{{"presetId", "npmTest"}}},
      {{C::kRunCommand}, {}, "mission_command_scope_empty", std::nullopt},
      {{C::kWriteFile}, {"npmTest"}, "mission_command_scope_without_operation", std::nullopt},
      {{C::kWriteFile}, {"pnpmTest"}, "mission_command_scope_without_operation", std::nullopt},
      {{C::kRunCommand}, {"npmTest", "pnpmTest"}, "mission_command_preset_unavailable", std::nullopt},
  };
  for (const auto& c : cases) {
    // An accepting answer is queued, so a check that failed to refuse would show up as "ok" and a
    // created grant.
    auto outcome = create(create_request(c.classes, c.presets), true);
    EXPECT_EQ(code_of(outcome), c.code);
    EXPECT_FALSE(outcome.record) << c.code;
    if (!outcome.result.ok()) {
      EXPECT_EQ(outcome.result.error().details, c.details) << c.code;
    }
  }
  // None of the refused scopes may have reached the user.
  EXPECT_TRUE(dialogs_->shown.empty());

  auto bad_mission = create_request();
  // The slash is what matters in this id; the request is otherwise the valid default.
  bad_mission.mission_id = "m/1";
  EXPECT_EQ(code_of(create(bad_mission)), "invalid_mission_id");
  auto unknown_workspace = create_request();
  unknown_workspace.workspace_id = "nope";
  EXPECT_EQ(code_of(create(unknown_workspace)), "workspace_not_open");
}

TEST_F(GrantCommandsTest, CreationSweepsOverdueGrantsAndRefusesASecondLiveOne) {
  *now_ = utc_instant(*parse_rfc3339("2027-01-15T08:00:00Z"));
  auto other = open_session("other");
  // Its deadline equals the current time, the earliest moment at which the sweep takes a grant. It
  // belongs to another workspace, to show that the sweep is not limited to the one asking.
  const MissionGrant overdue = seed(other->info.id, "mission-aaaa", *now_);
  // Registered under the overdue grant, so that the sweep has a process to stop.
  auto process = add_process("run-1", overdue.grant_id);
  // Same workspace and mission as the request below. Unless the sweep came before the duplicate
  // check, this grant would be in the way.
  const MissionGrant own_overdue = seed(session_->info.id, "mission-0001", *now_);

  auto first = create(create_request());
  ASSERT_TRUE(first.result.ok()) << code_of(first);
  EXPECT_EQ(table(overdue.grant_id), nullptr);
  // Read through the copy from seed, since the table's entry is gone.
  EXPECT_FALSE(overdue.active->load());
  EXPECT_TRUE(process->stop_requested->load());
  EXPECT_EQ(table(own_overdue.grant_id), nullptr);

  // A second live grant of the same mission is refused (audited); another
  // mission of the workspace may hold its own.
  auto again = create(create_request());
  EXPECT_EQ(code_of(again), "mission_grant_already_exists");
  EXPECT_TRUE(again.record);
  EXPECT_TRUE(create(create_request({C::kWriteFile}, {}, "mission-0002")).result.ok());
  // The first grant and the one for mission-0002; the refused second request added nothing.
  EXPECT_EQ(table_size(), 2u);
}

TEST_F(GrantCommandsTest, ClosingTheWorkspaceWhileTheDialogIsUpCreatesNothing) {
  *now_ = utc_instant(*parse_rfc3339("2027-01-15T08:00:00Z"));
  // Does what a close does to the registry, at the moment the user is still deciding. The hook can
  // take the registry's mutex because the dialog is shown without it; holding it there would make
  // this test hang.
  dialogs_->while_shown = [&] {
    session_->active->store(false);
    std::lock_guard lock(app_.state.open_workspaces->mutex);
    app_.state.open_workspaces->entries.erase(session_->info.id);
  };
  auto outcome = create(create_request());
  // The dialog was accepted, so only the check made after it can have stopped the grant. The
  // outcome is audited because the user had already been asked.
  EXPECT_EQ(code_of(outcome), "workspace_not_open");
  EXPECT_EQ(outcome.result.error().message, "The workspace is no longer active in this application session.");
  EXPECT_TRUE(outcome.record);
  EXPECT_EQ(table_size(), 0u);
}

TEST_F(GrantCommandsTest, AGrantApprovedAfterItsDeadlineIsCreatedButExpired) {
  *now_ = utc_instant(*parse_rfc3339("2027-01-15T08:00:00Z"));
  // Moves the clock from 08:00 to 09:00 while the dialog is up, past the deadline of 08:10 that
  // was valid when the request was checked.
  dialogs_->while_shown = [&] { now_->seconds += 3600; };
  auto r = create_request();
  r.deadline_at = "2027-01-15T08:10:00Z";
  auto outcome = create(r);
  ASSERT_TRUE(outcome.result.ok());
  auto grant = table(outcome.result.value()["grantId"]);
  ASSERT_NE(grant, nullptr);
  // Creation does not look at the deadline again after the approval; the authorisation does, and
  // refuses.
  EXPECT_EQ(authorize_mission_operation(*grant, PermissionMode::kTrusted, C::kWriteFile, {}, clock()).error().code,
            "mission_grant_expired");
}

TEST_F(GrantCommandsTest, RecoverReturnsOnlyALiveGrantAndRemovesNothing) {
  *now_ = utc_instant(*parse_rfc3339("2027-01-15T08:00:00Z"));
  // One grant with a minute left and, below, one that ends exactly now, so both sides of the
  // strict comparison are covered.
  const MissionGrant live = seed(session_->info.id, "mission-0001", UtcInstant{now_->seconds + 60, 0});
  seed(session_->info.id, "mission-0002", *now_);

  auto found = recover_mission_grant(app_.state, {session_->info.id, "mission-0001"}, clock());
  ASSERT_TRUE(found.result.ok());
  EXPECT_EQ(found.result.value()["grantId"], live.grant_id);
  EXPECT_EQ(found.details, (Json{{"recovered", true}}));

  auto overdue = recover_mission_grant(app_.state, {session_->info.id, "mission-0002"}, clock());
  ASSERT_TRUE(overdue.result.ok());
  // An expired grant reads as none at all: success with null, and recovered = false in the audit.
  EXPECT_EQ(overdue.result.value(), nullptr);
  EXPECT_EQ(overdue.details, (Json{{"recovered", false}}));
  // Both entries are still there, the overdue one included; removing it is left to the next
  // creation.
  EXPECT_EQ(table_size(), 2u);

  EXPECT_EQ(code_of(recover_mission_grant(app_.state, {session_->info.id, "short"}, clock())), "invalid_mission_id");
  auto closed = recover_mission_grant(app_.state, {"nope", "mission-0001"}, clock());
  EXPECT_EQ(code_of(closed), "workspace_not_open");
  EXPECT_FALSE(closed.record);
}

TEST_F(GrantCommandsTest, Revoke) {
  // Revocation takes no clock and does not look at the deadline, so this test leaves now_ alone.
  const MissionGrant grant = seed(session_->info.id, "mission-0001", UtcInstant{kNow.seconds + 60, 0});
  auto p = add_process("run-1", grant.grant_id);
  const std::string ws = session_->info.id;

  // A valid id that is not in the table is a success that changed nothing, not an error.
  auto unknown = revoke_mission_grant(app_.state, {ws, "mission-0001", uuid_v4()});
  ASSERT_TRUE(unknown.result.ok());
  EXPECT_EQ(unknown.result.value()["revoked"], false);
  EXPECT_EQ(unknown.result.value()["stoppedProcesses"], 0);

  auto wrong_workspace = revoke_mission_grant(app_.state, {uuid_v4(), "mission-0001", grant.grant_id});
  EXPECT_EQ(code_of(wrong_workspace), "mission_grant_workspace_mismatch");
  EXPECT_TRUE(wrong_workspace.record);
  EXPECT_EQ(code_of(revoke_mission_grant(app_.state, {ws, "mission-0002", grant.grant_id})),
            "mission_grant_mission_mismatch");
  // Checked after both mismatches: neither may have ended the grant on its way to the error.
  EXPECT_TRUE(grant.active->load());

  // The id's form is checked before the table is searched, and such a refusal is not audited.
  auto bad = revoke_mission_grant(app_.state, {ws, "mission-0001", "ABC"});
  EXPECT_EQ(code_of(bad), "invalid_mission_grant_id");
  EXPECT_FALSE(bad.record);

  auto first = revoke_mission_grant(app_.state, {ws, "mission-0001", grant.grant_id});
  ASSERT_TRUE(first.result.ok());
  // The one process registered under the grant is counted, and the audit's details must equal the
  // answer.
  EXPECT_EQ(json_dump(first.result.value()),
            "{\"grantId\":\"" + grant.grant_id + "\",\"revoked\":true,\"stoppedProcesses\":1}");
  EXPECT_EQ(first.details, first.result.value());
  EXPECT_FALSE(grant.active->load());
  EXPECT_TRUE(p->stop_requested->load());
  // The same request again finds nothing and still succeeds, so a caller may repeat it.
  auto second = revoke_mission_grant(app_.state, {ws, "mission-0001", grant.grant_id});
  EXPECT_EQ(second.result.value()["revoked"], false);
}

// An operation the grant authorises holds its execution lock, and a write
// among them may wait in the kernel on a mount that stopped answering: the
// revocation (on the window's thread) and the creation's sweep of an overdue
// grant wait for it within the bound only, and the grant stops authorising at
// once all the same. One that lets go within the bound is waited for, and
// what it registered meanwhile is asked to stop.
TEST_F(GrantCommandsTest, AnOperationUnderTheGrantHoldsItsRevocationWithinTheBoundOnly) {
  *now_ = utc_instant(*parse_rfc3339("2027-01-15T08:00:00Z"));
  const struct {
    const char* name;
    bool sweep;  // else revoked by name
    // The first two bounds are short because the operation outlasts them. The last is an hour, far
    // beyond the 60 seconds the test allows, so that case passes only if letting go of the lock
    // ends the wait.
    std::chrono::milliseconds bound;
    bool lets_go;  // within the bound, having registered a process
  } cases[] = {{"revoked, held past the bound", false, std::chrono::milliseconds(100), false},
               {"swept, held past the bound", true, std::chrono::milliseconds(100), false},
               {"revoked, let go within the bound", false, std::chrono::hours(1), true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The commands read the bound from the state at each call, so setting it here is enough for
    // this round.
    app_.state.root_locks->stuck_write_bound = c.bound;
    // A new workspace each round keeps its grant apart from those of earlier rounds, which reuse
    // the mission id.
    auto other = open_session("held-" + std::to_string(++round));
    // The swept grant is due exactly now so that a creation removes it; the others have a minute
    // left and end only by the revocation.
    const MissionGrant grant = seed(other->info.id, "mission-aaaa", c.sweep ? *now_ : UtcInstant{now_->seconds + 60, 0});
    // Held in a thread of its own, as the operation's worker holds it.
    std::promise<void> held, go;
    std::shared_ptr<ProcessRegistrationEntry> registered;
    // The thread keeps the execution lock alive through its own copy of the pointer, whatever
    // happens to the table's entry.
    std::thread operation([&, lock = grant.execution_lock, done = go.get_future()] {
      std::unique_lock hold(*lock);
      // Sent once the lock is held. The test waits for it below, so the command cannot run before
      // there is an operation to wait for.
      held.set_value();
      if (c.lets_go) {
        // Lets go only once the revocation has begun, registering a process
        // as a run's last step under the grant does.
        while (grant.active->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The flag is already off but the lock is still held, so the registration happens while
        // the revocation waits. It must be found afterwards, or a process would outlive its grant.
        registered = add_process("run-" + std::to_string(round), grant.grant_id);
        return;
      }
      done.wait();
    });
    held.get_future().wait();
    auto answer = std::async(std::launch::async, [&] {
      // The sweep is set off by creating a grant in the fixture's own workspace, with a mission id
      // that differs each round so that it meets no existing grant.
      return c.sweep ? create(create_request({C::kWriteFile}, {}, "mission-" + std::to_string(1000 + round)))
                     : revoke_mission_grant(app_.state, {other->info.id, "mission-aaaa", grant.grant_id});
    });
    // A test time-out, not a measure: past the bound it answers at once.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "waited for the grant's operation past the bound";
    // Releases the operation even if the wait above timed out; otherwise the get and the join
    // below would hang instead of the test reporting its failure.
    go.set_value();
    const AuditedOutcome outcome = answer.get();
    operation.join();
    ASSERT_TRUE(outcome.result.ok()) << code_of(outcome);
    if (c.sweep) {
      EXPECT_EQ(table(grant.grant_id), nullptr);
    } else {
      EXPECT_EQ(outcome.result.value()["revoked"], true);
      // One only where the operation registered its process; in the other revoked case there is
      // nothing to stop.
      EXPECT_EQ(outcome.result.value()["stoppedProcesses"], c.lets_go ? 1 : 0);
    }
    // Holds in every case: the grant stops authorising even when its operation was not waited for
    // to the end.
    EXPECT_FALSE(grant.active->load());
    if (c.lets_go) {
      // The null check comes first, so a missing registration fails the test instead of crashing
      // it.
      EXPECT_TRUE(registered && registered->stop_requested->load());
    }
  }
}

TEST(GrantCommandDecoding, RequestShapes) {
  std::string reason;
  // A request may also come as an array in field order. The fifth field is left off and reads as
  // no presets, and a class may be a plain string or an object with the class as its key and null
  // as its value.
  auto full = decode_create_mission_grant_request(
      Json::array({"ws", "mission-0001", "2027-01-15T08:30:00Z", Json::array({"writeFile", Json{{"movePath", nullptr}}})}),
      reason);
  ASSERT_TRUE(full) << reason;
  EXPECT_EQ(full->classes, (std::vector<C>{C::kWriteFile, C::kMovePath}));
  EXPECT_TRUE(full->preset_ids.empty());
  // Valid in shape although "m" and "d" would not pass the command's own checks, since decoding
  // does not judge the content. Each variant below changes one thing, so the refusal has one
  // cause.
  const Json base = {{"workspaceId", "ws"}, {"missionId", "m"}, {"deadlineAt", "d"},
                     {"allowedOperationClasses", Json::array({"runCommand"})}};
  Json with_null = base;
  // Leaving the presets out is allowed, but null is not the same as leaving them out.
  with_null["allowedCommandPresetIds"] = nullptr;
  EXPECT_FALSE(decode_create_mission_grant_request(with_null, reason));
  Json unknown_class = base;
  unknown_class["allowedOperationClasses"] = Json::array({"deleteEverything"});
  EXPECT_FALSE(decode_create_mission_grant_request(unknown_class, reason));
  Json extra = base;
  // An unknown field is refused rather than ignored.
  extra["x"] = 1;
  EXPECT_FALSE(decode_create_mission_grant_request(extra, reason));
  // The same two fields are too few for a revocation, which also needs grantId, and complete for a
  // recovery.
  EXPECT_FALSE(decode_revoke_mission_grant_request(Json{{"workspaceId", "w"}, {"missionId", "m"}}, reason));
  EXPECT_TRUE(decode_recover_mission_grant_request(Json{{"workspaceId", "w"}, {"missionId", "m"}}, reason));
}

}  // namespace
}  // namespace zarim
