// The approved shell runs as the page calls them, through the IPC driver:
// start_shell_command with scripted dialogs, then shell_command_status until
// the run ends. Confined runs go through the build tree's sandbox launcher;
// receipts through a store with in-memory keychain items.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/process/run_registries.h"
#include "desktop/src/process/shell_run_plan.h"
#include "desktop/src/process/system_shell.h"
#include "desktop/src/receipts/mission_grant.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/store_in_app.h"
#include "desktop/src/workspaces/testing/command_fixture.h"
#include "desktop/src/workspaces/workspace_teardown.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// The full text that the run-secret command prints from two pieces. It is searched for in the raw
// reply line, so a leak in any member of the reply would be found.
constexpr const char* kSecret = "AKZQE9Y6O3S8U8G2G1I5";

// Fixture that gives each test one picked workspace, a folder beside it that confined runs must
// not write to, and an open receipt store. start() counts the runs that really got a worker, and
// TearDown() waits until as many completion events have been recorded.
class ShellCommandsThroughDriver : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    // A fatal assertion in the base SetUp() returns from that function alone, so without this
    // check the lines below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    store_ = testing::open_receipt_store_in_seeded_slot(state());
    ASSERT_NE(store_, nullptr);
    outside_ = folder("outside");
    workspace_ = folder("project");
    fs::create_directories(workspace_ / "src");
    id_ = pick(workspace_)["id"];
    name_ = workspace_.filename().string();
  }

  // Every worker started here records its completion event through the
  // fixture's recorder, so none may outlive the test.
  void TearDown() override {
    // Completions are counted from the audit events and not from run records, because closing a
    // workspace removes the records while its workers still report. The comparison with
    // dispatched_ works for refused and replayed starts too, since neither raises it.
    EXPECT_TRUE(testing::eventually([&] { return completions() >= dispatched_; }))
        << "a shell run's worker did not finish";
  }

  // Smallest accepted request: no cwd, permissionMode, timeoutMs or maxOutputBytes, so a test that
  // leaves them out exercises the defaults, which are ".", ask, 120000 ms and 524288 bytes.
  Json start_request(const std::string& operation, const std::string& run_id, const std::string& command) {
    return Json{{"operationId", operation}, {"workspaceId", id_}, {"runId", run_id}, {"shell", "bash"},
                {"command", command}};
  }
  // Sends one start, first queuing the scripted dialog answers. With no answers nothing is
  // scripted, and the tests then check that r.dialogs is not an array to show that no dialog came
  // up.
  Reply start(const Json& request, std::initializer_list<const char*> answers = {}) {
    Json queued = Json::array();
    for (const char* a : answers) queued.push_back(a);
    if (!queued.empty()) script(Json{{"dialogs", queued}});
    Reply r = call("start_shell_command", request);
    // A replayed start succeeds without a new worker. Counting it would make TearDown() wait for a
    // completion event that does not come.
    if (r.ok && !(r.value["audit"]["details"].contains("replayed"))) ++dispatched_;
    return r;
  }
  // An empty workspace_id stands for the fixture's own workspace; tests pass another one to ask
  // for a run from the wrong place.
  Reply status(const std::string& run_id, const std::string& workspace_id = "") {
    return call("shell_command_status", Json{{"workspaceId", workspace_id.empty() ? id_ : workspace_id}, {"runId", run_id}});
  }
  // The run's record once it has ended.
  Json finished(const std::string& run_id) {
    Json last;
    testing::eventually([&] {
      Reply r = status(run_id);
      // A refused status ends the polling at once instead of using up the wait. The result is then
      // the last record seen, or null if the first poll was refused, and the caller's check on
      // phase fails.
      if (!r.ok) return true;
      last = r.value["data"];
      return last["phase"] != "running";
    });
    return last;
  }
  // Counts the completion events of all runs in this test, whatever their outcome.
  std::size_t completions() {
    std::size_t n = 0;
    for (const auto& e : audit_.events()) n += e.action == "shell_command_complete" ? 1 : 0;
    return n;
  }
  // Waits for the completion event of one run. It reads the audit trail, so it also works after
  // the workspace was closed and status no longer finds the run.
  std::optional<AuditEvent> completion_of(const std::string& run_id) {
    std::optional<AuditEvent> found;
    testing::eventually([&] {
      for (const auto& e : audit_.events()) {
        if (e.action == "shell_command_complete" && e.details.value("runId", "") == run_id) found = e;
      }
      return found.has_value();
    });
    return found;
  }
  // Takes the store's mutex because workers may change the receipts at the same time. Callers must
  // not already hold it.
  std::size_t receipt_count() {
    std::lock_guard lock(store_->receipt_mutex);
    return store_->receipts.receipts.size();
  }
  // Returns a copy without auditPersistenceCode, so that exact comparisons of the details do not
  // depend on that member. The audit passed in stays unchanged.
  static Json details_of(const Json& audit) {
    Json details = audit["details"];
    details.erase("auditPersistenceCode");
    return details;
  }
  // Member names in iteration order. Comparing them as a vector pins the order of the members as
  // well as the exact set, so an added, lost or moved member fails the test.
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }
  // A file that does not exist gives 0, because reading from an unopened stream fails at once.
  // Commands append one line per run, so the count tells how many times a command ran.
  int count_lines(const fs::path& p) {
    std::ifstream in(p);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  std::shared_ptr<ReceiptStore> store_;
  fs::path outside_, workspace_;
  std::string id_, name_;
  // Number of successful starts that were not replays, which is the number of completion events
  // TearDown() waits for.
  std::size_t dispatched_ = 0;
};

