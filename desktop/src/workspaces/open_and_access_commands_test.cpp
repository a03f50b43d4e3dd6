// The workspace commands that open folders and switch full access, through
// the IPC driver with scripted dialogs: the exact replies a page gets, the
// dialogs shown and the audit recorded.

#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::kPickerShown;
using testing::Reply;
using testing::WorkspaceCommandsTest;

// ---------------------------------------------------------------- opening

TEST_F(WorkspaceCommandsTest, CancellingThePickerAnswersSuccessWithoutAWorkspace) {
  // With no picker answer scripted, the picker counts as cancelled. That is a success without
  // data, not an error.
  Reply r = call("pick_and_open_workspace", Json::array());
  ASSERT_TRUE(r.ok) << r.line;
  // Comparing the whole dump also proves that "workspace" is absent: open_workspace_reply_data
  // adds that member only when something was opened.
  EXPECT_EQ(json_dump(r.value["data"]), R"({"stoppedProcesses":0})");
  EXPECT_EQ(r.dialogs, kPickerShown);
  const Json& audit = r.value["audit"];
  EXPECT_EQ(audit["action"], "pick_and_open_workspace");
  EXPECT_FALSE(audit.contains("workspaceId"));
  EXPECT_EQ(audit["outcome"], "success");
  EXPECT_EQ(audit["details"]["selected"], false);
  // Null rather than false: no folder was chosen, so nothing is claimed about git.
  EXPECT_TRUE(audit["details"]["isGitRepository"].is_null());
  EXPECT_EQ(audit["details"]["stoppedProcesses"], 0);
  EXPECT_EQ(open_count(), 0u);
  ASSERT_EQ(dialogs_->pickers.size(), 1u);
}

TEST_F(WorkspaceCommandsTest, PickingAFolderRegistersItAndRepliesItsDescription) {
  fs::path plain = folder("plain");
  script(Json{{"picker", Json::array({plain.string()})}});
  Reply r = call("pick_and_open_workspace");
  ASSERT_TRUE(r.ok) << r.line;
  const Json& ws = r.value["data"]["workspace"];
  std::vector<std::string> keys;
  // The keys are gathered in the order of the reply, and the expected list is not alphabetical, so
  // this pins the member order as well as the set. A plain folder must bring no gitRoot, branch or
  // head.
  for (auto& [k, v] : ws.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "root", "name", "isGitRepository", "openedAt"}));
  EXPECT_EQ(ws["root"], plain.string());
  EXPECT_EQ(ws["name"], "plain");
  EXPECT_EQ(ws["isGitRepository"], false);
  EXPECT_EQ(r.value["data"]["stoppedProcesses"], 0);
  EXPECT_EQ(r.value["audit"]["workspaceId"], ws["id"]);
  EXPECT_EQ(json_dump(r.value["audit"]["details"]),
            R"({"selected":true,"isGitRepository":false,"stoppedProcesses":0})");
  // The id handed to the page has to resolve in the registry, since the later commands name the
  // workspace by it.
  EXPECT_TRUE(require_open_workspace(*state().open_workspaces, ws["id"].get<std::string>()).ok());
}

TEST_F(WorkspaceCommandsTest, ARepositoryReportsBranchAndHeadAndItsSubfolderIsNoRepository) {
  // The commit gives the repository a head to report; without one the "head" member would be
  // missing, as the inspecting test shows.
  repo_.commit("first");
  fs::create_directories(repo_.path() / "src");
  Json top = pick(repo_.path());
  EXPECT_EQ(top["isGitRepository"], true);
  EXPECT_EQ(top["gitRoot"], repo_.path().string());
  EXPECT_EQ(top["branch"], "main");
  EXPECT_EQ(top["head"], repo_.head());

  // Only the top folder of a repository counts as one. Its "src" is described like a plain folder,
  // although git run inside it would find the parent repository.
  Json sub = pick(repo_.path() / "src");
  EXPECT_EQ(sub["isGitRepository"], false);
  EXPECT_FALSE(sub.contains("gitRoot"));
  EXPECT_FALSE(sub.contains("branch"));
  EXPECT_FALSE(sub.contains("head"));

  // Detaching keeps the commit but leaves no current branch, so "head" stays and "branch" is left
  // out instead of being sent empty.
  repo_.git({"checkout", "--quiet", "--detach"});
  Json detached = pick(repo_.path());
  EXPECT_EQ(detached["gitRoot"], repo_.path().string());
  EXPECT_EQ(detached["head"], repo_.head());
  EXPECT_FALSE(detached.contains("branch"));
}

