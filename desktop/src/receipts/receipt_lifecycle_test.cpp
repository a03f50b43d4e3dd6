/*
 * Drives receipts through admission, approval, commit, failure, ambiguity and release, and checks
 * both the value each call returns and the receipt left in the store. Most tests open a store
 * through the fixture, admit a request to get a token, and pass that token to the later
 * transitions. State is read straight from the store's in-memory map, and reopening the store
 * shows what reached the disk. Sequence numbers serve as a count of written changes, so an
 * unchanged number means that nothing was recorded. The last test runs receipt transitions on
 * several threads while another thread writes the audit file.
 */
#include "desktop/src/receipts/receipt_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/src/receipts/testing/store_fixture.h"

namespace zarim {
namespace {

using ReceiptLifecycleTest = ReceiptStoreFixture;

// Uses at(), which throws for an unknown id; operator[] would quietly add an empty receipt and
// alter the store under test. It takes no lock, so it suits single-threaded tests.
const StoredReceipt& stored(ReceiptStore& store, const std::string& id) { return store.receipts.receipts.at(id); }

// Follows one request through its whole successful life. While the receipt is open, whether
// prepared or approved, the same request is refused rather than given a second token; once it is
// committed, the same request gets the stored result back.
TEST_F(ReceiptLifecycleTest, AdmitApproveCommitThenReplay) {
  ReceiptStore& store = reopen();
  const auto request = write_request("op-lifecycle-000001");
  NativeOperationToken token = admitted(admit_operation_receipt(store, request));
  EXPECT_EQ(stored(store, token.operation_id).state, ReceiptState::kPrepared);
  EXPECT_EQ(refused_code(admit_operation_receipt(store, request)), "operation_in_progress");
  ASSERT_TRUE(approve_operation_receipt(store, token).ok());
  EXPECT_EQ(refused_code(admit_operation_receipt(store, request)), "operation_in_progress");

  auto summary = commit_operation_receipt(store, token, write_result());
  ASSERT_TRUE(summary.ok()) << summary.error().code;
  // Each recorded transition takes the next number of the store's counter: admission 1, approval
  // 2, commit 3. The refused repeats in between took none.
  EXPECT_EQ(summary->sequence, 3u);
  EXPECT_EQ(summary->device_key_id, store.device_key_id());
  // The signed message is rebuilt from the summary's own digests and sequence, so a summary that
  // reported a different value from the one signed would fail here.
  EXPECT_TRUE(verify_device_signature(
      store.device_key().public_key(),
      receipt_attestation_message(summary->request_digest, summary->result_digest, summary->sequence),
      summary->receipt_signature));

  auto replay = admit_operation_receipt(store, request);
  ASSERT_TRUE(std::holds_alternative<AdmissionReplay>(replay));
  // A replay hands back the first commit's summary, with the same sequence and signature; it is
  // not signed or numbered again.
  EXPECT_EQ(std::get<AdmissionReplay>(replay).summary, *summary);
  EXPECT_EQ(std::get<AdmissionReplay>(replay).safe_result, SafeReceiptResult(write_result()));

  // Survives a restart, with its signature verified by the load.
  ReceiptStore& again = reopen();
  // Uses the reference from the second reopen(), since the earlier one belongs to the store that
  // was replaced. The summary was returned by value and can still be compared.
  auto after = admit_operation_receipt(again, request);
  ASSERT_TRUE(std::holds_alternative<AdmissionReplay>(after));
  EXPECT_EQ(std::get<AdmissionReplay>(after).summary, *summary);
}

// An operation id is bound to the request it was first admitted with. The first receipt is still
// prepared here, and a changed request gets "operation_id_reused" instead of
// "operation_in_progress", so the comparison of requests comes before the answer for the state.
TEST_F(ReceiptLifecycleTest, ChangedRequestUnderAUsedIdIsRefused) {
  ReceiptStore& store = reopen();
  const auto request = write_request("op-reused-00000001");
  admitted(admit_operation_receipt(store, request));
  auto other_mode = write_request("op-reused-00000001", "trusted");
  EXPECT_EQ(refused_code(admit_operation_receipt(store, other_mode)), "operation_id_reused");
  auto other_ws = request;
  other_ws.workspace_id = "ws-2";
  EXPECT_EQ(refused_code(admit_operation_receipt(store, other_ws)), "operation_id_reused");
  auto other_fact = request;
  // Sixty-four hex digits keep the fact well formed, so the refusal comes from the changed request
  // and not from validation.
  other_fact.facts["contentSha256"] = std::string(64, '1');
  EXPECT_EQ(refused_code(admit_operation_receipt(store, other_fact)), "operation_id_reused");
}

TEST_F(ReceiptLifecycleTest, RequestValidation) {
  ReceiptStore& store = reopen();
  // Starts from a fresh valid request for each case and applies one edit. An edit that is wrongly
  // accepted yields "admitted", which appears as a plain string mismatch instead of a bad variant
  // access.
  auto refused_with = [&](auto edit) {
    auto r = write_request("op-valid-000000001");
    edit(r);
    auto outcome = admit_operation_receipt(store, r);
    if (!std::holds_alternative<AdmissionRefused>(outcome)) return std::string("admitted");
    const ApiError& e = std::get<AdmissionRefused>(outcome).error;
    // The cases share one error code, so the details, or the message where there are none, are
    // appended to show which check refused the request.
    return e.code + " " + (e.details ? e.details->dump() : e.message);
  };
  EXPECT_EQ(refused_with([](auto& r) { r.operation_id = "short"; }),
            R"(receipt_request_invalid {"field":"operationId"})");
  EXPECT_EQ(refused_with([](auto& r) { r.workspace_root_identity = "x"; }),
            R"(receipt_request_invalid {"field":"workspaceRootIdentity"})");
  EXPECT_EQ(refused_with([](auto& r) { r.run_id = "a b"; }), R"(receipt_request_invalid {"field":"runId"})");
  EXPECT_EQ(refused_with([](auto& r) { r.facts["bad name"] = "x"; }),
            R"(receipt_request_invalid {"field":"receiptFactName"})");
  EXPECT_EQ(refused_with([](auto& r) { r.facts["tab"] = "a\tb"; }),
            "receipt_request_invalid A native receipt fact is not a bounded safe value.");
  EXPECT_EQ(refused_with([](auto& r) { r.facts["long"] = std::string(257, 'x'); }),
            "receipt_request_invalid A native receipt fact is not a bounded safe value.");
  // The 32 added names already equal kMaxReceiptFacts, so the facts that came with the request
  // count towards the total as well and push it over.
  EXPECT_EQ(refused_with([](auto& r) {
              for (int i = 0; i < 32; ++i) r.facts["f" + std::to_string(i)] = "v";
            }),
            "receipt_request_invalid The native receipt envelope contains too many safe facts.");
  // The counter is still at its starting value: a request refused by validation uses up no
  // sequence number.
  EXPECT_EQ(store.receipts.sequence, 0u);  // nothing was written
}

// Checks both admission limits at their edges, 32 pending and 256 ambiguous receipts, and that an
// id already in the store gets its own answer even when new ids are turned away.
TEST_F(ReceiptLifecycleTest, PendingAndAmbiguousLimits) {
  ReceiptStore& store = reopen();
  // Thirty-one admissions here and one more below make exactly 32 prepared receipts. The
  // thirty-second is accepted, and the next new id is the first to be refused.
  for (int i = 0; i < 31; ++i) admitted(admit_operation_receipt(store, write_request("op-pending-" + std::to_string(100000 + i))));
  const auto thirty_second = write_request("op-pending-limit-32");
  NativeOperationToken last = admitted(admit_operation_receipt(store, thirty_second));
  auto over = admit_operation_receipt(store, write_request("op-pending-limit-33"));
  ASSERT_EQ(refused_code(over), "receipt_pending_limit");
  EXPECT_EQ(std::get<AdmissionRefused>(over).error.details, (Json{{"pending", 32}, {"maxPending", 32}}));
  // Existing ids are still answered at the limit.
  EXPECT_EQ(refused_code(admit_operation_receipt(store, thirty_second)), "operation_in_progress");

  // 32 ambiguous after they are finalised as unknown; then fill to 255.
  for (auto& [id, r] : store.receipts.receipts) r.state = ReceiptState::kAmbiguous;
  // Copies a receipt under new ids until the map holds 255: the 32 already there plus 223 copies.
  // The id inside each copy is changed along with its key so that the two agree. This edits memory
  // directly, without going through any transition.
  for (int i = 0; store.receipts.receipts.size() < 255; ++i) {
    StoredReceipt r = store.receipts.receipts.begin()->second;
    r.operation_id = "op-ambiguous-" + std::to_string(100000 + i);
    store.receipts.receipts[r.operation_id] = r;
  }
  // With 255 ambiguous receipts admission still works, and the 32 earlier ones no longer count as
  // pending. Marking this one, straight from prepared, brings the total to 256 and closes
  // admission to new ids.
  NativeOperationToken t = admitted(admit_operation_receipt(store, write_request("op-ambiguous-limit-a")));
  ASSERT_TRUE(mark_operation_receipt_ambiguous(store, t, "execution_outcome_unknown").ok());
  auto refused = admit_operation_receipt(store, write_request("op-ambiguous-limit-b"));
  ASSERT_EQ(refused_code(refused), "receipt_recovery_required");
  EXPECT_EQ(std::get<AdmissionRefused>(refused).error.details, (Json{{"ambiguous", 256}, {"maxAmbiguous", 256}}));
  // A known ambiguous id gets the answer for that operation, with its digest, and not the general
  // "receipt_recovery_required". The reason is null because the loop above set the state without
  // an error code.
  auto recovery = admit_operation_receipt(store, thirty_second);
  ASSERT_EQ(refused_code(recovery), "operation_recovery_required");
  EXPECT_EQ(std::get<AdmissionRefused>(recovery).error.details,
            (Json{{"operationId", "op-pending-limit-32"},
                  {"receiptVersion", 1},
                  {"requestDigest", last.request_digest},
                  {"reasonCode", nullptr}}));
}

// Checks that a transition is accepted only from its proper state and for a token whose id and
// digest match the stored receipt. The conflict details name the state the receipt is in, not the
// one that was asked for.
TEST_F(ReceiptLifecycleTest, StateConflictsAndTokens) {
  ReceiptStore& store = reopen();
  NativeOperationToken token = admitted(admit_operation_receipt(store, write_request("op-conflict-0000001")));
  auto early = commit_operation_receipt(store, token, write_result());
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().details, (Json{{"state", "prepared"}}));
  ASSERT_TRUE(approve_operation_receipt(store, token).ok());
  // Approval is not idempotent: a second call with the same valid token is a conflict, so a caller
  // must not repeat it as a precaution.
  auto twice = approve_operation_receipt(store, token);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().code, "operation_receipt_state_conflict");
  EXPECT_EQ(twice.error().details, (Json{{"state", "approved"}}));