// Builds the whole dialog text for a bash run with the default limits, so any change of wording
// fails the comparison. The two literals must arrive already quoted and escaped as JSON; they are
// inserted as they are.
std::string expected_body(const std::string& name, const std::string& id, const std::string& shell_path,
                          const std::string& cwd_literal, const std::string& command_literal,
                          const std::string& command_sha256, const std::string& action_sha256) {
  return "An arbitrary shell command was requested outside an active Trusted mission grant. This exact action "
         "requires native confirmation. A separate, bounded native mission grant whose operation classes include "
         "shellCommand is the only supported no-dialog path.\n"
         "\n"
         "Workspace: " + name + "\n"
         "Workspace generation: " + id + "\n"
         "Shell: bash\n"
         "System executable: " + shell_path + "\n"
         "Working directory (canonical JSON string): " + cwd_literal + "\n"
         "Timeout: 120000 ms\n"
         "Output limit: 524288 bytes per stream\n"
         "Exact command as a JSON string:\n" +
         command_literal + "\n"
         "Command SHA-256: " + command_sha256 + "\n"
         "Action SHA-256: " + action_sha256 + "\n"
         "\n"
         "WARNING: the selected shell interprets this exact command text and may create, modify, move, or delete "
         "files; start programs; install software; access credentials available to child processes; listen on "
         "ports; and make outbound network requests with your current OS user authority. It is not an OS sandbox. "
         "Stop, timeout, exact-workspace close, account logout, and app exit terminate the contained platform "
         "process tree.\n"
         "\n"
         "Run this exact shell action?";
}