TEST_F(WorkspaceCommandsTest, OpeningOneFolderTwiceGivesTwoSessionsSharingOneRootLock) {
  fs::path plain = folder("plain");
  Json first = pick(plain);
  Json second = pick(plain);
  // Each opening is a session of its own, even for the same folder, so closing or granting by id
  // can tell the two apart.
  ASSERT_NE(first["id"], second["id"]);
  auto a = require_open_workspace(*state().open_workspaces, first["id"].get<std::string>());
  auto b = require_open_workspace(*state().open_workspaces, second["id"].get<std::string>());
  ASSERT_TRUE(a.ok() && b.ok());
  // Both sessions must hold the same lock, or work done through one id would not exclude work
  // through the other on the same files.
  EXPECT_EQ(a->root_lock, b->root_lock);
  // The map is read under its own mutex. One folder gives one entry, and its open_count of 2
  // stands for the two sessions.
  std::lock_guard lock(state().root_locks->mutex);
  ASSERT_EQ(state().root_locks->by_identity.size(), 1u);
  EXPECT_EQ(state().root_locks->by_identity.begin()->second.open_count, 2u);
}

TEST_F(WorkspaceCommandsTest, PickerFailuresAreAudited) {
  // Each case fails at a different stage. The relative path is stopped by the leading slash check
  // in pick_workspace_path_blocking, the missing folder passes that check and fails when the root
  // is opened, and "/" exists but is refused as a root.
  struct Case {
    Json picked;
    std::string code;
  } cases[] = {
      {"relative/path", "workspace_selection_invalid"},
      {"/nonexistent/zarim-missing", "io_error"},
      {"/", "workspace_root_too_broad"},
  };
  for (const auto& c : cases) {
    script(Json{{"picker", Json::array({c.picked})}});
    // Counted afresh for each case, so that a failure must leave exactly one record, neither none
    // nor two.
    const std::size_t before = audit_count();
    Reply r = call("pick_and_open_workspace");
    ASSERT_FALSE(r.ok) << r.line;
    EXPECT_EQ(r.value["code"], c.code) << r.line;
    ASSERT_EQ(audit_count(), before + 1);
    EXPECT_EQ(last_audit().outcome, "error");
    EXPECT_EQ(last_audit().details["code"], r.value["code"]);
    // No session was registered, so the record has no workspace to name.
    EXPECT_FALSE(last_audit().workspace_id.has_value());
  }
  EXPECT_EQ(open_count(), 0u);
}

TEST_F(WorkspaceCommandsTest, OpeningWhileTheRegistryIsFullFailsAfterThePicker) {
  fs::path plain = folder("plain");
  // The registry is filled directly, without the command. One folder is enough for all the places,
  // because repeated openings of it are separate sessions.
  for (std::size_t i = 0; i < kMaxOpenWorkspaces; ++i) {
    ASSERT_TRUE(register_workspace_session(state(), zarim::testing::open_test_session(plain)).ok());
  }
  script(Json{{"picker", Json::array({plain.string()})}});
  Reply r = call("pick_and_open_workspace");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "open_workspace_capacity_reached");
  // The limit is met only at registration, so the user still sees the picker before the opening
  // fails.
  EXPECT_EQ(r.dialogs, kPickerShown);
  EXPECT_EQ(last_audit().details["code"], "open_workspace_capacity_reached");
}

