/*
 * Tests admission, eviction, completion and removal of run records against an empty application
 * state, without starting processes. The fixture registers workspace sessions, builds records with
 * chosen start times in seconds and sends them through reserve_run_slot, so the limits are reached
 * by the same path as real starts. Each test gets a fresh fixture and reads the registries back
 * through small helpers that take the locks themselves. Those helpers must not be called while the
 * test holds the same mutex.
 */
#include "desktop/src/process/run_registries.h"

#include <gtest/gtest.h>

#include "desktop/src/state/workspace_registry.h"

namespace zarim {
namespace {

class RunRegistries : public ::testing::Test {
 protected:
  AppState state = make_empty_app_state();

  // The returned copy shares its flag and root lock objects with the registered session, and
  // admission compares exactly those pointers. Opening the same id again would replace the entry
  // and make earlier copies stale.
  WorkspaceSession open(const std::string& id) {
    auto session = std::make_shared<WorkspaceSession>();
    session->info.id = id;
    session->active = std::make_shared<std::atomic<bool>>(true);
    session->root_lock = std::make_shared<RootLock>();
    std::lock_guard lock(state.open_workspaces->mutex);
    state.open_workspaces->entries[id] = session;
    return *session;
  }

  static UtcInstant at(std::int64_t seconds) { return UtcInstant{seconds, 0}; }

  std::shared_ptr<ManagedRunEntry> managed(const std::string& workspace, std::int64_t started) {
    auto entry = std::make_shared<ManagedRunEntry>();
    entry->workspace_id = workspace;
    entry->started_at = at(started);
    return entry;
  }
  std::shared_ptr<ShellRun> shell(const std::string& workspace, std::int64_t started) {
    auto run = std::make_shared<ShellRun>();
    run->workspace_id = workspace;
    run->started_at = at(started);
    return run;
  }

  Status start_managed(const WorkspaceSession& session, const std::string& run_id, std::int64_t started,
                       bool finished = false) {
    auto entry = managed(session.info.id, started);
    entry->run_id = run_id;
    // The slot is filled before admission, so the record enters the registry already finished and
    // never counts towards the limit of 4.
    if (finished) entry->outcome->set(new_api_error("io_error", "ended"));
    return reserve_run_slot(state, session, run_id, entry);
  }
  Status start_shell(const WorkspaceSession& session, const std::string& run_id, std::int64_t started,
                     bool finished = false) {
    auto run = shell(session.info.id, started);
    run->run_id = run_id;
    if (finished) run->result->set(ShellRunResult{});
    return reserve_run_slot(state, session, run_id, run);
  }