TEST_F(ShellCommandsThroughDriver, TheDialogShowsTheExactActionAndTheAcceptedRunStaysInItsDirectory) {
  // The command holds a real tab, a newline, quotes and a backslash, so the dialog and the record
  // must carry them unchanged. It then tries to write one level up and to the outside folder, and
  // prints which attempts were refused.
  const std::string command =
      "echo \"run in $(pwd)\"; echo x > here.txt; echo \"\tq\\\"\" > /dev/null\n"
      "if echo x > ../escape.txt 2>/dev/null; then echo parent-written; else echo parent-refused; fi\n"
      "if echo x > '" + (outside_ / "escape.txt").string() + "' 2>/dev/null; then echo outside-written;"
      " else echo outside-refused; fi";
  Json request = start_request("operation-0000000001", "run-1", command);
  // With src as the working directory, ../escape.txt still lies inside the workspace. Its refusal
  // shows that the run is confined to its own directory and not just to the workspace.
  request["cwd"] = "src";
  Reply r = start(request, {"accept"});
  ASSERT_TRUE(r.ok) << r.line;
  const Json& d = r.value["data"];
  // The start reply has no exitCode and no completedAt; both appear once the run has ended, as
  // checked further down.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"runId", "shell", "command", "cwd", "phase", "isError", "startedAt",
                                               "stdout", "stderr", "stdoutTruncated", "stderrTruncated", "timedOut",
                                               "cancelled", "durationMs", "commandSha256", "actionSha256",
                                               "executionBoundary", "receipt"}));
  EXPECT_EQ(d["phase"], "running");
  EXPECT_EQ(d["cwd"], "src");
  EXPECT_EQ(d["command"], command);
  EXPECT_EQ(d["durationMs"], 0);
  // The request names no permission mode, so the boundary must be the one for ask.
  EXPECT_EQ(d["executionBoundary"], std::string(shell_execution_boundary(PermissionMode::kAsk)));
  EXPECT_TRUE(d["startedAt"].get<std::string>().ends_with("+00:00")) << d["startedAt"];
  EXPECT_EQ(d["receipt"]["operationId"], "operation-0000000001");
  const auto shell_path = resolve_system_shell(ShellKind::kBash);
  ASSERT_TRUE(shell_path.ok());
  EXPECT_EQ(d["commandSha256"], shell_command_digest(ShellKind::kBash, command));
  // Recomputes the digest from its parts. The request sets neither limit, so 120000 and 524288 are
  // the defaults, and the same digest must appear in the dialog, which ties the approval to this
  // exact action.
  EXPECT_EQ(d["actionSha256"], shell_action_digest(id_, "run-1", ShellKind::kBash, d["commandSha256"].get<std::string>(),
                                                   shell_path->string(), "src", 120000, 524288,
                                                   PermissionMode::kAsk));

  ASSERT_EQ(r.dialogs.size(), 1u);
  const Json& dialog = r.dialogs[0];
  EXPECT_EQ(dialog["title"], "zarim Code - approve arbitrary shell command");
  EXPECT_EQ(dialog["kind"], "warning");
  EXPECT_EQ(dialog["buttons"], Json::array({"Run exact shell command", "Cancel"}));
  // The directory is built from the canonical workspace path, since the dialog shows the resolved
  // path even if the test folder is reached through a symlink. json_dump() turns the command into
  // the one-line literal that the dialog prints.
  EXPECT_EQ(dialog["body"], expected_body(name_, id_, shell_path->string(),
                                          "\"" + (fs::canonical(workspace_) / "src").string() + "\"",
                                          json_dump(Json(command)), d["commandSha256"], d["actionSha256"]));

  const Json& audit = r.value["audit"];
  EXPECT_EQ(audit["action"], "start_shell_command");
  EXPECT_EQ(audit["resource"], "bash:" + d["commandSha256"].get<std::string>());
  EXPECT_EQ(keys(details_of(audit)),
            (std::vector<std::string>{"runId", "shell", "phase", "isError", "commandSha256", "actionSha256",
                                      "nativeApprovalRequired", "missionAuthorized", "fullAccessAuthorized"}));
  EXPECT_EQ(audit["details"]["nativeApprovalRequired"], true);
  EXPECT_EQ(audit["details"]["fullAccessAuthorized"], false);

  const Json done = finished("run-1");
  EXPECT_EQ(done["phase"], "completed");
  EXPECT_EQ(done["exitCode"], 0);
  EXPECT_EQ(done["isError"], false);
  // The shell prints its resolved directory, then one line for each attempted write. Both must
  // read refused, and the file checks below confirm it on disk.
  EXPECT_EQ(done["stdout"], "run in " + fs::canonical(workspace_ / "src").string() + "\nparent-refused\noutside-refused\n");
  EXPECT_TRUE(done.contains("completedAt"));
  EXPECT_EQ(done["receipt"], d["receipt"]);
  EXPECT_TRUE(fs::exists(workspace_ / "src" / "here.txt"));
  EXPECT_FALSE(fs::exists(workspace_ / "escape.txt"));
  EXPECT_TRUE(fs::is_empty(outside_));

  auto complete = completion_of("run-1");
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(complete->outcome, "success");
  EXPECT_EQ(complete->resource, "bash:" + d["commandSha256"].get<std::string>());
  Json cd = complete->details;
  cd.erase("auditPersistenceCode");
  // The completion event carries the result flags and the exit code but neither stdout nor stderr,
  // so a command's output does not reach the audit trail this way.
  EXPECT_EQ(keys(cd), (std::vector<std::string>{"runId", "shell", "exitCode", "timedOut", "cancelled", "phase",
                                                "isError", "stdoutTruncated", "stderrTruncated", "commandSha256",
                                                "actionSha256", "nativeApprovalRequired", "missionAuthorized",
                                                "fullAccessAuthorized"}));
  EXPECT_EQ(cd["exitCode"], 0);

  // The start receipt stays committed as dispatched; its active reference is
  // released once the process has ended.
  testing::eventually([&] {
    // The lock is taken anew on each poll and released between polls, so the worker can get the
    // mutex to drop the reference.
    std::lock_guard lock(store_->receipt_mutex);
    return !store_->receipts.receipts.at("operation-0000000001").active_reference;
  });
  std::lock_guard lock(store_->receipt_mutex);
  const auto& stored = store_->receipts.receipts.at("operation-0000000001");
  EXPECT_EQ(stored.state, ReceiptState::kCommitted);
  EXPECT_FALSE(stored.active_reference);
  // The receipt keeps the result as it was at dispatch. That is why phase is still running here
  // although the process has completed, and why a repeat replays that phase.
  EXPECT_EQ(std::get<CommandStartReceiptResult>(*stored.safe_result).phase, "running");
}

