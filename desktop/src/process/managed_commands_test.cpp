// Managed background runs and stops as the page calls them, through the IPC
// driver, with a fake npm first on PATH whose "dev" script prints, then waits
// (until a release file appears in its working directory) and whose "start"
// script prints a secret. Runs go through the build tree's sandbox launcher;
// receipts through a store with in-memory keychain items.

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/process/command_presets.h"
#include "desktop/src/process/preset_run.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/store_in_app.h"
#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Reply;

// Runs real processes, so each test has to account for them: start() counts the fresh dispatches,
// and TearDown waits until the audit log holds as many completions. A test that starts a run some
// other way must keep the two counts equal.
class ManagedCommandsThroughDriver : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    // An ASSERT in the base SetUp returns from that function alone, so its failure has to be
    // checked here before the fixture is used.
    if (HasFatalFailure()) return;
    store_ = testing::open_receipt_store_in_seeded_slot(state());
    ASSERT_NE(store_, nullptr);

    tools_ = folder("tools");
    // Each "run dev" adds a line to runs.txt in its working directory, which is how the tests
    // count real starts. Its wait ends after 600 rounds of 0.05 s, about 30 s, so a forgotten run
    // does not last for ever; "run build" just sleeps for 20 s.
    script(tools_ / "npm", "#!/bin/sh\n"
                           "case \"$*\" in\n"
                           "  'run dev') echo run >> runs.txt; echo 'dev server ready';\n"
                           "    i=0; while [ ! -f release ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done;\n"
                           "    echo 'dev done' ;;\n"
                           "  start) echo 'id AKIAQ7W3E9R1T5Y2U8I4 done' ;;\n"
                           "  'run build') sleep 20 ;;\n"
                           "  *) echo \"npm $*\" ;;\n"
                           "esac\n");
    const char* path = std::getenv("PATH");
    // Copied into a string because the pointer from getenv may no longer hold the old value once
    // setenv has changed the variable.
    saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
    ::setenv("PATH", (tools_.string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);

    workspace_ = folder("project");
    id_ = pick(workspace_)["id"];
  }
  void TearDown() override {
    // Nothing may outlive the test: every run's process group is stopped and
    // every worker has recorded its completion.
    call("revoke_local_authorities", std::nullopt);
    // The completion event is the worker's last step, so equal counts mean that the workers have
    // also stored their outcomes and released their receipts. The count is polled since revocation
    // does not wait for that.
    EXPECT_TRUE(eventually([&] { return completions() == dispatched_; }))
        << completions() << " of " << dispatched_ << " workers ended";
    // A PATH that was not set is removed again rather than left pointing at the fixture's tools.
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  using WorkspaceCommandsTest::script;
  static void script(const fs::path& p, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the script is made executable and run.
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms(0755));
  }

  Json start_request(const std::string& operation, const std::string& run_id, const std::string& preset = "npmDev",
                     const std::string& workspace = "") {
    return Json{{"operationId", operation},
                {"workspaceId", workspace.empty() ? id_ : workspace},
                {"runId", run_id},
                {"presetId", preset}};
  }
  // `dialog`: the start is expected to ask, and is answered "accept".
  Reply start(const Json& request, bool dialog = true) {
    // The answer is queued before the call, because the start does not return until the dialog has
    // been answered.
    if (dialog) script(Json{{"dialogs", Json::array({"accept"})}});
    Reply r = call("start_managed_command", request);
    // Refused and replayed starts have no worker and write no completion, so counting them would
    // make TearDown wait in vain.
    if (r.ok && !r.value["audit"]["details"].contains("replayed")) ++dispatched_;
    return r;
  }
  std::size_t completions() {
    std::size_t n = 0;
    // The comparison adds 1 for a matching event and 0 for another.
    for (const auto& event : audit_.events()) n += event.action == "managed_command_complete";
    return n;
  }
  Reply status(const std::string& run_id, const std::string& workspace = "") {
    return call("managed_command_status",
                Json{{"workspaceId", workspace.empty() ? id_ : workspace}, {"runId", run_id}});
  }
  Reply stop(const std::string& operation, const std::string& run_id, const std::string& workspace = "") {
    return call("stop_command",
                Json{{"operationId", operation}, {"workspaceId", workspace.empty() ? id_ : workspace}, {"runId", run_id}});
  }
  // Polls the status until `done` holds; the last reply.
  Reply status_until(const std::string& run_id, const std::function<bool(const Json&)>& done) {
    // When the wait runs out, the caller gets the last reply even though `done` never held, so the
    // tests check it again. Replies that are not ok are polled past as well.
    Reply last;
    eventually([&] {
      last = status(run_id);
      return last.ok && done(last.value["data"]);
    });
    return last;
  }

  std::size_t receipt_count() {
    std::lock_guard lock(store_->receipt_mutex);
    return store_->receipts.receipts.size();
  }
  // Returns a copy made under the lock, so a test can look at it while a worker changes the stored
  // receipt.
  std::optional<StoredReceipt> receipt(const std::string& operation) {
    std::lock_guard lock(store_->receipt_mutex);
    auto it = store_->receipts.receipts.find(operation);
    if (it == store_->receipts.receipts.end()) return std::nullopt;
    return it->second;
  }
  // A missing runs.txt counts as 0, since the first getline on the unopened stream already fails.
  int runs_recorded(const fs::path& dir) {
    std::ifstream in(dir / "runs.txt");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Gives 0 both when the run is not in the registry and when its process has no pid yet, so
  // callers wait for a nonzero value.
  std::int32_t pid_of(const std::string& workspace, const std::string& run_id) {
    auto run = find_managed_run(*state().managed_commands, workspace, run_id);
    return run ? run->process.pid->load() : 0;
  }
  static bool process_gone(std::int32_t pid) {
    // Signal 0 delivers nothing and just asks whether the process can be signalled. The check on
    // pid comes first because kill reads 0 as the caller's own process group, and a run that never
    // had a pid must not pass as gone.
    return pid > 0 && eventually([pid] { return ::kill(pid, 0) != 0; });
  }
  template <class Registry>
  std::size_t size_of(const Registry& registry) {
    std::lock_guard lock(registry.mutex);
    return registry.entries.size();
  }

  std::shared_ptr<ReceiptStore> store_;
  // Starts that were answered ok and not replayed; completions() has to reach this number.
  std::size_t dispatched_ = 0;
  fs::path tools_, workspace_;
  std::string id_;
  std::optional<std::string> saved_path_;
};

