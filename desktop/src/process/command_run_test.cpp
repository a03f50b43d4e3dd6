/*
 * Checks the decisions around a preset run without starting a process: the phase derived from an
 * outcome, the time left on a grant, the runId requirement, the dialog body and the search for a
 * committed stop. Most cases build plain records by hand and compare exact codes or texts. The
 * stop test instead takes receipts through admission, approval and commit in a real store from the
 * fixture, since only the stored state decides its answer.
 */
#include "desktop/src/process/command_run.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "desktop/src/process/command_run_dialog.h"
#include "desktop/src/receipts/testing/store_fixture.h"

namespace zarim {
namespace {

// The status is a raw wait status as waitpid gives it, not an exit code; nullopt stands for a run
// whose status was not obtained.
ProcessOutcome outcome(std::optional<int> status, bool timed_out = false, bool cancelled = false) {
  ProcessOutcome o;
  o.wait_status = status;
  o.timed_out = timed_out;
  o.cancelled = cancelled;
  return o;
}

// Precedence is what matters here: a cancel outranks a time-out, and both outrank the wait status.
// The last case has exit 0 with both flags set and must still be stopped, not completed.
TEST(RunPhaseTest, DerivedFromTheOutcomeInOrder) {
  const int exit0 = 0;
  // A wait status keeps the exit code in its second byte, so exit 3 is 3 << 8 = 768, while a bare
  // signal number in the low bits means death by that signal. The two assertions below confirm
  // this encoding before the cases rely on it.
  const int exit3 = 3 << 8;
  const int killed = SIGKILL;
  ASSERT_TRUE(WIFEXITED(exit3) && WEXITSTATUS(exit3) == 3);
  ASSERT_TRUE(WIFSIGNALED(killed));
  const struct {
    ProcessOutcome o;
    RunPhase phase;
  } cases[] = {
      {outcome(exit0), RunPhase::kCompleted},
      {outcome(exit3), RunPhase::kFailed},
      {outcome(killed), RunPhase::kFailed},
      {outcome(std::nullopt), RunPhase::kFailed},
      {outcome(killed, true), RunPhase::kTimedOut},
      {outcome(killed, false, true), RunPhase::kStopped},
      {outcome(exit0, true, true), RunPhase::kStopped},
  };
  for (const auto& c : cases) EXPECT_EQ(run_phase_of(c.o), c.phase) << run_phase_name(c.phase);
  EXPECT_FALSE(is_error_phase(RunPhase::kCompleted));
  EXPECT_TRUE(is_error_phase(RunPhase::kStopped));
}

TEST(RunPhaseTest, ParsesExactlyTheFiveTexts) {
  // A round trip through name and parser, so a phase whose written text the parser did not accept
  // would fail here.
  for (auto phase : {RunPhase::kRunning, RunPhase::kCompleted, RunPhase::kFailed, RunPhase::kTimedOut,
                     RunPhase::kStopped}) {
    EXPECT_EQ(*parse_run_phase(run_phase_name(phase)), phase);
  }
  // Matching is exact: a capital letter or the camel-case spelling of timed_out is refused as a
  // corrupt receipt, not mapped to a near phase.
  for (const char* bad : {"Completed", "timedOut", "", "done"}) {
    auto parsed = parse_run_phase(bad);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().code, "operation_receipt_corrupt");
    EXPECT_EQ(parsed.error().message, "A committed command receipt contains an invalid terminal phase.");
  }
  Json object = Json::object();
  write_run_phase_entry(object, RunPhase::kTimedOut);
  EXPECT_EQ(object.dump(), R"({"phase":"timed_out"})");
}

TEST(GrantRemainingTest, WholeMillisecondsAndAtLeastOneSecond) {
  MissionGrant grant;
  // The deadline is second 1000.5, so from second 995 there remain 5.5 s, or 5500 ms.
  grant.deadline = UtcInstant{1000, 500'000'000};
  EXPECT_EQ(*grant_remaining_ms(grant, UtcInstant{995, 0}), 5500u);
  // Exactly 1000 ms left is still enough; the limit is inclusive.
  EXPECT_EQ(*grant_remaining_ms(grant, UtcInstant{999, 500'000'000}), 1000u);
  EXPECT_EQ(*grant_remaining_ms(grant, UtcInstant{999, 499'999'999}), 1000u);  // truncated
  // One nanosecond past the last accepted instant leaves 999.999999 ms, which truncates to 999 and
  // is refused. The other two instants are the deadline itself and one long after it.
  for (UtcInstant now : {UtcInstant{999, 500'000'001}, UtcInstant{1000, 500'000'000}, UtcInstant{2000, 0}}) {
    auto r = grant_remaining_ms(grant, now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "mission_grant_expired");
  }
}

// A missing id and a malformed one have separate codes, so a caller can tell which it sent.
TEST(RunIdRequirement, AbsentThenSyntax) {
  EXPECT_EQ(require_run_id(std::nullopt).error().code, "receipt_run_id_required");
  EXPECT_EQ(require_run_id(std::nullopt).error().message, "A stable runId is required for durable command replay.");
  EXPECT_EQ(require_run_id(std::string("a b")).error().code, "invalid_run_id");
  EXPECT_TRUE(require_run_id(std::string("run-1")).ok());
}

TEST(CommandRunDialog, ArgumentsQuotedEscapedOrNone) {
  PreparedRun run;
  run.preset_id = "npmTest";
  run.executable = "/opt/tools/npm";
  run.timeout_ms = 1000;
  run.max_output_bytes = 4096;
  run.action_sha256 = std::string(64, 'a');
  run.permission_mode = PermissionMode::kTrusted;
  run.argv = {"a \"b\"", "c\\d", "e\tf"};
  // The workspace name holds a real newline, which must come out as a backslash and an n; left
  // raw, a name could add a line of its own to the body.
  const std::string body = command_run_dialog_body("ws\nname", run);
  // The escapes must survive render_dialog_field without being doubled: the tab argument reads
  // "e\tf" with a single backslash.
  EXPECT_NE(body.find("\nArgv: \"a \\\"b\\\"\" \"c\\\\d\" \"e\\tf\"\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nWorkspace: ws\\nname\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nMode: trusted\n"), std::string::npos);
  // The run's cwd was left unset, so the field after the label is blank.
  EXPECT_NE(body.find("\nWorking directory: \n"), std::string::npos);
  run.argv.clear();
  EXPECT_NE(command_run_dialog_body("ws", run).find("\nArgv: (none)\n"), std::string::npos);
}

class CommittedStopTest : public ReceiptStoreFixture {};

TEST_F(CommittedStopTest, OnlyACommittedRequestedStopOfThisStartCounts) {
  ReceiptStore& store = reopen();
  const std::string start_digest(64, 'd');
  // Takes one stop operation through admit, approve and, if asked, commit. A failed ASSERT inside
  // leaves only this lambda, and the test body goes on.
  auto stop = [&](const std::string& id, const std::string& workspace, const std::string& run_id, bool requested,
                  bool commit) {
    NativeOperationRequest r;
    r.operation_id = id;
    r.workspace_id = workspace;
    r.workspace_root_identity = std::string(64, 'e');
    r.permission_mode = "ask";
    r.action_sha256 = std::string(64, 'a');
    r.run_id = run_id;
    r.facts["operationClass"] = "stop_command";
    r.operation_class = OperationClass::kStopCommand;
    const NativeOperationToken token = admitted(admit_operation_receipt(store, r));
    ASSERT_TRUE(approve_operation_receipt(store, token).ok());
    if (!commit) return;
    auto summary = commit_operation_receipt(store, token, StopReceiptResult{run_id, requested, start_digest});
    ASSERT_TRUE(summary.ok()) << summary.error().code << ": " << summary.error().message;
  };
  // Each of these three differs from a matching stop in one respect, so the false result below
  // shows that none of those conditions is skipped.
  stop("stop-operation-0001", "ws-1", "run-1", true, false);  // approved, not committed
  stop("stop-operation-0002", "ws-2", "run-1", true, true);   // another workspace
  stop("stop-operation-0003", "ws-1", "run-1", false, true);  // nothing was requested
  EXPECT_FALSE(committed_stop_exists(store, "ws-1", "run-1", start_digest));
  stop("stop-operation-0004", "ws-1", "run-1", true, true);
  EXPECT_TRUE(committed_stop_exists(store, "ws-1", "run-1", start_digest));
  // With a matching receipt now stored, changing only the runId or only the start digest must
  // still find nothing.
  EXPECT_FALSE(committed_stop_exists(store, "ws-1", "run-2", start_digest));
  EXPECT_FALSE(committed_stop_exists(store, "ws-1", "run-1", std::string(64, 'f')));
}

}  // namespace
}  // namespace zarim