TEST_F(ShellCommandsThroughDriver, AFullAccessRunWritesOutsideWithoutADialog) {
  Json request = start_request("operation-0000000002", "run-2",
                               "echo x > ../escape.txt && echo y > '" + (outside_ / "escape.txt").string() + "'");
  request["cwd"] = "src";
  request["permissionMode"] = "full";
  // Asking for full mode does not give it: without the workspace's full access the start is
  // refused. The same operation and run ids succeed below, so the refusal did not use them up.
  Reply refused = start(request);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "full_access_not_granted");

  // This answer is for the dialog that enables full access. The start that follows scripts none
  // and must not show one.
  script(Json{{"dialogs", Json::array({"accept"})}});
  ASSERT_TRUE(call("enable_workspace_full_access", Json{{"workspaceId", id_}}).ok);
  Reply r = start(request);
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_FALSE(r.dialogs.is_array());
  EXPECT_EQ(r.value["data"]["executionBoundary"], std::string(shell_execution_boundary(PermissionMode::kFull)));
  EXPECT_EQ(details_of(r.value["audit"])["fullAccessAuthorized"], true);
  EXPECT_EQ(details_of(r.value["audit"])["nativeApprovalRequired"], false);
  EXPECT_EQ(finished("run-2")["phase"], "completed");
  // Both writes that a confined run is refused succeed here. They are joined with &&, so the
  // second file also proves that the first write worked.
  EXPECT_TRUE(fs::exists(workspace_ / "escape.txt"));
  EXPECT_TRUE(fs::exists(outside_ / "escape.txt"));
}

TEST_F(ShellCommandsThroughDriver, StatusShowsTailsSecretsAndHowRunsEnded) {
  // Writes 2 MiB of the letter a and then 8 more bytes to stdout, far above the 4096-byte limit
  // set below, while stderr gets just one short line.
  Json tail = start_request("operation-0000000010", "run-tail",
                            "head -c 2097152 /dev/zero | tr '\\0' a; printf TAIL-END; echo done >&2");
  tail["maxOutputBytes"] = 4096;
  // The key is put together by the shell, so only the output holds it.
  Json secret = start_request("operation-0000000011", "run-secret",
                              "echo before; printf 'id AKIA%s\\n' Q7W3E9R1T5Y2U8I4; echo after");
  Json failing = start_request("operation-0000000012", "run-failing", "echo oops >&2; exit 3");
  Json slow = start_request("operation-0000000013", "run-slow", "sleep 30");
  slow["timeoutMs"] = 1000;
  // All four are started before any is waited for, so they may overlap. Four is also the most that
  // may run in one workspace at a time.
  for (const Json* request : {&tail, &secret, &failing, &slow}) {
    Reply r = start(*request, {"accept"});
    ASSERT_TRUE(r.ok) << r.line;
  }

  const Json t = finished("run-tail");
  EXPECT_EQ(t["phase"], "completed");
  // The limit keeps the end of the stream: 4096 bytes less the 8 of TAIL-END leaves 4088 letters.
  // The limit counts per stream, so stderr below is complete and not marked as truncated.
  EXPECT_EQ(t["stdout"], std::string(4088, 'a') + "TAIL-END");
  EXPECT_EQ(t["stdoutTruncated"], true);
  EXPECT_EQ(t["stderr"], "done\n");
  EXPECT_EQ(t["stderrTruncated"], false);

  const Json s = finished("run-secret");
  EXPECT_EQ(s["phase"], "completed");
  // One secret replaces the whole stream, including the harmless lines before and after it.
  EXPECT_EQ(s["stdout"], "[REDACTED]");
  EXPECT_EQ(status("run-secret").line.find(kSecret), std::string::npos);

  const Json f = finished("run-failing");
  EXPECT_EQ(f["phase"], "failed");
  EXPECT_EQ(f["exitCode"], 3);
  EXPECT_EQ(f["isError"], true);
  EXPECT_EQ(f["stderr"], "oops\n");
  // A non-zero exit is a result of the command, so it is reported through phase, exitCode and
  // isError without an error member.
  EXPECT_FALSE(f.contains("error"));
  auto failed_event = completion_of("run-failing");
  ASSERT_TRUE(failed_event.has_value());
  EXPECT_EQ(failed_event->outcome, "error");
  EXPECT_EQ(failed_event->details["exitCode"], 3);

  const Json slow_done = finished("run-slow");
  EXPECT_EQ(slow_done["phase"], "timed_out");
  EXPECT_EQ(slow_done["timedOut"], true);
  EXPECT_EQ(slow_done["isError"], true);
  // A run ended by its time-out has no exit code to report, so the member is left out instead of
  // holding a made-up value.
  EXPECT_FALSE(slow_done.contains("exitCode"));
  EXPECT_GE(slow_done["durationMs"].get<std::uint64_t>(), 1000u);
  // Far below the 30 seconds of the sleep, so the time-out must really have ended the run.
  EXPECT_LT(slow_done["durationMs"].get<std::uint64_t>(), 10000u);

  Reply audited = status("run-failing");
  ASSERT_TRUE(audited.ok);
  EXPECT_EQ(audited.value["audit"]["action"], "shell_command_status");
  EXPECT_EQ(audited.value["audit"]["resource"], "run-failing");
  EXPECT_EQ(details_of(audited.value["audit"]), (Json{{"runId", "run-failing"}, {"phase", "failed"}, {"isError", true}}));
}

