/*
 * Drives handle_host_command against a scripted page and checks the reply, the session and the
 * page's log after each command. SetUp builds the host, start() opens a session with sequence 1,
 * and next() numbers the commands after it from seq_. Two counters run side by side: the session's
 * command sequence moves when an operation is receipted, while the host's response sequence moves
 * for refusals and replays as well. Two tests call the receipt helpers and the table of completed
 * operations directly, without sending a command.
 */
#include "native/zarim-browser-runner/host/host_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "native/browser_link/contract_validation.h"

#include "native/zarim-browser-runner/host/page_work.h"
#include "native/zarim-browser-runner/host/testing/scripted_page.h"

namespace zarim::browser_runner {
namespace {

using namespace browser_link;
using testing::ScriptedPage;

constexpr char kSession[] = "browser-session-0123456789";
constexpr std::uint64_t kGeneration = 5;

class HostCommands : public ::testing::Test {
 protected:
  // The origin check reads origin_owned_ when it is called, so a test can change the answer after
  // the host is built. Calling SetUp again swaps in a fresh host but leaves script_, log_, ops_
  // and seq_ as they were. The 42 is the origin's process group; 0 would be refused.
  void SetUp() override {
    auto made = init_host_state(std::make_unique<ScriptedPage>(&script_, &log_), 42,
                                [this](std::uint16_t, pid_t) { return origin_owned_; });
    host_ = std::move(std::get<RunnerHostState>(made));
  }

  // The number is padded to ten characters with its sign included: 7 gives "operation-0000000007"
  // and -1 gives "operation--000000001". Negative numbers therefore never collide with the ids
  // drawn from ops_.
  static std::string op_id(int n) {
    char id[32];
    std::snprintf(id, sizeof id, "operation-%010d", n);
    return id;
  }

  // A new operation id each call unless one is given.
  BrowserCommandEnvelope envelope(std::uint64_t sequence, BrowserCommand command, int op = 0) {
    BrowserCommandEnvelope e;
    // Zero asks for a fresh id, so op_id(0) cannot be requested here; the first fresh one is
    // op_id(1).
    e.operation_id = op_id(op ? op : ++ops_);
    e.session_id = kSession;
    e.workspace_generation = kGeneration;
    e.sequence = sequence;
    e.command = std::move(command);
    return e;
  }

  // With `relay` set, the start carries a relay authority, which the host refuses with
  // BROWSER_INVALID_TRANSITION.
  static StartCommand start_command(bool relay = false) {
    StartCommand s;
    s.origin = LoopbackOrigin{"http://127.0.0.1:5173", 5173};
    if (relay) {
      Bytes32 credential{};
      credential[0] = 1;
      s.relay = BrowserRelayAuthority(9000, credential);
    }
    s.managed_run_id = "managed-run-1";
    s.viewport_width = 1280;
    s.viewport_height = 800;
    return s;
  }

  HostReply send(const BrowserCommandEnvelope& e) { return handle_host_command(host_, e); }

  // A ready session; the next command sequence is 2.
  void start() {
    // ASSERT_EQ returns from the enclosing function without a value, so this helper has to be
    // void.
    const auto reply = send(envelope(1, start_command()));
    ASSERT_EQ(reply.response.state, BrowserResponseState::kCompleted);
    seq_ = 2;
  }

  // seq_ moves whatever the reply says. After a refusal that consumed nothing, it is one ahead of
  // the session, and the test has to allow for that.
  HostReply next(BrowserCommand command) { return send(envelope(seq_++, std::move(command))); }

  // A snapshot; its id.
  std::string snapshot() {
    const auto reply = next(SnapshotCommand{});
    // EXPECT_EQ does not leave the function, so the next line still has to guard the dereference
    // of an absent result.
    EXPECT_EQ(reply.response.state, BrowserResponseState::kCompleted);
    if (!reply.response.result) return {};
    return std::get<SnapshotResult>(*reply.response.result).snapshot.snapshot_id;
  }