  bool managed_has(const std::string& run_id) {
    std::lock_guard lock(state.managed_commands->mutex);
    return state.managed_commands->entries.contains(run_id);
  }
  std::size_t managed_size() {
    std::lock_guard lock(state.managed_commands->mutex);
    return state.managed_commands->entries.size();
  }
  std::size_t shell_size() {
    std::lock_guard lock(state.shell_commands->mutex);
    return state.shell_commands->entries.size();
  }
};

// The ASSERT leaves only this helper, so a calling test carries on after a failure. It also stops
// error() from being read on a successful status.
void expect_error(const Status& status, std::string_view code, std::string_view message) {
  ASSERT_FALSE(status.ok()) << code;
  EXPECT_EQ(status.error().code, code);
  EXPECT_EQ(status.error().message, message);
  EXPECT_FALSE(status.error().details.has_value());
}

// The limit is shared by both kinds within one workspace: three managed runs and one shell run
// fill it, while the finished run-done takes no place.
TEST_F(RunRegistries, FourRunningAcrossBothKindsRefuseAFifthThereButNotElsewhere) {
  auto a = open("ws-a");
  auto b = open("ws-b");
  // A finished run does not count.
  ASSERT_TRUE(start_managed(a, "run-done", 0, true).ok());
  ASSERT_TRUE(start_managed(a, "run-m1", 1).ok());
  ASSERT_TRUE(start_managed(a, "run-m2", 2).ok());
  ASSERT_TRUE(start_managed(a, "run-m3", 3).ok());
  ASSERT_TRUE(start_shell(a, "run-s1", 4).ok());
  {
    // The counting functions expect the caller to hold the locks, taken here in the order managed,
    // then shell.
    std::lock_guard m(state.managed_commands->mutex);
    std::lock_guard s(state.shell_commands->mutex);
    EXPECT_EQ(count_running_runs(*state.managed_commands, "ws-a"), 3u);
    EXPECT_EQ(count_running_runs(*state.shell_commands, "ws-a"), 1u);
    EXPECT_EQ(collect_finished_runs(*state.managed_commands).size(), 1u);
  }

  expect_error(start_managed(a, "run-m5", 5), "managed_command_limit_reached",
               "Too many managed commands are already running in this workspace.");
  expect_error(start_shell(a, "run-s5", 5), "managed_command_limit_reached",
               "Too many managed shell commands are already running in this workspace.");
  // A refused start must leave no record behind in either registry.
  EXPECT_FALSE(managed_has("run-m5"));
  EXPECT_EQ(shell_size(), 1u);

  // ws-b has no runs of its own, so the full ws-a does not hold it back.
  EXPECT_TRUE(start_managed(b, "run-b1", 6).ok());
  EXPECT_TRUE(start_shell(b, "run-b2", 7).ok());

  // One of ws-a's runs ends: a start there is admitted again.
  auto entry = find_managed_run(*state.managed_commands, "ws-a", "run-m1");
  ASSERT_TRUE(entry.has_value());
  // The looked-up copy carries the same slot object as the record, so its pointer passes the
  // identity check.
  ASSERT_TRUE(complete_managed_run(*state.managed_commands, "ws-a", "run-m1", entry->outcome,
                                   new_api_error("io_error", "ended")));
  EXPECT_TRUE(run_is_finished(*entry)) << "the copy shares the slot";
  EXPECT_TRUE(entry->completed_at->get().has_value());
  // With run-m1 finished, ws-a has two managed runs and one shell run left, so this start is the
  // fourth.
  EXPECT_TRUE(start_shell(a, "run-s6", 8).ok());
}

// A start into a full registry removes one record, chosen by start time among the finished ones
// and not by age alone.
TEST_F(RunRegistries, AFullRegistryEvictsOnlyTheOldestStartedFinishedRun) {
  auto ws = [&] {
    std::vector<WorkspaceSession> sessions;
    for (int i = 0; i < 5; ++i) sessions.push_back(open("ws-" + std::to_string(i)));
    return sessions;
  }();
  // 16 entries over several workspaces, 3 per workspace running at most;
  // run-05 (started at 5) and run-09 (started at 9) finished, run-05 oldest.
  for (int i = 0; i < 16; ++i) {
    const bool finished = i == 5 || i == 9;
    char id[16];
    std::snprintf(id, sizeof id, "run-%02d", i);
    // Started times out of insertion order for the finished pair.
    const std::int64_t started = i == 9 ? 100 : (i == 5 ? 50 : 200 + i);
    ASSERT_TRUE(start_managed(ws[i % 5], id, started, finished).ok()) << id;
  }
  ASSERT_EQ(managed_size(), 16u);
  // The finished runs started at 50 (run-05) and 100 (run-09), so run-05 goes: 16 entries become
  // 15, then 16 again with run-new. ws-0 has three running runs at this point (run-00, run-10,
  // run-15), so the per-workspace limit still admits a fourth.
  ASSERT_TRUE(start_managed(ws[0], "run-new", 300).ok());
  EXPECT_EQ(managed_size(), 16u);
  EXPECT_FALSE(managed_has("run-05"));
  EXPECT_TRUE(managed_has("run-09"));
  EXPECT_TRUE(managed_has("run-new"));
  // The shell registry has a capacity of its own.
  EXPECT_TRUE(start_shell(ws[1], "run-shell", 1).ok());
}

// Sixteen runs over four workspaces give each exactly 4, which fills the registry without passing
// the per-workspace limit.
TEST_F(RunRegistries, SixteenRunningRecordsRefuseWithHistoryFullAndEvictNothing) {
  std::vector<WorkspaceSession> ws;
  for (int i = 0; i < 6; ++i) ws.push_back(open("ws-" + std::to_string(i)));
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(start_managed(ws[i % 4], "run-" + std::to_string(i), i).ok());
  }
  // ws-5 has no runs, so the limit check passes and the refusal must come from the full history.
  expect_error(start_managed(ws[5], "run-over", 99), "managed_command_history_full",
               "Managed command history is full while every retained command is still running.");
  EXPECT_EQ(managed_size(), 16u);