bool ends_with(const std::string& text, const std::string& suffix) {
  // The length test must come first: for a text of 3 and a suffix of 6 characters the unsigned
  // difference would wrap, and compare would throw.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Follows one run from its dispatch through its live output to its end, then sends the very same
// request again. The release file decides when the script may finish, so the running state can be
// examined without a race.
TEST_F(ManagedCommandsThroughDriver, StartReportsRunningStatusFollowsTheRunAndARepeatReplays) {
  Json request = start_request("operation-0000000101", "run-dev-1");
  // Well above the ceiling, so that the digest below shows which limit was used.
  request["maxOutputBytes"] = 4000000;
  Reply r = start(request);
  ASSERT_TRUE(r.ok) << r.line;
  const Json& d = r.value["data"];
  EXPECT_EQ(d["phase"], "running");
  EXPECT_EQ(d["isError"], false);
  EXPECT_EQ(d["cwd"], "");
  EXPECT_EQ(d["stdout"], "");
  EXPECT_EQ(d["durationMs"], 0);
  // Members that belong to a finished run are left out while it is running, not sent as null.
  EXPECT_FALSE(d.contains("completedAt"));
  EXPECT_FALSE(d.contains("exitCode"));
  const std::string started_at = d["startedAt"];
  EXPECT_TRUE(ends_with(started_at, "+00:00")) << started_at;
  EXPECT_EQ(d["program"], (tools_ / "npm").string());
  EXPECT_EQ(d["argv"], Json::array({"run", "dev"}));
  EXPECT_EQ(d["receipt"]["operationId"], "operation-0000000101");
  // Computed here with 524288. Had the start kept the requested 4000000, the two digests would
  // differ.
  EXPECT_EQ(d["actionSha256"], command_action_digest(id_, "npmDev", d["commandSha256"].get<std::string>(),
                                                     tools_ / "npm", ".", 1800000, 524288, PermissionMode::kAsk))
      << "the output limit is cut to 524288";
  std::vector<std::string> members;
  for (const auto& [key, value] : d.items()) members.push_back(key);
  // Compares the order as well as the names, so adding, dropping or moving a member of the reply
  // fails here.
  EXPECT_EQ(members, (std::vector<std::string>{"runId", "presetId", "display", "program", "argv", "cwd", "phase",
                                               "isError", "startedAt", "stdout", "stderr", "stdoutTruncated",
                                               "stderrTruncated", "timedOut", "cancelled", "durationMs",
                                               "commandSha256", "actionSha256", "permissionMode",
                                               "executionBoundary", "receipt"}));
  ASSERT_EQ(r.dialogs.size(), 1u);
  EXPECT_EQ(r.value["audit"]["action"], "start_managed_command");
  EXPECT_EQ(r.value["audit"]["details"]["phase"], "running");
  EXPECT_EQ(r.value["audit"]["details"]["missionGrantId"], Json());

  // The script prints this line before it waits, so the output stands still at exactly this text
  // until the release file appears.
  Reply live = status_until("run-dev-1", [](const Json& s) { return s["stdout"] == "dev server ready\n"; });
  ASSERT_TRUE(live.ok) << live.line;
  EXPECT_EQ(live.value["data"]["phase"], "running");
  EXPECT_EQ(live.value["data"]["startedAt"], started_at);
  EXPECT_EQ(live.value["data"]["receipt"], d["receipt"]);
  EXPECT_EQ(live.value["audit"]["action"], "managed_command_status");
  EXPECT_EQ(live.value["audit"]["resource"], "run-dev-1");

  // Creates the file the script polls for; it notices within about 0.05 s and prints its last
  // line.
  std::ofstream(workspace_ / "release") << "";
  Reply done = status_until("run-dev-1", [](const Json& s) { return s["phase"] != "running"; });
  ASSERT_TRUE(done.ok) << done.line;
  const Json& f = done.value["data"];
  EXPECT_EQ(f["phase"], "completed");
  EXPECT_EQ(f["exitCode"], 0);
  EXPECT_EQ(f["isError"], false);
  EXPECT_EQ(f["stdout"], "dev server ready\ndev done\n");
  ASSERT_TRUE(f.contains("completedAt"));
  EXPECT_TRUE(ends_with(f["completedAt"], "+00:00"));
  EXPECT_GT(f["durationMs"].get<std::uint64_t>(), 0u);
  // The run's own duration, not the time since its start.
  Reply later = status("run-dev-1");
  // Asked again after the end: the duration must not have grown since the previous reply.
  EXPECT_EQ(later.value["data"]["durationMs"], f["durationMs"]);

  // The completion was audited and the start's active reference released.
  EXPECT_TRUE(eventually([&] {
    // Polled, because the worker stores the outcome first and releases the reference afterwards,
    // so the status may say "completed" a moment earlier.
    auto start_receipt = receipt("operation-0000000101");
    return start_receipt && !start_receipt->active_reference;
  }));

  // The same start again: replayed, nothing started.
  Reply again = start(request, false);
  ASSERT_TRUE(again.ok) << again.line;
  // No dialog list in the reply means that the replay did not ask for approval again.
  EXPECT_FALSE(again.dialogs.is_array());
  EXPECT_EQ(again.value["data"]["startedAt"], started_at);
  EXPECT_EQ(again.value["data"]["receipt"], d["receipt"]);
  EXPECT_EQ(again.value["data"]["durationMs"], 0);
  // The run has completed by now, yet the replay repeats the phase of the dispatch.
  EXPECT_EQ(again.value["data"]["phase"], "running");
  Json replay_details = again.value["audit"]["details"];
  // Removed because the comparison below is exact and this member is not part of what the replay
  // itself reports.
  replay_details.erase("auditPersistenceCode");
  EXPECT_EQ(replay_details, (Json{{"replayed", true}, {"runId", "run-dev-1"}, {"phase", "running"}}));
  EXPECT_TRUE(eventually([&] { return runs_recorded(workspace_) == 1; })) << runs_recorded(workspace_);
}

TEST_F(ManagedCommandsThroughDriver, ASecretInTheOutputShowsRedacted) {
  Reply r = start(start_request("operation-0000000102", "run-start-1", "npmStart"));
  ASSERT_TRUE(r.ok) << r.line;
  Reply done = status_until("run-start-1", [](const Json& s) { return s["phase"] != "running"; });
  EXPECT_EQ(done.value["data"]["phase"], "completed");
  // The script prints words around the secret, and they are gone too: the marker stands for the
  // whole text, not just for the key.
  EXPECT_EQ(done.value["data"]["stdout"], "[REDACTED]");
  // Searches the raw reply line, so the secret would be found in any other member as well.
  EXPECT_EQ(done.line.find("AKIA"), std::string::npos);
}

TEST_F(ManagedCommandsThroughDriver, AStopEndsARunningRunAndIsReplayedWithoutSignalling) {
  ASSERT_TRUE(start(start_request("operation-0000000111", "run-dev-2")).ok);
  // Waiting for the output proves that the script is running, so the pid read next is a real one.
  status_until("run-dev-2", [](const Json& s) { return s["stdout"] == "dev server ready\n"; });
  // Kept in a local so that the process can still be probed after the run has ended.
  const std::int32_t pid = pid_of(id_, "run-dev-2");
  ASSERT_GT(pid, 0);

  Reply stopped = stop("operation-0000000112", "run-dev-2");
  ASSERT_TRUE(stopped.ok) << stopped.line;
  EXPECT_EQ(stopped.value["data"]["runId"], "run-dev-2");
  EXPECT_EQ(stopped.value["data"]["stopRequested"], true);
  EXPECT_EQ(stopped.value["data"]["receipt"]["operationId"], "operation-0000000112");
  EXPECT_EQ(stopped.value["audit"]["action"], "stop_command");
  Reply ended = status_until("run-dev-2", [](const Json& s) { return s["phase"] != "running"; });
  // A requested stop shows as "stopped", with both cancelled and isError set, and not as an
  // ordinary completion.
  EXPECT_EQ(ended.value["data"]["phase"], "stopped");
  EXPECT_EQ(ended.value["data"]["cancelled"], true);
  EXPECT_EQ(ended.value["data"]["isError"], true);
  EXPECT_TRUE(process_gone(pid));

  // The finished run: a new stop is committed and requests nothing.
  Reply late = stop("operation-0000000113", "run-dev-2");
  ASSERT_TRUE(late.ok) << late.line;
  EXPECT_EQ(late.value["data"]["stopRequested"], false);
  auto late_receipt = receipt("operation-0000000113");
  ASSERT_TRUE(late_receipt.has_value());
  // The late stop has nothing to signal but is still a finished operation, so its receipt is
  // committed and not failed.
  EXPECT_EQ(late_receipt->state, ReceiptState::kCommitted);

  // The first stop again: its stored answer, nothing signalled.
  const std::size_t receipts = receipt_count();
  Reply replay = stop("operation-0000000112", "run-dev-2");
  ASSERT_TRUE(replay.ok) << replay.line;
  // The answer stored by the first stop. A new stop of this finished run said false just above, so
  // true can come only from the receipt.
  EXPECT_EQ(replay.value["data"]["stopRequested"], true);
  EXPECT_EQ(replay.value["data"]["receipt"], stopped.value["data"]["receipt"]);
  // The replay added no receipt of its own.
  EXPECT_EQ(receipt_count(), receipts);
}

TEST_F(ManagedCommandsThroughDriver, AStopCommittedBeforeTheProcessBeginsCancelsTheStart) {
  // While the approval dialog is up: the registration exists and is flagged.
  struct Case {
    const char* command;
    const char* preset;
    const char* start_operation;
    const char* stop_operation;
    const char* run_id;
    // Chooses the moment of the stop: true fires it just before the start registers its process,
    // false while the approval dialog is shown.
    bool before_registration;
  };
  // Both start commands are tried at both moments, since each must notice a stop that came before
  // its process.
  const Case cases[] = {
      {"start_managed_command", "npmDev", "operation-0000000121", "operation-0000000122", "run-early-1", false},
      {"run_command", "npmBuild", "operation-0000000123", "operation-0000000124", "run-early-2", false},
      {"start_managed_command", "npmDev", "operation-0000000125", "operation-0000000126", "run-early-3", true},
      {"run_command", "npmBuild", "operation-0000000127", "operation-0000000128", "run-early-4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id);
    // Stays empty if the hook never fires, which the first assertion after the call would show.
    std::optional<Reply> stopped;
    auto stop_now = [&] { stopped = stop(c.stop_operation, c.run_id); };
    if (c.before_registration) {
      // The hook sees every registration, so it checks the run id and fires once. The flag is
      // behind a shared pointer so that copies of the hook share it.
      state().processes->before_registration = [&, once = std::make_shared<bool>(false)](std::string_view run_id) {
        if (run_id == c.run_id && !*once) {
          *once = true;
          stop_now();
        }
      };
    } else {
      dialogs_->while_shown = stop_now;
    }
    script(Json{{"dialogs", Json::array({"accept"})}});
    Reply r = call(c.command, start_request(c.start_operation, c.run_id, c.preset));
    // Both hooks refer to locals of this round and must be gone before the next one begins.
    dialogs_->while_shown = nullptr;
    state().processes->before_registration = nullptr;

    ASSERT_TRUE(stopped.has_value());
    ASSERT_TRUE(stopped->ok) << stopped->line;
    // True even when no registration existed yet: the committed stop receipt is what the start
    // finds afterwards.
    EXPECT_EQ(stopped->value["data"]["stopRequested"], true);
    ASSERT_FALSE(r.ok) << r.line;
    EXPECT_EQ(r.value["code"], "command_cancelled_before_start");
    EXPECT_EQ(r.value["message"], "The command was cancelled before its process started.");
    EXPECT_EQ(r.value["details"], (Json{{"runId", c.run_id}}));
    auto start_receipt = receipt(c.start_operation);
    ASSERT_TRUE(start_receipt.has_value());
    EXPECT_EQ(start_receipt->state, ReceiptState::kFailed);
    // The receipt has a code of its own, distinct from command_cancelled_before_start in the
    // reply.
    EXPECT_EQ(start_receipt->error_code, "cancelled_before_execution");
  }
  // Only the npmDev script writes runs.txt, so this speaks for the two managed starts.
  EXPECT_EQ(runs_recorded(workspace_), 0);
  // The registry slot is reserved after the approval and the precondition check, so a cancelled
  // start leaves no entry.
  EXPECT_EQ(size_of(*state().managed_commands), 0u);
}

TEST_F(ManagedCommandsThroughDriver, BadInputIsRefusedAndStartsOrSignalsNothing) {
  // Not a launch preset: refused before the workspace is looked up.
  Reply build = start(start_request("operation-0000000131", "run-bad-1", "npmTest", "no-such-workspace"), false);
  ASSERT_FALSE(build.ok);
  EXPECT_EQ(build.value["code"], "managed_command_requires_launch_preset");
  EXPECT_EQ(build.value["message"], "Only exact native launch presets may be started as managed background commands.");
  EXPECT_FALSE(build.value.contains("details"));

  Json no_run_id = start_request("operation-0000000132", "x");
  no_run_id.erase("runId");
  EXPECT_EQ(start(no_run_id, false).value["code"], "receipt_run_id_required");
  EXPECT_EQ(start(start_request("operation-0000000133", "bad run id"), false).value["code"], "invalid_run_id");
  EXPECT_EQ(status("bad run id").value["code"], "invalid_run_id");
  EXPECT_EQ(stop("operation-0000000134", "bad run id").value["code"], "invalid_run_id");

  // An undeclared member fails the decoding itself. Such a refusal is a plain string, while the
  // later ones are objects with a code.
  Json extra = start_request("operation-0000000135", "run-bad-2");
  extra["shell"] = "bash";
  Reply undeclared = start(extra, false);
  ASSERT_FALSE(undeclared.ok);
  EXPECT_TRUE(undeclared.value.is_string()) << undeclared.line;
  EXPECT_TRUE(call("managed_command_status", Json{{"workspaceId", id_}, {"runId", "run-x"}, {"more", 1}})
                  .value.is_string());
  EXPECT_TRUE(call("stop_command", Json{{"operationId", "operation-0000000136"}, {"workspaceId", id_},
                                        {"runId", "run-x"}, {"more", 1}})
                  .value.is_string());

  // A stop of a run that never had a start receipt creates no receipt.
  Reply unknown = stop("operation-0000000137", "run-never");
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["code"], "receipt_start_not_found");
  EXPECT_EQ(unknown.value["message"], "The stop request has no durable original process-start receipt.");
  // None of the refusals up to here got as far as storing a receipt.
  EXPECT_EQ(receipt_count(), 0u);
  Reply missing = status("run-never");
  EXPECT_EQ(missing.value["code"], "managed_command_not_found");
  EXPECT_EQ(missing.value["message"], "The managed command is unavailable in this application session.");

  // Another workspace's run: its status is refused, its stop finds no start
  // receipt in this workspace, and the run goes on.
  ASSERT_TRUE(start(start_request("operation-0000000138", "run-other")).ok);
  const std::string other = pick(folder("second"))["id"];
  // The run exists and is running, so asking through another open workspace gives the mismatch
  // code and not "not found".
  Reply foreign = status("run-other", other);
  EXPECT_EQ(foreign.value["code"], "managed_command_workspace_mismatch");
  EXPECT_EQ(foreign.value["message"], "The managed command belongs to a different workspace generation.");
  EXPECT_EQ(stop("operation-0000000139", "run-other", other).value["code"], "receipt_start_not_found");
  Reply still = status("run-other");
  EXPECT_EQ(still.value["data"]["phase"], "running");
  // A run writes its line once it is running: waited for, not assumed.
  EXPECT_TRUE(eventually([&] { return runs_recorded(workspace_) == 1; })) << runs_recorded(workspace_);
}

TEST_F(ManagedCommandsThroughDriver, ClosingTheWorkspaceRemovesItsRunsAndRevocationEmptiesEverything) {
  const fs::path second_dir = folder("second");
  const std::string second = pick(second_dir)["id"];
  ASSERT_TRUE(start(start_request("operation-0000000141", "run-close-1")).ok);
  ASSERT_TRUE(start(start_request("operation-0000000142", "run-close-2")).ok);
  ASSERT_TRUE(start(start_request("operation-0000000143", "run-keep-1", "npmDev", second)).ok);
  // Both pids must be read before the close, because closing removes the entries they are read
  // from.
  ASSERT_TRUE(eventually([&] { return pid_of(id_, "run-close-1") && pid_of(id_, "run-close-2"); }));
  const std::int32_t first_pid = pid_of(id_, "run-close-1");
  const std::int32_t second_pid = pid_of(id_, "run-close-2");
  // This copy shares the pid cell with the registry entry, so the pid can still be read from it
  // later.
  auto kept = find_managed_run(*state().managed_commands, second, "run-keep-1");
  ASSERT_TRUE(kept.has_value());

  ASSERT_TRUE(call("close_workspace", Json{{"workspaceId", id_}}).ok);
  EXPECT_FALSE(find_managed_run(*state().managed_commands, id_, "run-close-1").has_value());
  EXPECT_FALSE(find_managed_run(*state().managed_commands, id_, "run-close-2").has_value());
  EXPECT_TRUE(process_gone(first_pid));
  EXPECT_TRUE(process_gone(second_pid));
  // The workers' late results found no entry: nothing came back.
  EXPECT_TRUE(eventually([&] { return size_of(*state().processes) == 1u; }));
  // What remains is run-keep-1 of the second workspace.
  EXPECT_EQ(size_of(*state().managed_commands), 1u);
  // The closed workspace is refused before the registry is searched. Asking through the open one
  // reaches the search, which finds nothing.
  EXPECT_EQ(status("run-close-1").value["code"], "workspace_not_open");
  EXPECT_EQ(status("run-close-1", second).value["code"], "managed_command_not_found");
  EXPECT_EQ(status("run-keep-1", second).value["data"]["phase"], "running");

  // The start is answered at dispatch, possibly before the process exists, so the pid is waited
  // for.
  ASSERT_TRUE(eventually([&] { return kept->process.pid->load() != 0; }));
  const std::int32_t kept_pid = kept->process.pid->load();
  ASSERT_TRUE(call("revoke_local_authorities", std::nullopt).ok);
  EXPECT_EQ(size_of(*state().managed_commands), 0u);
  EXPECT_EQ(size_of(*state().shell_commands), 0u);
  EXPECT_EQ(size_of(*state().processes), 0u);
  EXPECT_TRUE(process_gone(kept_pid));
}

}  // namespace
}  // namespace zarim