TEST_F(ShellCommandsThroughDriver, ARepeatReplaysAndNothingRunsTwice) {
  const Json request = start_request("operation-0000000020", "run-20", "echo ran >> runs.txt");
  Reply first = start(request, {"accept"});
  ASSERT_TRUE(first.ok) << first.line;
  EXPECT_EQ(finished("run-20")["phase"], "completed");

  // The same request again, with no dialog answer. It must return the stored result from the
  // receipt, phase running included, although the run has already completed.
  Reply again = start(request);
  ASSERT_TRUE(again.ok) << again.line;
  EXPECT_FALSE(again.dialogs.is_array());
  EXPECT_EQ(again.value["data"], first.value["data"]);
  EXPECT_EQ(details_of(again.value["audit"]), (Json{{"replayed", true}, {"runId", "run-20"}, {"phase", "running"}}));
  EXPECT_EQ(again.value["audit"]["resource"], first.value["audit"]["resource"]);
  EXPECT_EQ(count_lines(workspace_ / "runs.txt"), 1);

  Json changed = request;
  // An operation id is bound to its request. The same id with another command is refused and does
  // not replay the first result.
  changed["command"] = "echo other >> runs.txt";
  Reply reused = start(changed);
  ASSERT_FALSE(reused.ok);
  EXPECT_EQ(reused.value["code"], "operation_id_reused");
  // The reverse case: a fresh operation id does not make an old run id usable again, even though
  // that run has ended.
  Reply rerun = start(start_request("operation-0000000021", "run-20", "echo ran >> runs.txt"), {"accept"});
  ASSERT_FALSE(rerun.ok);
  EXPECT_EQ(rerun.value["code"], "receipt_run_id_reused");
  EXPECT_EQ(count_lines(workspace_ / "runs.txt"), 1);
}

TEST_F(ShellCommandsThroughDriver, ADeniedDialogFailsTheReceiptAndStartsNothing) {
  const Json request = start_request("operation-0000000030", "run-30", "echo ran >> runs.txt");
  Reply denied = start(request, {"cancel"});
  ASSERT_FALSE(denied.ok);
  EXPECT_EQ(denied.value["code"], "native_shell_approval_denied");
  EXPECT_EQ(denied.value["message"], "The arbitrary shell command was cancelled in the native approval dialog.");
  const Json& details = denied.value["details"];
  EXPECT_EQ(keys(details), (std::vector<std::string>{"shell", "commandSha256", "actionSha256", "nativeApprovalRequired",
                                                     "executionBoundary"}));
  EXPECT_EQ(details["shell"], "bash");
  EXPECT_EQ(details["nativeApprovalRequired"], true);
  EXPECT_EQ(status("run-30").value["code"], "shell_command_not_found");

  // An accepting answer is scripted, yet no dialog may appear: the failed receipt settles this
  // operation id, and a new attempt needs a new one.
  Reply again = start(request, {"accept"});
  ASSERT_FALSE(again.ok);
  // A denied shell start has no failure reason of its own.
  EXPECT_EQ(again.value["code"], "pre_execution_failed");
  EXPECT_FALSE(again.dialogs.is_array());
  EXPECT_FALSE(fs::exists(workspace_ / "runs.txt"));
  {
    // The lookup above shows that status finds no run; this checks the registry itself, under the
    // mutex that guards it.
    std::lock_guard lock(state().processes->mutex);
    EXPECT_TRUE(state().processes->entries.empty());
  }
}