  // The shell registry too: 16 running spread over four other workspaces.
  std::vector<WorkspaceSession> others;
  // New workspaces are needed because ws-0 to ws-3 already have 4 managed runs each, and those
  // count against shell starts too.
  for (int i = 0; i < 4; ++i) others.push_back(open("ws-shell-" + std::to_string(i)));
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(start_shell(others[i % 4], "shell-" + std::to_string(i), i).ok());
  }
  ASSERT_EQ(shell_size(), 16u);
  // ws-5 is still empty, since its managed start was refused, so again only the history check can
  // answer.
  expect_error(start_shell(ws[5], "shell-over", 99), "managed_command_history_full",
               "Managed shell command history is full while every retained command is still running.");
  EXPECT_EQ(shell_size(), 16u);
}

// Both holders are finished, which shows that an id stays taken for as long as its record is
// retained.
TEST_F(RunRegistries, ARetainedRunIdIsRefusedWithTheMessageOfItsKind) {
  auto ws = open("ws-1");
  ASSERT_TRUE(start_managed(ws, "run-managed", 1, true).ok());
  ASSERT_TRUE(start_shell(ws, "run-shell", 2, true).ok());
  struct Case {
    bool managed;
    const char* run_id;
    const char* message;
  };
  // A managed start names the kind that holds the id, while a shell start gets the same text for
  // either holder.
  const Case cases[] = {
      {true, "run-shell", "A managed shell command already uses this runId."},
      {true, "run-managed", "A managed command already uses this runId."},
      {false, "run-shell", "A managed command already uses this runId."},
      {false, "run-managed", "A managed command already uses this runId."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id);
    auto status = c.managed ? start_managed(ws, c.run_id, 3) : start_shell(ws, c.run_id, 3);
    expect_error(status, "managed_run_id_in_use", c.message);
  }
  // No case replaced or evicted the record that held the id.
  EXPECT_EQ(managed_size(), 1u);
  EXPECT_EQ(shell_size(), 1u);
}

TEST_F(RunRegistries, OnlyTheVerySessionStillActiveMayAdmit) {
  auto ws = open("ws-1");
  WorkspaceSession stale = ws;
  // The id and root lock still match and the new flag reads true, so only the comparison of the
  // flag pointers can refuse this session.
  stale.active = std::make_shared<std::atomic<bool>>(true);  // same id, another opening
  expect_error(start_managed(stale, "run-1", 1), "workspace_not_open",
               "The workspace is no longer active in this application session.");
  // The flag object is shared with the registered session, so the pointers still match and the
  // refusal comes from reading the flag itself.
  ws.active->store(false);
  expect_error(start_shell(ws, "run-1", 1), "workspace_not_open",
               "The workspace is no longer active in this application session.");
  // No session is registered under this id, so the lookup fails before any flag is compared.
  WorkspaceSession unknown;
  unknown.info.id = "ws-gone";
  unknown.active = std::make_shared<std::atomic<bool>>(true);
  expect_error(start_managed(unknown, "run-1", 1), "workspace_not_open",
               "The workspace is no longer active in this application session.");
  EXPECT_EQ(managed_size() + shell_size(), 0u);
}