TEST_F(WorkspaceCommandsTest, ARevocationWhileThePickerIsUpMakesTheOpeningFail) {
  fs::path plain = folder("plain");
  // The hook runs while the picker is up, that is, after the command has read its generation and
  // before it registers. Choosing a valid folder afterwards must not help:
  // register_workspace_if_current compares the generations and refuses.
  dialogs_->while_shown = [this] { revoke_all_local_authorities(state()); };
  script(Json{{"picker", Json::array({plain.string()})}});
  Reply r = call("pick_and_open_workspace");
  ASSERT_FALSE(r.ok) << r.line;
  EXPECT_EQ(json_dump(r.value),
            R"({"code":"local_authority_revoked","message":"The authenticated local-authority generation )"
            R"(was revoked before this workspace could be opened."})");
  EXPECT_EQ(last_audit().details["code"], "local_authority_revoked");
  EXPECT_EQ(open_count(), 0u);

  // An opening that begins after the revocation succeeds.
  dialogs_->while_shown = nullptr;
  // The hook had to be cleared first; left in place, it would revoke again during this picker and
  // fail this opening too.
  EXPECT_TRUE(pick(plain).is_object());
}

// -------------------------------------------------------------- reopening

TEST_F(WorkspaceCommandsTest, ReopeningAsksConsentWithTheWindowBroughtForward) {
  fs::path plain = folder("plain");
  script(Json{{"dialogs", Json::array({"accept"})}});
  // The blanks and the line break around the path are there to be ignored when the folder is
  // opened: the root in the reply comes out without them, while the audit keeps the text
  // unchanged.
  Reply r = call("reopen_workspace", Json{{"path", "  " + plain.string() + "\n"}});
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_EQ(r.value["data"]["workspace"]["root"], plain.string());
  // The dialog shows the resolved root, not the text sent by the page, so the user agrees to the
  // folder that will really be opened.
  EXPECT_EQ(r.dialogs, Json::array({Json{{"title", "Открытие проекта"},
                                         {"body", "Открыть сохранённый проект в zarim Code?\n\n" + plain.string()},
                                         {"kind", "info"},
                                         {"buttons", Json::array({"Открыть проект", "Отмена"})}}}));
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  // Five requests come before the dialog and two after it. The order matters: the window is
  // restored and shown before it is focused, and the last two undo the attention request and the
  // keep-above state.
  EXPECT_EQ(window_->requests,
            (std::vector<std::string>{"unminimize", "show", "focus", "keep_above", "request_critical_attention",
                                      "clear_attention", "stop_keeping_above"}));
  const Json& audit = r.value["audit"];
  EXPECT_EQ(audit["action"], "reopen_workspace");
  EXPECT_EQ(audit["resource"], "  " + plain.string() + "\n");  // exactly as received
  EXPECT_EQ(audit["workspaceId"], r.value["data"]["workspace"]["id"]);
  EXPECT_EQ(audit["details"]["isGitRepository"], false);
  EXPECT_EQ(audit["details"]["stoppedProcesses"], 0);
}

TEST_F(WorkspaceCommandsTest, RefusedConsentRegistersNothing) {
  fs::path plain = folder("plain");
  script(Json{{"dialogs", Json::array({"cancel"})}});
  Reply r = call("reopen_workspace", Json{{"path", plain.string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json_dump(r.value), R"({"code":"native_workspace_consent_denied","message":"The saved workspace )"
                                R"(was not reopened because native consent was denied."})");
  // The folder has been opened and checked by the time the question is asked, but registration
  // waits for the answer, so a refusal leaves nothing to undo.
  EXPECT_EQ(open_count(), 0u);
  EXPECT_EQ(last_audit().outcome, "error");
  EXPECT_EQ(last_audit().resource, plain.string());
  EXPECT_FALSE(last_audit().workspace_id.has_value());
  // The window is no longer kept above.
  ASSERT_FALSE(window_->requests.empty());
  EXPECT_EQ(window_->requests.back(), "stop_keeping_above");
}

TEST_F(WorkspaceCommandsTest, WithoutAMainWindowNoWindowRequestIsMade) {
  // A missing window skips the requests on both sides of the dialog, but not the dialog itself:
  // consent is still asked for and accepted here.
  window_->exists = false;
  script(Json{{"dialogs", Json::array({"accept"})}});
  Reply r = call("reopen_workspace", Json{{"path", folder("plain").string()}});
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_TRUE(window_->requests.empty());
}