TEST_F(ShellCommandsThroughDriver, AGrantCoveringShellCommandsRunsWithoutADialog) {
  // Both grants belong to this workspace and last about 60 seconds. The first covers shell
  // commands; the second covers only the npmTest preset and must not authorize a free command.
  MissionGrant grant = new_mission_grant(id_, "mission-0001", UtcInstant{utc_now().seconds + 60, 0},
                                         {MissionOperationClass::kShellCommand}, {});
  MissionGrant preset_only = new_mission_grant(id_, "mission-0002", UtcInstant{utc_now().seconds + 60, 0},
                                               {MissionOperationClass::kRunCommand}, {"npmTest"});
  {
    // The grants are put straight into the registry, so no grant dialog has to be scripted.
    std::lock_guard lock(state().mission_grants->mutex);
    state().mission_grants->entries[grant.grant_id] = std::make_shared<MissionGrant>(grant);
    state().mission_grants->entries[preset_only.grant_id] = std::make_shared<MissionGrant>(preset_only);
  }
  auto granted = [&](const std::string& operation, const std::string& run_id, const MissionGrant& g,
                     const std::string& mode) {
    Json r = start_request(operation, run_id, "echo granted");
    r["permissionMode"] = mode;
    r["missionGrant"] = Json{{"grantId", g.grant_id}, {"missionId", g.mission_id}};
    return r;
  };
  // A fitting grant in the wrong mode, then the right mode with a grant of another class. The
  // receipt count below shows that both were refused before a receipt was made.
  EXPECT_EQ(start(granted("operation-0000000040", "run-40", grant, "ask")).value["code"],
            "mission_grant_requires_trusted_mode");
  EXPECT_EQ(start(granted("operation-0000000041", "run-41", preset_only, "trusted")).value["code"],
            "mission_operation_not_granted");
  EXPECT_EQ(receipt_count(), 0u);

  Reply r = start(granted("operation-0000000042", "run-42", grant, "trusted"));
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_FALSE(r.dialogs.is_array());
  const Json details = details_of(r.value["audit"]);
  EXPECT_EQ(details["missionAuthorized"], true);
  EXPECT_EQ(details["nativeApprovalRequired"], false);
  EXPECT_EQ(details["fullAccessAuthorized"], false);
  const Json done = finished("run-42");
  EXPECT_EQ(done["stdout"], "granted\n");
  // The time-out was cut to what remained of the grant: find it from the
  // action digest.
  const auto shell_path = resolve_system_shell(ShellKind::kBash);
  ASSERT_TRUE(shell_path.ok());
  std::optional<std::uint64_t> timeout;
  // The request leaves the time-out at 120000 ms, more than the grant has left, so it is cut to
  // the remaining time. The digest covers the time-out, so the value that reproduces it is the one
  // used. A start 300 ms into a full 60 seconds would match at 59700; beginning at 50000 leaves
  // room for a slow machine.
  for (std::uint64_t t = 50000; t <= 60000 && !timeout; ++t) {
    if (shell_action_digest(id_, "run-42", ShellKind::kBash, r.value["data"]["commandSha256"].get<std::string>(),
                            shell_path->string(), ".", t, 524288,
                            PermissionMode::kTrusted) == r.value["data"]["actionSha256"]) {
      timeout = t;
    }
  }
  EXPECT_TRUE(timeout.has_value());
}