// A result is accepted only if runId, workspace and slot object all match the record that is in
// the registry now.
TEST_F(RunRegistries, ALateResultOfARemovedOrReplacedRecordIsDiscarded) {
  auto a = open("ws-a");
  auto b = open("ws-b");
  // The test keeps its own pointer to the record it registers, so it can inspect the slots
  // directly, even after the record is removed.
  auto entry = managed("ws-a", 1);
  entry->run_id = "run-1";
  ASSERT_TRUE(reserve_run_slot(state, a, "run-1", entry).ok());
  auto run = shell("ws-a", 2);
  run->run_id = "run-2";
  ASSERT_TRUE(reserve_run_slot(state, a, "run-2", run).ok());
  ASSERT_TRUE(start_managed(b, "run-b", 3).ok());

  // A result for another workspace's view of the id, or another slot, is dropped.
  EXPECT_FALSE(complete_managed_run(*state.managed_commands, "ws-b", "run-1", entry->outcome,
                                    new_api_error("x", "y")));
  // The right workspace and runId with a fresh slot stand for a worker whose record was replaced
  // under the same id.
  EXPECT_FALSE(complete_managed_run(*state.managed_commands, "ws-a", "run-1",
                                    std::make_shared<SharedSlot<ManagedRunOutcome>>(), new_api_error("x", "y")));
  EXPECT_FALSE(run_is_finished(*entry));

  // Output of a finished result is read from the live record, not kept twice.
  CommandRunResult result;
  result.stdout_text = "out";
  result.stderr_text = "err";
  result.phase = RunPhase::kCompleted;
  // `result` is passed as a copy, so clearing the texts affects only what is stored in the slot.
  ASSERT_TRUE(complete_managed_run(*state.managed_commands, "ws-a", "run-1", entry->outcome, result));
  auto stored = entry->outcome->get();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(std::get<CommandRunResult>(*stored).stdout_text.empty());
  EXPECT_TRUE(std::get<CommandRunResult>(*stored).stderr_text.empty());

  // ws-a has one record in each registry; run-b belongs to ws-b and must survive both calls.
  EXPECT_EQ(remove_workspace_runs(*state.managed_commands, "ws-a"), 1u);
  EXPECT_EQ(remove_workspace_runs(*state.shell_commands, "ws-a"), 1u);
  // The slots still exist through `run`, but run-2 no longer maps to a record, so nothing is
  // written and the slot stays empty.
  EXPECT_FALSE(store_shell_run_result(*state.shell_commands, *run, ShellRunResult{}));
  EXPECT_FALSE(run_is_finished(*run));
  EXPECT_FALSE(find_shell_run(*state.shell_commands, "ws-a", "run-2").has_value());
  EXPECT_TRUE(find_managed_run(*state.managed_commands, "ws-b", "run-b").has_value());
  // run-b exists, but a lookup under the wrong workspace reports it as missing; the lookup without
  // a workspace finds it.
  EXPECT_FALSE(find_managed_run(*state.managed_commands, "ws-a", "run-b").has_value());
  EXPECT_TRUE(find_managed_run_any_workspace(*state.managed_commands, "run-b").has_value());

  // run-b is the only record left: the shell registry was already emptied above, so clearing it
  // reports 0.
  EXPECT_EQ(clear_runs(*state.managed_commands), 1u);
  EXPECT_EQ(clear_runs(*state.shell_commands), 0u);
  EXPECT_EQ(managed_size() + shell_size(), 0u);
}

TEST_F(RunRegistries, AShellResultIsStoredWithItsCompletionTime) {
  auto ws = open("ws-1");
  auto run = shell("ws-1", 1);
  run->run_id = "run-1";
  ASSERT_TRUE(reserve_run_slot(state, ws, "run-1", run).ok());
  ShellRunResult result;
  // A default ShellRunResult describes a failed run, so a successful one has to set both the phase
  // and the error flag.
  result.phase = RunPhase::kCompleted;
  result.is_error = false;
  result.exit_code = 0;
  ASSERT_TRUE(store_shell_run_result(*state.shell_commands, *run, result));
  // The registry holds the same object as `run`, so the stored result and its time are visible
  // here without another lookup.
  EXPECT_TRUE(run_is_finished(*run));
  EXPECT_TRUE(run->completed_at->get().has_value());
  // Managed listings do not include shell runs, even those of the same workspace.
  EXPECT_EQ(list_managed_runs(*state.managed_commands, "ws-1").size(), 0u);
}

}  // namespace
}  // namespace zarim