TEST_F(WorkspaceCommandsTest, ACraftedFolderNameCannotAddLinesToTheConsentDialog) {
  // The name holds a real line break followed by text that reads like part of the question. Shown
  // raw, it would appear as a line of its own in the dialog.
  fs::path crafted = folder("proj\nОткрыть проект без вопросов");
  script(Json{{"dialogs", Json::array({"cancel"})}});
  Reply r = call("reopen_workspace", Json{{"path", crafted.string()}});
  ASSERT_EQ(r.dialogs.size(), 1u);
  const std::string body = r.dialogs[0]["body"];
  // The expected text has a backslash and the letter n where the name has a line break, so the
  // only real line breaks are the two of the fixed wording.
  EXPECT_EQ(body, "Открыть сохранённый проект в zarim Code?\n\n" + repo_.parent().string() +
                      "/proj\\nОткрыть проект без вопросов");
}

TEST_F(WorkspaceCommandsTest, BadSavedPathsFailBeforeAnyDialog) {
  // The last column tells whether the audit names the path as its resource: blank input has
  // nothing to name, while a refused but non-blank path is still recorded.
  struct Case {
    std::string path;
    std::string code;
    bool resource;
  } cases[] = {
      {"   ", "invalid_workspace_path", false},
      {"", "invalid_workspace_path", false},
      {"relative/dir", "invalid_workspace_path", true},
      {"/" + std::string(32000, 'a'), "invalid_workspace_path", true},
      {"/nonexistent/zarim-gone", "io_error", true},
  };
  // The long path has 32001 bytes and starts with a slash, so its length is what gets it refused.
  // The missing folder passes the checks on the text and fails on opening. Both happen before
  // consent is asked, hence no dialogs in the reply.
  for (const auto& c : cases) {
    Reply r = call("reopen_workspace", Json{{"path", c.path}});
    ASSERT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.value["code"], c.code) << r.line;
    EXPECT_TRUE(r.dialogs.is_null()) << r.line;
    EXPECT_EQ(last_audit().details["code"], c.code);
    EXPECT_EQ(last_audit().resource.has_value(), c.resource) << c.path;
  }
  EXPECT_EQ(call("reopen_workspace", Json{{"path", "/nonexistent/zarim-gone"}}).value["message"],
            "Unable to resolve workspace path: No such file or directory (os error 2)");
}

TEST_F(WorkspaceCommandsTest, TheReopenRequestHasExactlyOneMember) {
  // The path itself is acceptable, so the unknown member alone causes the refusal. The error is a
  // bare string, without the code and message of errors raised by the command itself.
  Reply extra = call("reopen_workspace", Json{{"path", "/tmp"}, {"other", 1}});
  EXPECT_EQ(extra.value, "invalid args `request` for command `reopen_workspace`: unknown field `other`, "
                         "expected `path`");
  Reply missing = call("reopen_workspace", std::nullopt);
  EXPECT_EQ(missing.value, "invalid args `request` for command `reopen_workspace`: command reopen_workspace "
                           "missing required key request");
}

TEST_F(WorkspaceCommandsTest, ARevocationWhileTheConsentDialogIsUpMakesTheReopenFail) {
  fs::path plain = folder("plain");
  // The dialog is accepted, so the failure can only come from the generation check at
  // registration: consent does not outweigh a revocation that happened while the user was
  // deciding.
  dialogs_->while_shown = [this] { revoke_all_local_authorities(state()); };
  script(Json{{"dialogs", Json::array({"accept"})}});
  Reply r = call("reopen_workspace", Json{{"path", plain.string()}});
  ASSERT_FALSE(r.ok) << r.line;
  EXPECT_EQ(r.value["code"], "local_authority_revoked");
  EXPECT_EQ(last_audit().details["code"], "local_authority_revoked");
  EXPECT_EQ(open_count(), 0u);
}

// ------------------------------------------------------------- inspecting