TEST_F(ShellCommandsThroughDriver, BadRequestsAreRefusedBeforeAnythingStarts) {
  fs::create_directories(workspace_ / ".ssh");
  // A link inside the workspace that leads out of it, for the row that uses it as working
  // directory.
  fs::create_symlink(outside_, workspace_ / "link");
  struct Case {
    std::string what;
    Json request;
    std::string code;  // empty: refused by decoding (the shell's text)
  };
  // Each row is the same valid request with a few members replaced or added, so the named change
  // is what causes the refusal.
  auto with = [this](std::initializer_list<std::pair<const char*, Json>> members) {
    Json r = start_request("operation-0000000050", "run-50", "echo ran >> runs.txt");
    for (const auto& [name, value] : members) r[name] = value;
    return r;
  };
  std::string three_byte;
  // Three bytes each in UTF-8, so 11000 of them make 33000 bytes. That is under the
  // 16384-character limit but over the 32768-byte one, which shows that bytes are counted too.
  for (int i = 0; i < 11000; ++i) three_byte += "\u20ac";
  // Numeric rows sit one step outside the accepted range. Rows with two faults pin the order of
  // the checks: a bad cwd or output limit is reported before the unsupported shell, and a blocked
  // mode before the blank command.
  const Case cases[] = {
      {"undeclared member", with({{"program", "/bin/sh"}}), ""},
      {"unknown shell", with({{"shell", "fish"}}), ""},
      {"runId absent", [&] { Json r = with({}); r.erase("runId"); return r; }(), ""},
      {"blank command", with({{"command", " \t\n "}}), "shell_command_empty"},
      {"32769-byte command", with({{"command", std::string(32769, 'e')}}), "shell_command_too_large"},
      {"11000 three-byte characters", with({{"command", three_byte}}), "shell_command_too_large"},
      {"zero-width space", with({{"command", "echo a\u200bb"}}), "shell_command_control_character"},
      {"right-to-left override", with({{"command", "echo \u202etxt.exe"}}), "shell_command_control_character"},
      {"line separator", with({{"command", "echo a\u2028b"}}), "shell_command_control_character"},
      {"byte-order mark", with({{"command", "\ufeffecho a"}}), "shell_command_control_character"},
      {"time-out 999", with({{"timeoutMs", 999}}), "shell_timeout_out_of_range"},
      {"time-out 1800001", with({{"timeoutMs", 1800001}}), "shell_timeout_out_of_range"},
      {"limit 4095", with({{"maxOutputBytes", 4095}}), "shell_output_limit_out_of_range"},
      {"limit 524289", with({{"maxOutputBytes", 524289}}), "shell_output_limit_out_of_range"},
      {"powershell after a bad cwd", with({{"shell", "powershell"}, {"cwd", "link"}}),
       "reparse_point_or_directory_rejected"},
      {"powershell after a bad limit", with({{"shell", "powershell"}, {"maxOutputBytes", 1}}),
       "shell_output_limit_out_of_range"},
      {"powershell", with({{"shell", "powershell"}}), "system_shell_unsupported"},
      {"cwd sensitive", with({{"cwd", ".ssh"}}), "sensitive_path_rejected"},
      {"cwd outside", with({{"cwd", "../outside"}}), "path_traversal_rejected"},
      {"runId slash", with({{"runId", "a/b"}}), "invalid_run_id"},
      {"review mode", with({{"permissionMode", "review"}, {"command", " "}}), "permission_mode_blocked"},
  };
  for (const auto& c : cases) {
    Reply r = start(c.request);
    ASSERT_FALSE(r.ok) << c.what;
    // A request that cannot be decoded is refused with a plain string, whereas later refusals
    // carry an object with a code.
    if (c.code.empty()) {
      EXPECT_TRUE(r.value.is_string()) << c.what << ": " << r.line;
    } else {
      EXPECT_EQ(r.value["code"], c.code) << c.what << ": " << r.line;
    }
    EXPECT_FALSE(r.dialogs.is_array()) << c.what;
  }
  Reply powershell = start(with({{"shell", "powershell"}}));
  EXPECT_EQ(powershell.value["details"], (Json{{"shell", "powershell"}}));
  Reply large = start(with({{"command", std::string(32769, 'e')}}));
  EXPECT_EQ(large.value["details"], (Json{{"maxBytes", 32768}, {"maxCharacters", 16384}}));

  // Accepted characters still run (nothing above was admitted).
  Reply accepted = start(with({{"command", "printf 'a\\tb\\n' >> runs.txt # \t\u00a0"}}), {"accept"});
  ASSERT_TRUE(accepted.ok) << accepted.line;
  EXPECT_EQ(finished("run-50")["phase"], "completed");
  EXPECT_EQ(receipt_count(), 1u);
  EXPECT_EQ(count_lines(workspace_ / "runs.txt"), 1);
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(ShellCommandsThroughDriver, FourRunningRunsFillTheWorkspaceAndEndWithIt) {
  for (int i = 0; i < 4; ++i) {
    // Each run marks when its shell is running: a close that came before the
    // worker spawned would end the run with an error instead of "stopped".
    Json request = start_request("operation-000000007" + std::to_string(i), "run-7" + std::to_string(i),
                                 "touch started-" + std::to_string(i) + "; sleep 30");
    // Ends a run by itself after 20 seconds if closing the workspace should fail to stop it.
    request["timeoutMs"] = 20000;
    ASSERT_TRUE(start(request, {"accept"}).ok);
  }
  // The fifth is refused once its dialog was accepted, and its receipt failed.
  Reply fifth = start(start_request("operation-0000000075", "run-75", "echo ran >> runs.txt"), {"accept"});
  ASSERT_FALSE(fifth.ok);
  EXPECT_EQ(fifth.value["code"], "managed_command_limit_reached");
  EXPECT_EQ(fifth.value["message"], "Too many managed shell commands are already running in this workspace.");
  EXPECT_EQ(fifth.dialogs.size(), 1u);
  {
    std::lock_guard lock(store_->receipt_mutex);
    EXPECT_EQ(store_->receipts.receipts.at("operation-0000000075").state, ReceiptState::kFailed);
  }
  EXPECT_EQ(status("run-70").value["data"]["phase"], "running");
  EXPECT_FALSE(status("run-70").value["data"].contains("completedAt"));

  // The runs use the workspace root as working directory, so their marker files appear there. All
  // four must exist before the close.
  ASSERT_TRUE(testing::eventually([&] {
    for (int i = 0; i < 4; ++i) {
      if (!fs::exists(workspace_ / ("started-" + std::to_string(i)))) return false;
    }
    return true;
  }));

  // Closing the workspace stops its runs and removes their records; the
  // workers still record how the runs ended.
  const auto closed_at = std::chrono::steady_clock::now();
  close_workspace_sessions(state(), id_);
  auto ended = completion_of("run-73");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->details["phase"], "stopped");
  EXPECT_EQ(ended->details["cancelled"], true);
  // Well below both the 20-second time-out and the 30-second sleep, so the close is what ended the
  // run.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(10));
  EXPECT_EQ(status("run-70").value["code"], "workspace_not_open");
  EXPECT_FALSE(fs::exists(workspace_ / "runs.txt"));
}