  // The receipt is already approved, yet a wrong digest gives a mismatch and not a state conflict,
  // so the token is checked before the state. With an unknown id as well, the lookup fails first
  // and "not found" is returned.
  NativeOperationToken forged = token;
  forged.request_digest = std::string(64, '0');
  EXPECT_EQ(approve_operation_receipt(store, forged).error().code, "operation_receipt_mismatch");
  forged.operation_id = "op-missing-00000001";
  EXPECT_EQ(approve_operation_receipt(store, forged).error().code, "operation_receipt_not_found");

  // A result of another class leaves the receipt approved.
  FileReceiptResult move = write_result();
  // Still a file result, but its action no longer equals the wire name of the receipt's class,
  // which is what check_safe_result_class compares. The refusal leaves the receipt open, so the
  // caller can still settle it.
  move.action = "move_path";
  EXPECT_EQ(commit_operation_receipt(store, token, move).error().code, "operation_receipt_class_mismatch");
  EXPECT_EQ(stored(store, token.operation_id).state, ReceiptState::kApproved);
}

// The same error code can end a receipt in different states depending on whether execution had
// begun. Each case approves a fresh receipt, fails it and then reads back the state and reason.
TEST_F(ReceiptLifecycleTest, FailureMappingByTiming) {
  ReceiptStore& store = reopen();
  struct Case {
    const char* code;
    bool before;
    ReceiptState state;
    const char* reason;
  };
  // Before execution an io_error proves that nothing ran, so the receipt is failed. After
  // execution began the same code leaves the outcome open, so it is ambiguous. Codes such as
  // expected_file_missing and destination_exists say that the operation stopped at a precondition,
  // so they stay failed even then.
  const Case cases[] = {
      {"native_approval_denied", true, ReceiptState::kFailed, "user_rejected"},
      {"io_error", true, ReceiptState::kFailed, "pre_execution_failed"},
      {"native_approval_denied", false, ReceiptState::kAmbiguous, "execution_outcome_unknown"},
      {"io_error", false, ReceiptState::kAmbiguous, "execution_outcome_unknown"},
      {"worker_join_failed", false, ReceiptState::kAmbiguous, "execution_outcome_unknown"},
      {"expected_file_missing", false, ReceiptState::kFailed, "precondition_failed"},
      {"destination_exists", false, ReceiptState::kFailed, "destination_exists"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto request = write_request("op-failure-" + std::to_string(100000 + n++));
    NativeOperationToken token = admitted(admit_operation_receipt(store, request));
    ASSERT_TRUE(approve_operation_receipt(store, token).ok());
    const ApiError error = new_api_error(c.code, "it failed");
    // The caller gets the operation's own error back unchanged; the mapped reason goes into the
    // receipt.
    EXPECT_EQ(fail_operation_receipt(store, token, error, c.before), error);
    const StoredReceipt& r = stored(store, token.operation_id);
    EXPECT_EQ(r.state, c.state) << c.code;
    EXPECT_EQ(r.error_code, c.reason) << c.code;
    // A failed receipt answers a repeat with its mapped reason, not the original code: an io_error
    // before execution comes back as pre_execution_failed.
    if (c.state == ReceiptState::kFailed) {
      auto again = admit_operation_receipt(store, request);
      ASSERT_TRUE(std::holds_alternative<AdmissionPreviouslyFailed>(again));
      const ApiError refusal = previously_failed_error(std::get<AdmissionPreviouslyFailed>(again));
      EXPECT_EQ(refusal.code, c.reason);
      EXPECT_EQ(refusal.message,
                "The exact native operation previously reached a durable failed state and was not repeated.");
    }
  }

  // A change already made is never "not executed".
  NativeOperationToken made = admitted(admit_operation_receipt(store, write_request("op-partial-00000001")));
  ASSERT_TRUE(approve_operation_receipt(store, made).ok());
  fail_operation_receipt_after_change(store, made, new_api_error("workspace_not_open", "closed"));
  EXPECT_EQ(stored(store, made.operation_id).state, ReceiptState::kAmbiguous);

  // An approval refusal settles the receipt as failed before execution.
  NativeOperationToken denied = admitted(admit_operation_receipt(store, write_request("op-denied-000000001")));
  // The receipt goes from prepared to failed without being approved, and the approval's own error
  // is returned so that the command can pass it on.
  Status settled = settle_operation_approval(store, denied, Status(new_api_error("native_approval_denied", "no")));
  EXPECT_EQ(settled.error().code, "native_approval_denied");
  EXPECT_EQ(stored(store, denied.operation_id).error_code, "user_rejected");
}

TEST_F(ReceiptLifecycleTest, FailedCommitBecomesAmbiguousAndNeverRetries) {
  ReceiptStore& store = reopen();
  const auto request = write_request("op-uncommitted-0001");
  NativeOperationToken token = admitted(admit_operation_receipt(store, request));
  ASSERT_TRUE(approve_operation_receipt(store, token).ok());

  // Both the commit and the ambiguity marking fail to write.
  fs_->fail_range(FsCall::kRename, fs_->count(FsCall::kRename) + 1, 2, EIO);
  // One of the two failing renames is spent on this commit and the other on the marking below.
  auto commit = commit_operation_receipt(store, token, write_result());
  ASSERT_FALSE(commit.ok());
  // The receipt in memory is still approved after the failed write, so memory does not claim a
  // commit that the disk lacks.
  EXPECT_EQ(stored(store, token.operation_id).state, ReceiptState::kApproved);
  // The two codes have different sources: receiptCode is the commit's error, and ambiguityCode is
  // the error of the attempt to mark the receipt. The details also tell the caller that the side
  // effect took place and must not be retried automatically.
  ApiError uncommitted = mark_operation_result_uncommitted(store, token, commit.error());
  EXPECT_EQ(uncommitted.code, "operation_result_uncommitted");
  EXPECT_EQ(uncommitted.details,
            (Json{{"operationId", token.operation_id},
                  {"requestDigest", token.request_digest},
                  {"receiptCode", "io_error"},
                  {"ambiguityCode", "io_error"},
                  {"sideEffectCompleted", true},
                  {"automaticRetryAllowed", false}}));
  EXPECT_EQ(stored(store, token.operation_id).state, ReceiptState::kApproved);

  // The next load turns it ambiguous; the same request is refused.
  ReceiptStore& again = reopen();
  // The disk still held an approved receipt, which cannot show whether the operation ran, so
  // loading it settles it as ambiguous with a reason of its own.
  EXPECT_EQ(stored(again, token.operation_id).error_code, "restart_dispatch_ambiguity");
  EXPECT_EQ(refused_code(admit_operation_receipt(again, request)), "operation_recovery_required");

  // With a working disk the marking succeeds.
  NativeOperationToken second = admitted(admit_operation_receipt(again, write_request("op-uncommitted-0002")));
  ASSERT_TRUE(approve_operation_receipt(again, second).ok());
  ApiError marked = mark_operation_result_uncommitted(again, second, new_api_error("io_error", "x"));
  // A null ambiguityCode means that the marking itself was recorded; the error code is still
  // "operation_result_uncommitted".
  EXPECT_EQ(marked.details->at("ambiguityCode"), nullptr);
  EXPECT_EQ(stored(again, second.operation_id).error_code, "result_commit_failed");
}

// Covers the link between a process receipt and its run id: who may reuse the id, and when the
// active reference is set and cleared.
TEST_F(ReceiptLifecycleTest, RunIdsAndActiveReferences) {
  ReceiptStore& store = reopen();
  auto start = write_request("op-start-000000001");
  start.operation_class = OperationClass::kStartShellCommand;
  start.run_id = "run-1";
  NativeOperationToken token = admitted(admit_operation_receipt(store, start));
  EXPECT_TRUE(stored(store, token.operation_id).active_reference);

  // A run id is unique across workspaces for classes that start a process, so this one is refused
  // though its workspace differs. The stop request below may name the same run, because it refers
  // to the existing process.
  auto elsewhere = write_request("op-start-000000002");
  elsewhere.operation_class = OperationClass::kRunCommand;
  elsewhere.workspace_id = "ws-9";
  elsewhere.run_id = "run-1";
  EXPECT_EQ(refused_code(admit_operation_receipt(store, elsewhere)), "receipt_run_id_reused");
  auto stop = write_request("op-stop-0000000001");
  stop.operation_class = OperationClass::kStopCommand;
  stop.run_id = "run-1";
  admitted(admit_operation_receipt(store, stop));

  // The counter stands at 2 here, from the start and stop admissions; the refused one took no
  // number. The first release makes it 3.
  const std::uint64_t before = store.receipts.sequence;
  ASSERT_TRUE(release_receipt_active_reference(store, "ws-1", "run-1").ok());
  EXPECT_FALSE(stored(store, token.operation_id).active_reference);
  EXPECT_EQ(stored(store, token.operation_id).sequence, 1u);  // a release keeps the receipt's sequence
  EXPECT_EQ(store.receipts.sequence, before + 1);
  // Releasing again, or releasing an unknown run, succeeds without writing, so the call can be
  // repeated when a process ends.
  ASSERT_TRUE(release_receipt_active_reference(store, "ws-1", "run-1").ok());
  ASSERT_TRUE(release_receipt_active_reference(store, "ws-1", "run-none").ok());
  EXPECT_EQ(store.receipts.sequence, before + 1);
}

TEST_F(ReceiptLifecycleTest, SequenceSaturates) {
  ReceiptStore& store = reopen();
  // One below the maximum: admission reaches UINT64_MAX, and approval stays there instead of
  // wrapping to 0. Transitions still succeed at the ceiling.
  store.receipts.sequence = UINT64_MAX - 1;
  NativeOperationToken token = admitted(admit_operation_receipt(store, write_request("op-saturate-000001")));
  EXPECT_EQ(store.receipts.sequence, UINT64_MAX);
  ASSERT_TRUE(approve_operation_receipt(store, token).ok());
  EXPECT_EQ(store.receipts.sequence, UINT64_MAX);
}

}  // namespace
}  // namespace zarim