TEST_F(WorkspaceCommandsTest, InspectingRefreshesGitFactsWithoutChangingTheRegistry) {
  Json ws = pick(repo_.path());  // a repository without commits yet; ".git" is skipped as sensitive
  const std::string id = ws["id"];
  EXPECT_EQ(ws["isGitRepository"], true);
  EXPECT_FALSE(ws.contains("head"));
  repo_.commit("first");
  repo_.commit("second");

  // The additional "verbose" member is accepted here, unlike in the reopen and full access
  // requests, which refuse unknown members.
  Reply r = call("inspect_workspace", Json{{"workspaceId", id}, {"verbose", true}});
  ASSERT_TRUE(r.ok) << r.line;
  const Json& data = r.value["data"];
  EXPECT_EQ(data["workspace"]["id"], id);
  // The id and opening time stay those of the session, while the head is read anew and shows the
  // second commit.
  EXPECT_EQ(data["workspace"]["openedAt"], ws["openedAt"]);
  EXPECT_EQ(data["workspace"]["head"], repo_.head());
  EXPECT_EQ(json_dump(data["statistics"]),
            R"({"files":2,"directories":0,"symlinksSkipped":0,"sensitivePathsSkipped":1,)"
            R"("ignoredEntries":0,"totalBytes":13,"truncated":false})");
  EXPECT_EQ(r.value["audit"]["workspaceId"], id);
  EXPECT_EQ(r.value["audit"]["details"]["files"], 2);
  EXPECT_EQ(r.value["audit"]["details"]["truncated"], false);
  // Other commands keep seeing the facts of the opening.
  auto registered = require_open_workspace(*state().open_workspaces, id);
  ASSERT_TRUE(registered.ok());
  // The workspace was opened before the first commit, and the registered description still has no
  // head: the refreshed facts go into the reply only.
  EXPECT_FALSE(registered->info.head.has_value());
}