TEST_F(ShellCommandsThroughDriver, StatusRefusesUnknownRunsAndOtherWorkspaces) {
  const fs::path other = folder("other");
  const std::string other_id = pick(other)["id"];
  Reply started = start(start_request("operation-0000000060", "run-60", "true"), {"accept"});
  ASSERT_TRUE(started.ok) << started.line;
  EXPECT_EQ(finished("run-60")["phase"], "completed");
  // The worker records the completion after the status shows it: count once
  // it is there.
  ASSERT_TRUE(completion_of("run-60").has_value());
  // Successful status calls are audited as well, so the baseline is taken after the polling in
  // finished() is over.
  const std::size_t events = audit_count();

  EXPECT_EQ(status("bad/id").value["code"], "invalid_run_id");
  EXPECT_EQ(status("run-60", "no-such-workspace").value["code"], "workspace_not_open");
  EXPECT_EQ(status("run-61").value["code"], "shell_command_not_found");
  // The other workspace is open and the run exists, so the refusal comes from the run's owner and
  // not from a failed lookup.
  Reply mismatch = status("run-60", other_id);
  EXPECT_EQ(mismatch.value["code"], "shell_command_workspace_mismatch");
  EXPECT_EQ(mismatch.value["message"], "The managed shell command belongs to a different workspace generation.");
  EXPECT_EQ(audit_count(), events);  // none of these is audited

  // Closing the workspace removes its runs.
  close_workspace_sessions(state(), id_);
  EXPECT_EQ(status("run-60").value["code"], "workspace_not_open");
  // The other workspace is still open, and the answer has changed from a mismatch to not found:
  // the record itself is gone, not just hidden behind the closed workspace.
  EXPECT_EQ(status("run-60", other_id).value["code"], "shell_command_not_found");
}

}  // namespace
}  // namespace zarim