namespace zarim {
namespace {

// Receipt transitions on several threads while the audit file is written on
// another: each under its own lock, the two files independently. (Run under
// ThreadSanitizer too; see the report of this module.)
TEST_F(ReceiptStoreFixture, ConcurrentReceiptAndAuditWrites) {
  // The real file calls: the fault-injecting seam counts without a lock.
  ReceiptStoreDependencies real = deps();
  real.fs = nullptr;
  auto opened = open_receipt_store(app_dir_, real);
  ASSERT_TRUE(opened.ok());
  store_ = *opened;
  // Overwrites the result to drop its shared pointer, so that it does not keep the old store alive
  // when reopen() replaces store_.
  opened = Result<std::shared_ptr<ReceiptStore>>(new_api_error("moved", "moved"));
  ReceiptStore& store = *store_;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 4;
  std::atomic<int> committed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because t changes as the loop goes on; the store and
    // the counter outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and step number make each id distinct, for example op-concurrent-2-1003, so no
        // admission meets another's receipt. At most four are pending at once, well under the
        // limit.
        auto request = write_request("op-concurrent-" + std::to_string(t) + "-" + std::to_string(1000 + i));
        auto outcome = admit_operation_receipt(store, request);
        if (!std::holds_alternative<AdmissionAdmitted>(outcome)) continue;
        const auto token = std::get<AdmissionAdmitted>(outcome).token;
        if (approve_operation_receipt(store, token).ok() &&
            commit_operation_receipt(store, token, write_result()).ok())
          ++committed;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 1; i <= 8; ++i) {
      // The lock is held over the whole copy, write and replace. The new snapshot becomes
      // store.audit only after its file was written, so a failed write leaves the old one in
      // memory.
      std::lock_guard lock(store.audit_mutex);
      AuditSnapshot next = store.audit;
      next.sequence = i;
      AuditEvent event = new_audit_event("list_audit_events", std::nullopt, std::nullopt, "success", 1, Json::object());
      auto stored = stored_audit_event(store.hmac_key(), event, next.sequence);
      ASSERT_TRUE(stored.ok());
      next.events.push_back(*stored);
      auto text = authenticated_audit_snapshot_bytes(store.hmac_key(), next);
      ASSERT_TRUE(text.ok());
      ASSERT_TRUE(store.files().write_audit_file(*text, next.sequence).ok());
      store.audit = std::move(next);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(committed.load(), kThreads * kPerThread);
  ReceiptStore& again = reopen();
  EXPECT_EQ(again.receipts.receipts.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Sixteen receipts with three transitions each give 48. A lost update between threads would
  // leave the reloaded counter or the number of receipts lower.
  EXPECT_EQ(again.receipts.sequence, static_cast<std::uint64_t>(3 * kThreads * kPerThread));
  EXPECT_EQ(again.audit.events.size(), 8u);
}

}  // namespace
}  // namespace zarim