TEST_F(WorkspaceCommandsTest, InspectingAnUnknownWorkspaceIsRejectedWithoutAudit) {
  // An unknown id is turned away before anything is recorded, so the count must not move.
  const std::size_t before = audit_count();
  Reply r = call("inspect_workspace", Json{{"workspaceId", "no-such-id"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "The workspace is not open in this application session.");
  EXPECT_EQ(audit_count(), before);
}

// ------------------------------------------------------------ full access

TEST_F(WorkspaceCommandsTest, FullAccessIsAskedOnceAndThenReused) {
  Json ws = pick(folder("plain"));
  const std::string id = ws["id"];
  // Opening a folder does not bring full access with it; the check has to fail before the grant
  // for the later success to mean anything.
  EXPECT_FALSE(require_write_access(state(), id, PermissionMode::kFull).ok());

  script(Json{{"dialogs", Json::array({"accept"})}});
  Reply first = call("enable_workspace_full_access", Json{{"workspaceId", id}});
  ASSERT_TRUE(first.ok) << first.line;
  // The first raw literal ends with the quote that opens the id's value, and the second begins
  // with the one that closes it.
  EXPECT_EQ(json_dump(first.value["data"]), R"({"workspaceId":")" + id + R"(","enabled":true})");
  ASSERT_EQ(first.dialogs.size(), 1u);
  EXPECT_EQ(first.dialogs[0]["title"], "zarim Code — полный доступ");
  EXPECT_EQ(first.dialogs[0]["kind"], "warning");
  EXPECT_EQ(first.dialogs[0]["buttons"], Json::array({"Включить полный доступ", "Отмена"}));
  const std::string body = first.dialogs[0]["body"];
  // rfind with position 0 can match only at the start, so this is a prefix test: 0 means the body
  // begins with this text.
  EXPECT_EQ(body.rfind("Включить полный доступ для «plain»?\n\nzarim Code сможет", 0), 0u) << body;
  // Six line breaks in all, two of them in the prefix above, pin the layout of the warning without
  // repeating its whole text.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 6);
  EXPECT_EQ(first.value["audit"]["details"]["enabled"], true);
  EXPECT_FALSE(first.value["audit"]["details"].contains("reused"));
  EXPECT_TRUE(require_write_access(state(), id, PermissionMode::kFull).ok());

  // Nothing is scripted for this call, because the existing grant must answer it; "reused" in the
  // audit tells it from a fresh consent.
  Reply second = call("enable_workspace_full_access", Json{{"workspaceId", id}});
  ASSERT_TRUE(second.ok) << second.line;
  EXPECT_TRUE(second.dialogs.is_null()) << "the dialog was shown again";
  EXPECT_EQ(second.value["data"]["enabled"], true);
  EXPECT_EQ(second.value["audit"]["details"]["reused"], true);

  Reply off = call("disable_workspace_full_access", Json{{"workspaceId", id}});
  ASSERT_TRUE(off.ok) << off.line;
  EXPECT_EQ(json_dump(off.value["data"]), R"({"workspaceId":")" + id + R"(","enabled":false})");
  EXPECT_EQ(off.value["audit"]["details"]["enabled"], false);
  // Disabling takes the grant away at once, so the write check fails again as it did before the
  // first consent.
  EXPECT_FALSE(require_write_access(state(), id, PermissionMode::kFull).ok());
}

TEST_F(WorkspaceCommandsTest, RefusedFullAccessIsAuditedAndGrantsNothing) {
  const std::string id = pick(folder("plain"))["id"];
  script(Json{{"dialogs", Json::array({"cancel"})}});
  Reply r = call("enable_workspace_full_access", Json{{"workspaceId", id}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json_dump(r.value), R"({"code":"full_access_denied","message":"Full access was not enabled."})");
  EXPECT_EQ(last_audit().outcome, "error");
  // Unlike a refused opening, this refusal concerns a workspace that is already open, so the
  // record names it.
  EXPECT_EQ(last_audit().workspace_id, id);
  EXPECT_EQ(last_audit().details["code"], "full_access_denied");
  auto write = require_write_access(state(), id, PermissionMode::kFull);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().code, "full_access_not_granted");
}

TEST_F(WorkspaceCommandsTest, TheWorkspaceNameInTheFullAccessDialogIsRendered) {
  const std::string id = pick(folder("a\x1b[2Jb"))["id"];
  Reply r = call("enable_workspace_full_access", Json{{"workspaceId", id}});
  ASSERT_EQ(r.dialogs.size(), 1u);
  const std::string body = r.dialogs[0]["body"];
  EXPECT_EQ(body.rfind("Включить полный доступ для «a\\u{1b}[2Jb»?\n\n", 0), 0u) << body;
}

TEST_F(WorkspaceCommandsTest, ClosingWhileTheFullAccessDialogIsUpLeavesNoGrant) {
  const std::string id = pick(folder("plain"))["id"];
  // The workspace is open when the command starts and closed when the user accepts. The command
  // therefore has to look at the registry again after the answer, or the grant would outlive its
  // workspace.
  dialogs_->while_shown = [this, id] { close_workspace_sessions(state(), id); };
  script(Json{{"dialogs", Json::array({"accept"})}});
  const std::size_t before = audit_count();
  Reply r = call("enable_workspace_full_access", Json{{"workspaceId", id}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "The workspace is not open in this application session.");
  EXPECT_EQ(audit_count(), before);
  // The stored set is read directly, under its mutex, because a write check on a closed workspace
  // would fail even if a stale grant were left behind.
  std::lock_guard lock(state().full_access->mutex);
  EXPECT_TRUE(state().full_access->workspace_ids.empty());
}

TEST_F(WorkspaceCommandsTest, FullAccessRequestsAreStrictAndNeedAnOpenWorkspace) {
  // The id "x" is not open either, yet the error is about the member: the shape of the request is
  // checked before the workspace is looked up.
  Reply extra = call("enable_workspace_full_access", Json{{"workspaceId", "x"}, {"mode", "full"}});
  EXPECT_EQ(extra.value, "invalid args `request` for command `enable_workspace_full_access`: unknown field "
                         "`mode`, expected `workspaceId`");
  const std::size_t before = audit_count();
  Reply unknown = call("disable_workspace_full_access", Json{{"workspaceId", "x"}});
  EXPECT_EQ(unknown.value["code"], "workspace_not_open");
  Reply unknown_enable = call("enable_workspace_full_access", Json{{"workspaceId", "x"}});
  EXPECT_EQ(unknown_enable.value["code"], "workspace_not_open");
  // The user must not be asked about a workspace that is not open, so the lookup comes before the
  // dialog.
  EXPECT_TRUE(unknown_enable.dialogs.is_null());
  EXPECT_EQ(audit_count(), before);

  // Never granted: disabling is no error.
  const std::string id = pick(folder("plain"))["id"];
  // The caller need not know whether access was granted; the request is audited as a success
  // either way.
  Reply off = call("disable_workspace_full_access", Json{{"workspaceId", id}});
  EXPECT_TRUE(off.ok) << off.line;
  EXPECT_EQ(off.value["audit"]["outcome"], "success");
}

}  // namespace
}  // namespace zarim