namespace zarim {
namespace {

TEST_F(ManagedCommandsThroughDriver, TheRunningLimitCountsShellRunsAndARetainedShellRunIdIsRefused) {
  // A running shell run of this workspace, as its start would have entered it.
  auto shell = std::make_shared<ShellRun>();
  // With no outcome stored, the entry counts as a running shell run although no process stands
  // behind it.
  shell->workspace_id = id_;
  shell->run_id = "run-shell-1";
  shell->started_at = utc_now();
  {
    std::lock_guard lock(state().shell_commands->mutex);
    state().shell_commands->entries["run-shell-1"] = shell;
  }
  // The dialog is still expected here: the run id clash is found when the slot is reserved, after
  // the approval.
  Reply taken = start(start_request("operation-0000000151", "run-shell-1"));
  ASSERT_FALSE(taken.ok);
  EXPECT_EQ(taken.value["code"], "managed_run_id_in_use");
  EXPECT_EQ(taken.value["message"], "A managed shell command already uses this runId.");
  EXPECT_EQ(receipt("operation-0000000151")->error_code, "run_id_in_use");

  // With the shell run already entered, these three bring the workspace to four running, so the
  // next start is the fifth and is refused.
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(start(start_request("operation-000000016" + n, "run-limit-" + n)).ok);
  }
  Reply fifth = start(start_request("operation-0000000164", "run-limit-4"));
  ASSERT_FALSE(fifth.ok);
  EXPECT_EQ(fifth.value["code"], "managed_command_limit_reached");
  EXPECT_EQ(fifth.value["message"], "Too many managed commands are already running in this workspace.");
  // The limit is recorded under the general code, whereas the clash of run ids above has one of
  // its own.
  EXPECT_EQ(receipt("operation-0000000164")->error_code, "pre_execution_failed");
  {
    std::lock_guard lock(state().processes->mutex);
    EXPECT_FALSE(state().processes->entries.contains("run-limit-4")) << "its registration was released";
  }
  const std::string other = pick(folder("second"))["id"];
  // The limit is counted for each workspace, so a start elsewhere succeeds. Its script writes to
  // the other folder, which leaves three lines in this one.
  EXPECT_TRUE(start(start_request("operation-0000000165", "run-limit-5", "npmDev", other)).ok);
  EXPECT_TRUE(eventually([&] { return runs_recorded(workspace_) == 3; })) << runs_recorded(workspace_);
}

}  // namespace
}  // namespace zarim