  // Checks the whole shape of a failed envelope, not only its code: no result, a digest left at
  // zero and no image to send. A missing code compares as the empty text and fails the check
  // instead of being dereferenced.
  static void expect_failed(const HostReply& reply, std::string_view name) {
    EXPECT_EQ(reply.response.state, BrowserResponseState::kFailed);
    EXPECT_EQ(reply.response.error_code.value_or(""), name);
    EXPECT_FALSE(reply.response.result);
    EXPECT_EQ(reply.response.result_sha256, Bytes32{});
    EXPECT_FALSE(reply.screenshot);
  }

  // Declared before host_ and so destroyed after it: the page that host_ owns works through
  // pointers to both. Tests change script_ after the page is built and the page sees it.
  testing::ScriptedPageScript script_;
  testing::ScriptedPageLog log_;
  bool origin_owned_ = true;
  RunnerHostState host_;
  int ops_ = 0;
  std::uint64_t seq_ = 2;
};

// Both ids are offered by the scripted page's snapshots. A fill is refused on the first node and
// accepted on the second.
const std::string kClickable = "node-aaaaaaaaaaaaaaaa";
const std::string kFillable = "node-bbbbbbbbbbbbbbbb";

// A session is opened by a valid start with sequence 1, and each case misses that in one way:
// status and stop need a session, a start with sequence 2 is not the first command, and "short"
// fails the session id check.
TEST_F(HostCommands, CommandsBeforeAStartCreateNoSession) {
  struct Case {
    BrowserCommandEnvelope envelope;
    const char* error;
  };
  auto invalid = envelope(1, start_command());
  invalid.session_id = "short";
  const Case cases[] = {
      {envelope(1, StatusCommand{}), "BROWSER_INVALID_TRANSITION"},
      {envelope(1, StopCommand{}), "BROWSER_INVALID_TRANSITION"},
      {envelope(2, start_command()), "BROWSER_REPLAY_REJECTED"},
      {invalid, "BROWSER_REQUEST_INVALID"},
  };
  // Refusals take response numbers too: the host starts at 2, so the four replies carry 2, 3, 4
  // and 5.
  std::uint64_t response_sequence = 2;
  for (const auto& c : cases) {
    const auto reply = send(c.envelope);
    expect_failed(reply, c.error);
    EXPECT_EQ(reply.response.sequence, response_sequence++);
    EXPECT_EQ(reply.response.session_id, c.envelope.session_id) << "echoed as received";
    EXPECT_FALSE(host_.session);
  }
  EXPECT_EQ(log_.starts, 0);
}

TEST_F(HostCommands, StartThenStop) {
  const auto started = send(envelope(1, start_command()));
  ASSERT_EQ(started.response.state, BrowserResponseState::kCompleted);
  EXPECT_EQ(started.response.sequence, 2u);
  const auto& status = std::get<StartedResult>(*started.response.result).status;
  EXPECT_EQ(status.phase, SessionPhase::kReady);
  EXPECT_EQ(status.navigation_generation, 1u);
  // The digest is computed again from the result itself, so a reply whose digest covers something
  // else would fail here.
  EXPECT_EQ(std::get<Bytes32>(safe_result_digest(*started.response.result)), started.response.result_sha256);
  ASSERT_TRUE(host_.origins);
  EXPECT_EQ(host_.origins->http, "http://127.0.0.1:5173");
  EXPECT_EQ(host_.origins->websocket, "ws://127.0.0.1:5173");
  EXPECT_EQ(host_.viewport_width, 1280);

  const auto stop = envelope(2, StopCommand{});
  const auto stopped = send(stop);
  EXPECT_EQ(stopped.response.state, BrowserResponseState::kStopped);
  EXPECT_EQ(stopped.response.sequence, 3u);
  const auto& final_status = std::get<StoppedResult>(*stopped.response.result).status;
  EXPECT_EQ(final_status.phase, SessionPhase::kStopped);
  EXPECT_TRUE(reply_ends_session(stop, stopped));
  // The teardown clears the page-bound members, such as the origins and the viewport, but the
  // session stays in place with the stopped phase.
  EXPECT_EQ(log_.teardowns, 1);
  EXPECT_FALSE(host_.origins);
  EXPECT_EQ(host_.viewport_width, 0);
  EXPECT_EQ(host_.session->phase, SessionPhase::kStopped);
}

// A start that fails its checks still leaves a session behind, in the failed phase. There, status
// and stop are answered, while a snapshot is refused without a receipt.
TEST_F(HostCommands, AFailedStartLeavesAFailedSession) {
  struct Case {
    const char* name;
    bool relay;
    bool origin_owned;
    const char* error;
  };
  for (const Case& c : {Case{"relay", true, true, "BROWSER_INVALID_TRANSITION"},
                        Case{"origin not held", false, false, "BROWSER_AUTHENTICATION_FAILED"}}) {
    SCOPED_TRACE(c.name);
    // Builds a new host, so that the second case does not meet the session left by the first.
    SetUp();
    origin_owned_ = c.origin_owned;
    expect_failed(send(envelope(1, start_command(c.relay))), c.error);
    ASSERT_TRUE(host_.session);
    EXPECT_EQ(host_.session->phase, SessionPhase::kFailed);
    // start() is not used here, so the counter is set by hand: the failed start took sequence 1.
    seq_ = 2;
    const auto status = next(StatusCommand{});
    ASSERT_EQ(status.response.state, BrowserResponseState::kCompleted);
    EXPECT_EQ(std::get<StatusResult>(*status.response.result).status.phase, SessionPhase::kFailed);
    expect_failed(next(SnapshotCommand{}), "BROWSER_PROTOCOL_MISMATCH");
    --seq_;  // not receipted outside the ready phase: its sequence was not consumed
    EXPECT_EQ(host_.session->next_sequence, seq_);
    // The status took sequence 2 and the refused snapshot went out as 3, so the stop is sent with
    // 3 again.
    const auto stop = envelope(seq_, StopCommand{});
    const auto stopped = send(stop);
    EXPECT_EQ(stopped.response.state, BrowserResponseState::kStopped);
    EXPECT_TRUE(reply_ends_session(stop, stopped));
  }
}

// A start in a ready session is refused, but the refusal is receipted and stored like an answer.
// It also drops the active snapshot, which is why one is taken first.
TEST_F(HostCommands, ASecondStartIsASoftFailureThatConsumesItsSequence) {
  start();
  snapshot();
  ASSERT_TRUE(host_.session->active_snapshot);
  const auto again = envelope(seq_++, start_command());
  const auto reply = send(again);
  expect_failed(reply, "BROWSER_INVALID_TRANSITION");
  EXPECT_FALSE(host_.session->active_snapshot);
  EXPECT_EQ(host_.session->next_sequence, seq_);
  // Receipted: sent again it is replayed, not refused.
  const auto replay = send(again);
  expect_failed(replay, "BROWSER_INVALID_TRANSITION");
  // The stored failure is sent again under a new response number; just the number differs.
  EXPECT_EQ(replay.response.sequence, reply.response.sequence + 1);
  EXPECT_EQ(next(StatusCommand{}).response.state, BrowserResponseState::kCompleted);
}

// The session expects 2. Command 3 is refused without moving next_sequence, so 2 is still accepted
// afterwards.
TEST_F(HostCommands, ASequenceAheadIsRefusedAndConsumesNothing) {
  start();
  expect_failed(send(envelope(3, StatusCommand{})), "BROWSER_REPLAY_REJECTED");
  EXPECT_EQ(host_.session->next_sequence, 2u);
  EXPECT_EQ(send(envelope(2, StatusCommand{})).response.state, BrowserResponseState::kCompleted);
}

// An envelope sent twice unchanged is answered from the stored operation, image included, without
// asking the page again. The start is answered with response 2, the screenshot with 3 and its
// transfer takes 4, so the replay carries 5.
TEST_F(HostCommands, ReplaysAndConflicts) {
  start();
  const auto shot = envelope(seq_++, ScreenshotCommand{});
  const auto first = send(shot);
  ASSERT_EQ(first.response.state, BrowserResponseState::kCompleted);
  ASSERT_TRUE(first.screenshot);
  const auto replay = send(shot);
  EXPECT_EQ(replay.response.state, BrowserResponseState::kCompleted);
  EXPECT_EQ(replay.response.result, first.response.result);
  EXPECT_EQ(replay.response.result_sha256, first.response.result_sha256);
  EXPECT_EQ(replay.response.sequence, first.response.sequence + 2) << "the first answer's transfer took one";
  ASSERT_TRUE(replay.screenshot);
  EXPECT_EQ(replay.screenshot->image, first.screenshot->image);
  EXPECT_EQ(log_.screenshots, 1);
  EXPECT_EQ(host_.session->next_sequence, seq_) << "a replay consumes nothing";

  struct Change {
    const char* name;
    std::function<void(BrowserCommandEnvelope&)> apply;
  };
  // Both changes keep the operation id but alter the envelope, and with it the request digest. A
  // sequence that is ahead would otherwise be BROWSER_REPLAY_REJECTED; the conflict shows that the
  // known id is looked at first.
  const Change changes[] = {
      {"new sequence", [](BrowserCommandEnvelope& e) { e.sequence += 5; }},
      {"other command", [](BrowserCommandEnvelope& e) { e.command = StatusCommand{}; }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto changed = shot;
    c.apply(changed);
    expect_failed(send(changed), "BROWSER_OPERATION_CONFLICT");
  }
  // The operation id is known here as well, yet the session mismatch is reported, so the session
  // is compared before the receipts.
  auto other_session = shot;
  other_session.session_id = "browser-session-9999999999";
  expect_failed(send(other_session), "BROWSER_SESSION_MISMATCH");
}

TEST_F(HostCommands, AScreenshotTakesTwoSequenceNumbers) {
  start();
  const auto shot = next(ScreenshotCommand{});
  ASSERT_TRUE(shot.screenshot);
  // The metadata in the response and the head of the binary frame must be equal, transfer id
  // included.
  const auto& meta = std::get<ScreenshotMetadataResult>(*shot.response.result).metadata;
  EXPECT_EQ(meta, shot.screenshot->metadata);
  EXPECT_TRUE(meta.binary_transfer_id.starts_with("browser-binary-"));
  const auto status = next(StatusCommand{});
  // After the start's response 2, the screenshot has 3, its binary transfer takes 4 and the status
  // gets 5.
  EXPECT_EQ(status.response.sequence, shot.response.sequence + 2);
}

// An action names a snapshot and a node in it, and a completed action uses the snapshot up. The
// page can have changed by then, so each further action needs a new snapshot.
TEST_F(HostCommands, ClicksAndFillsNeedTheCurrentSnapshot) {
  start();
  std::string id = snapshot();
  ASSERT_EQ(host_.host_snapshot_id, id);
  const auto click = next(ClickCommand{id, kClickable});
  ASSERT_EQ(click.response.state, BrowserResponseState::kCompleted);
  const auto& interaction = std::get<InteractionResult>(*click.response.result);
  EXPECT_EQ(interaction.action_sequence, 1u);
  EXPECT_EQ(host_.session->action_sequence, 1u);
  EXPECT_TRUE(host_.action_targets.empty());
  // The first click cleared the snapshot: a second one on it is refused.
  expect_failed(next(ClickCommand{id, kClickable}), "BROWSER_INVALID_TRANSITION");

  // A navigation noticed after the snapshot clears it at the next command.
  id = snapshot();
  host_.navigation_flag->store(true);
  // The command takes the flag on entry, which raises the navigation generation from 1 to 2 and
  // drops the snapshot before the click looks for its target.
  expect_failed(next(ClickCommand{id, kClickable}), "BROWSER_INVALID_TRANSITION");
  EXPECT_EQ(host_.session->navigation_generation, 2u);

  // Each attempt from here on gets its own snapshot, so a refusal can come from the node alone:
  // first one that takes no text, later one the snapshot does not hold.
  id = snapshot();
  expect_failed(next(FillCommand{id, kClickable, "text"}), "BROWSER_INVALID_TRANSITION");
  id = snapshot();
  EXPECT_EQ(next(FillCommand{id, kFillable, "text"}).response.state, BrowserResponseState::kCompleted);
  // The three refused attempts above left no entry: they were stopped before the page was asked to
  // act.
  EXPECT_EQ(log_.actions, (std::vector<std::string>{"click " + kClickable, "fill " + kFillable + "=text"}));
  id = snapshot();
  expect_failed(next(ClickCommand{id, "node-cccccccccccccccc"}), "BROWSER_INVALID_TRANSITION");
}

// The page's error code decides what a resend gets. kRequestInvalid is soft: it is stored, so the
// same envelope gets the same answer and the page is asked once. kHostIoFailed is plain: no answer
// is stored, and the resend is refused as a replay.
TEST_F(HostCommands, WorkFailuresAreSoftOrPlain) {
  start();
  script_.capture_code = BrowserErrorCode::kRequestInvalid;
  const auto soft = envelope(seq_++, SnapshotCommand{});
  expect_failed(send(soft), "BROWSER_REQUEST_INVALID");
  expect_failed(send(soft), "BROWSER_REQUEST_INVALID");  // stored for replay
  EXPECT_EQ(log_.captures, 1);

  script_.screenshot_code = BrowserErrorCode::kHostIoFailed;
  const auto plain = envelope(seq_++, ScreenshotCommand{});
  expect_failed(send(plain), "BROWSER_HOST_IO_FAILED");
  // Its receipt stays unfinished and the sequence advanced.
  expect_failed(send(plain), "BROWSER_REPLAY_REJECTED");
  EXPECT_EQ(host_.session->next_sequence, seq_);
}

// A full receipt store drops its oldest completed receipt and passes over unfinished ones,
// whatever their age. The plain failure below leaves such an unfinished receipt right behind the
// start's.
TEST_F(HostCommands, ReceiptEvictionKeepsUnfinishedOnes) {
  start();
  script_.screenshot_code = BrowserErrorCode::kHostIoFailed;
  const auto unfinished = envelope(seq_++, ScreenshotCommand{});
  expect_failed(send(unfinished), "BROWSER_HOST_IO_FAILED");
  const std::string start_op = host_.session->receipt_order.front();
  // The start and the screenshot used operations 1 and 2, so this names the first status of the
  // loop, operation 3.
  const std::string third = op_id(ops_ + 1);
  // Two receipts exist already, so 254 statuses fill the store to 256.
  while (host_.session->receipts.size() < kMaxReceipts) ASSERT_EQ(next(StatusCommand{}).response.state,
                                                                  BrowserResponseState::kCompleted);
  // Evicts the start, the oldest. The next status passes over unfinished operation 2 and evicts
  // operation 3.
  EXPECT_EQ(next(StatusCommand{}).response.state, BrowserResponseState::kCompleted);
  EXPECT_FALSE(host_.session->receipts.contains(start_op));
  EXPECT_EQ(next(StatusCommand{}).response.state, BrowserResponseState::kCompleted);
  EXPECT_FALSE(host_.session->receipts.contains(third));
  EXPECT_TRUE(host_.session->receipts.contains(unfinished.operation_id));
  EXPECT_EQ(host_.session->receipts.size(), kMaxReceipts);

  // Every receipt unfinished: nothing can go.
  for (auto& [id, receipt] : host_.session->receipts) receipt.result_digest.reset();
  // No completed receipt is left to remove, so the command is refused before it takes a sequence
  // number.
  expect_failed(next(StatusCommand{}), "BROWSER_RECEIPT_STORE_FULL");
  // next() moved seq_ although the session did not move, hence the minus one.
  EXPECT_EQ(host_.session->next_sequence, seq_ - 1) << "nothing consumed";
}

TEST_F(HostCommands, CompletedOperationsTableDropsItsOldest) {
  for (int i = 0; i < static_cast<int>(kMaxCompletedOperations); ++i) {
    ASSERT_EQ(record_completed_operation(host_, op_id(i), CompletedOperation{StatusResult{}, {}}),
              BrowserErrorCode::kOk);
  }
  // A known id is a conflict even when the table is full, and it must evict nothing: otherwise
  // op_id(1) would be gone after the next insertion.
  EXPECT_EQ(record_completed_operation(host_, op_id(5), CompletedOperation{StatusResult{}, {}}),
            BrowserErrorCode::kOperationConflict);
  ASSERT_EQ(record_completed_operation(host_, op_id(-1), CompletedOperation{StatusResult{}, {}}),
            BrowserErrorCode::kOk);
  EXPECT_EQ(host_.completed.entries.size(), kMaxCompletedOperations);
  EXPECT_FALSE(host_.completed.entries.contains(op_id(0)));
  EXPECT_TRUE(host_.completed.entries.contains(op_id(1)));
  // Queue and map that disagree.
  host_.completed.order.clear();
  // The map is still full but the queue names no oldest entry to drop, so the insertion is refused
  // instead of letting the map grow past its limit.
  EXPECT_EQ(record_completed_operation(host_, op_id(-2), CompletedOperation{StatusResult{}, {}}),
            BrowserErrorCode::kReceiptStoreFull);
}

// The stop fails on its generation and the reply echoes the 6 it was sent, not the session's 5.
// The event loop ends all the same, because that depends on the command being a stop; the same
// reply to a status does not end it.
TEST_F(HostCommands, ARefusedStopStillEndsTheSession) {
  start();
  auto stop = envelope(seq_, StopCommand{});
  stop.workspace_generation = kGeneration + 1;
  const auto reply = send(stop);
  expect_failed(reply, "BROWSER_SESSION_MISMATCH");
  EXPECT_EQ(reply.response.workspace_generation, kGeneration + 1);
  EXPECT_TRUE(reply_ends_session(stop, reply));
  EXPECT_FALSE(reply_ends_session(envelope(seq_, StatusCommand{}), reply));
}

// Completing a receipt needs a known id and the kind it was opened with. Repeating the completion
// with the same digest is accepted, while a different digest is a conflict, so a recorded result
// cannot be replaced.
TEST_F(HostCommands, ReceiptHelpers) {
  std::map<std::string, BrowserOperationReceipt> receipts;
  Bytes32 digest{};
  digest[0] = 7;
  EXPECT_EQ(complete_receipt(receipts, "x", BrowserCommandKind::kStatus, digest), BrowserErrorCode::kRequestInvalid);
  receipts["x"] = BrowserOperationReceipt{std::nullopt, BrowserCommandKind::kStatus, {}};
  EXPECT_EQ(complete_receipt(receipts, "x", BrowserCommandKind::kSnapshot, digest),
            BrowserErrorCode::kOperationConflict);
  EXPECT_EQ(complete_receipt(receipts, "x", BrowserCommandKind::kStatus, digest), BrowserErrorCode::kOk);
  EXPECT_EQ(complete_receipt(receipts, "x", BrowserCommandKind::kStatus, digest), BrowserErrorCode::kOk);
  Bytes32 other = digest;
  other[1] = 1;
  EXPECT_EQ(complete_receipt(receipts, "x", BrowserCommandKind::kStatus, other), BrowserErrorCode::kOperationConflict);
  RunnerSession session;
  EXPECT_EQ(finish_operation_receipt(session, "x", Bytes32{}), BrowserErrorCode::kRequestInvalid);
}

}  // namespace
}  // namespace zarim::browser_runner
