// The ambiguous-receipt list, reconciliation (dialog, compare-and-set, what a
// later admission answers) and the device capability.

#include "desktop/src/receipts/receipt_recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/private_name_scope.h"
#include "desktop/src/receipts/testing/store_fixture.h"
#include "platform/dialogs/scripted_dialogs.h"

namespace zarim {
namespace {

// Adds to the store fixture an app handle whose dialogs are scripted: a test queues the answers
// first, then runs the blocking call, and can read back what was shown. dialogs_ and
// app_.platform->dialogs are the same object, so what is queued on one is answered through the
// other.
class ReceiptRecoveryTest : public ReceiptStoreFixture {
 protected:
  void SetUp() override {
    ReceiptStoreFixture::SetUp();
    reopen();
    dialogs_ = std::make_shared<ScriptedDialogProvider>();
    app_.state = make_empty_app_state();
    app_.platform = std::make_shared<PlatformServices>();
    app_.platform->dialogs = dialogs_;
  }

  // An admitted write left ambiguous; returns the admitted request's digest.
  std::string ambiguous(const std::string& id) {
    // Admission comes first because marking needs its token; the token also carries the digest
    // that a reconciliation request must repeat exactly.
    auto token = admitted(admit_operation_receipt(*store_, write_request(id)));
    EXPECT_TRUE(mark_operation_receipt_ambiguous(*store_, token, "execution_outcome_unknown").ok());
    return token.request_digest;
  }

  ReconcileOperationReceiptRequest request(const std::string& id, const std::string& digest) {
    return ReconcileOperationReceiptRequest{id, digest};
  }

  std::shared_ptr<ScriptedDialogProvider> dialogs_;
  AppHandle app_;
};

TEST_F(ReceiptRecoveryTest, ListsAmbiguousReceiptsOldestFirstWithTiesByOperationId) {
  EXPECT_EQ(list_operation_receipt_recovery(*store_), Json::array());
  // The id ending in b is admitted before the one ending in a at the same clock reading, so
  // finding a first in the list shows that ties go by id, not by admission order.
  ambiguous("operation-0000000b");
  ambiguous("operation-0000000a");
  // Turning the clock back gives the last admitted and highest id the earliest preparedAt, so it
  // must lead the list.
  advance(-10);
  ambiguous("operation-0000000z");
  advance(10);
  // A receipt that is admitted but not in doubt must stay out: four receipts exist, three are
  // listed.
  admitted(admit_operation_receipt(*store_, write_request("operation-pending-1")));

  const Json list = list_operation_receipt_recovery(*store_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["operationId"], "operation-0000000z");
  EXPECT_EQ(list[1]["operationId"], "operation-0000000a");
  EXPECT_EQ(list[2]["operationId"], "operation-0000000b");
  const Json& e = list[1];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  // This write has no run, so runId is missing rather than null, and the order is that in which
  // receipt_recovery_entry sets the members.
  EXPECT_EQ(keys, (std::vector<std::string>{"operationId", "operationClass", "workspaceId", "requestDigest",
                                            "preparedAt", "updatedAt", "reasonCode"}));
  EXPECT_EQ(e["operationClass"], "write_file");
  EXPECT_EQ(e["preparedAt"], "2025-06-15T15:06:40.000Z");
  EXPECT_EQ(e["reasonCode"], "execution_outcome_unknown");
}

TEST_F(ReceiptRecoveryTest, ListKeepsTheEarliest256) {
  {
    // The receipts are put straight into memory, which is all the list reads, so nothing has to be
    // admitted or persisted 300 times.
    std::lock_guard lock(store_->receipt_mutex);
    for (int i = 0; i < 300; ++i) {
      StoredReceipt r;
      char id[32];
      std::snprintf(id, sizeof id, "operation-%08d", i);
      r.operation_id = id;
      r.workspace_id = "ws-1";
      r.request_digest = std::string(64, 'a');
      r.state = ReceiptState::kAmbiguous;
      r.created_at = UtcInstant{1'750'000'000 + (300 - i), 0};  // later ids are older
      r.updated_at = r.created_at;
      store_->receipts.receipts[r.operation_id] = r;
    }
  }
  const Json list = list_operation_receipt_recovery(*store_);
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list.front()["operationId"], "operation-00000299");
  // Oldest first runs 299, 298 and so on down; the 256th is 299 - 255 = 44, and ids 43 to 0, the
  // newest, are cut.
  EXPECT_EQ(list.back()["operationId"], "operation-00000044");
}

// A write whose outcome is in doubt: its entry and its dialog keep their fixed
// members and lines; what its process left in the target's folder (and that
// the target's name is empty) is logged when it comes into doubt and again
// when reconciliation is asked, from the stored scope after a restart too.
TEST_F(ReceiptRecoveryTest, TheLeftoversAreLoggedNotAddedToTheEntryOrTheDialog) {
  const std::filesystem::path folder = app_dir_ / "work";
  std::filesystem::create_directory(folder);
  NativeOperationRequest write = write_request("operation-leftover-1");
  write.private_names = private_name_scope_for(app_dir_, "work/a.txt");
  const std::string pid = std::to_string(::getpid());
  const std::string tombstone = ".zarim-cas-" + pid + "-" + uuid_v4() + ".old";
  const std::string temp = ".zarim-write-" + pid + "-" + uuid_v4() + ".tmp";
  // The first two names carry this process's pid and are expected in the log; the one with pid 1
  // and b.txt must not be listed. a.txt is never created, hence "nothing is under" it.
  for (const std::string& name : {tombstone, temp, ".zarim-cas-1-" + uuid_v4() + ".old", std::string("b.txt")}) {
    std::ofstream(folder / name) << "x";
  }
  auto token = admitted(admit_operation_receipt(*store_, write));
  // Looked at by the write itself, apart from the record.
  PrivateNameScope looked = *write.private_names;
  // The look fills a copy, so the scope the write was admitted with stays as it was, and the
  // findings reach the receipt through the marking call below.
  look_for_private_names(looked);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mark_operation_receipt_ambiguous(*store_, token, "execution_outcome_unknown", looked).ok());
  const std::string marked = ::testing::internal::GetCapturedStderr();
  // Both log lines end in this same text; only the part before it differs, so one string serves
  // the marking and the pre-check.
  const std::string left = "left in \"" + folder.lexically_normal().string() + "\": \"" + tombstone + "\", \"" +
                           temp + "\"; nothing is under \"a.txt\"\n";
  EXPECT_EQ(marked, "zarim: operation operation-leftover-1 is in doubt (execution_outcome_unknown): " + left);

  const Json entry = list_operation_receipt_recovery(*store_).at(0);
  std::vector<std::string> members;
  for (const auto& [key, value] : entry.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"operationId", "operationClass", "workspaceId", "requestDigest",
                                               "preparedAt", "updatedAt", "reasonCode"}));
  const std::string body = reconciliation_dialog_body(entry);
  // The reason must be followed directly by the blank line and the closing paragraph, which leaves
  // no room for an extra line about leftovers.
  EXPECT_NE(body.find("Reason: execution_outcome_unknown\n\nOnly continue"), std::string::npos) << body;
  EXPECT_EQ(body.find("Left in"), std::string::npos) << body;

  // Found again after a restart, from the stored scope.
  reopen();
  ::testing::internal::CaptureStderr();
  auto asked = precheck_receipt_reconciliation(
      *store_, request("operation-leftover-1", entry["requestDigest"].get<std::string>()));
  const std::string precheck = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(asked.ok());
  // Opening the store re-marks only pending receipts, so one already in doubt keeps its reason and
  // times, and the entry equals that from before the restart.
  EXPECT_EQ(*asked, entry);
  EXPECT_EQ(precheck, "zarim: operation operation-leftover-1 awaits reconciliation: " + left);
}

TEST_F(ReceiptRecoveryTest, ReconciliationMakesALaterAdmissionPreviouslyFailed) {
  const std::string digest = ambiguous("operation-00000001");
  auto entry = precheck_receipt_reconciliation(*store_, request("operation-00000001", digest));
  ASSERT_TRUE(entry.ok());
  dialogs_->queue_dialog_answer(true);
  auto reply = reconcile_operation_receipt_blocking(app_, *store_, request("operation-00000001", digest), *entry);
  ASSERT_TRUE(reply.ok()) << reply.error().code;
  EXPECT_EQ(json_dump(*reply), "{\"operationId\":\"operation-00000001\",\"requestDigest\":\"" + digest +
                                   "\",\"resolution\":\"verifiedNotExecuted\",\"blockedFromReplay\":true}");

  const auto shown = dialogs_->take_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "zarim Code - reconcile ambiguous operation");
  EXPECT_EQ(shown[0]["buttons"], Json::array({"I verified it did not execute", "Keep ambiguous"}));
  EXPECT_EQ(shown[0]["body"],
            "This operation has an ambiguous durable receipt. zarim Code will never retry it automatically.\n\n"
            "Operation: operation-00000001\nClass: write_file\nWorkspace generation: ws-1\n"
            "Run ID: not applicable\nRequest digest: " + digest +
                "\nPrepared: 2025-06-15T15:06:40.000Z\nLast update: 2025-06-15T15:06:40.000Z\n"
                "Reason: execution_outcome_unknown\n\n"
                "Only continue if you independently verified that the operation did NOT execute. This permanently "
                "blocks this operation ID from replay. If execution might have happened, cancel and keep the "
                "record ambiguous.");

  EXPECT_EQ(list_operation_receipt_recovery(*store_), Json::array());
  // Admitting the same id again must not start a new operation: the settled receipt answers with
  // its stored error code, which is what blockedFromReplay tells the caller.
  auto again = admit_operation_receipt(*store_, write_request("operation-00000001"));
  const auto* failed = std::get_if<AdmissionPreviouslyFailed>(&again);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error_code, "user_verified_not_executed");

  // Durable: the reopened store still has the failed receipt.
  reopen();
  // Read after reopening, so the values come from what finalize_receipt_reconciliation wrote, not
  // from the memory it changed.
  EXPECT_EQ(store_->receipts.receipts.at("operation-00000001").error_code, "user_verified_not_executed");
  EXPECT_FALSE(store_->receipts.receipts.at("operation-00000001").active_reference);
}

TEST_F(ReceiptRecoveryTest, PrecheckRefusals) {
  const std::string digest = ambiguous("operation-00000001");
  auto committed = admitted(admit_operation_receipt(*store_, write_request("operation-00000002")));
  ASSERT_TRUE(approve_operation_receipt(*store_, committed).ok());
  ASSERT_TRUE(commit_operation_receipt(*store_, committed, write_result()).ok());
  auto pending = admitted(admit_operation_receipt(*store_, write_request("operation-00000003")));

  // The same hex value in the other letter case, to show that the pre-check compares text and not
  // the bytes it stands for.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each case passes the checks before the one it targets: the committed and pending receipts are
  // asked for with their own digests, so only their state can refuse them.
  struct Case {
    ReconcileOperationReceiptRequest request;
    std::string code;
  } cases[] = {
      {{"operation-00000009", digest}, "operation_receipt_not_found"},
      {{"operation-00000001", upper}, "operation_receipt_mismatch"},
      {{"operation-00000002", committed.request_digest}, "operation_receipt_not_ambiguous"},
      {{"operation-00000003", pending.request_digest}, "operation_receipt_not_ambiguous"},
  };
  for (const auto& c : cases) {
    auto r = precheck_receipt_reconciliation(*store_, c.request);
    ASSERT_FALSE(r.ok()) << c.code;
    EXPECT_EQ(r.error().code, c.code);
  }
  // "short" has 5 characters where 16 are the least, and "abc" has 3 where 64 are needed; the
  // details name the field at fault.
  EXPECT_EQ(validate_reconcile_request(request("short", digest)).error().details, (Json{{"field", "operationId"}}));
  EXPECT_EQ(validate_reconcile_request(request("operation-00000001", "abc")).error().details,
            (Json{{"field", "requestDigest"}}));
  // Validation takes uppercase hex, so the refusal above comes from the comparison with the stored
  // digest alone.
  EXPECT_TRUE(validate_reconcile_request(request("operation-00000001", upper)).ok());
}

TEST_F(ReceiptRecoveryTest, CancelKeepsItAmbiguousAndASecondConfirmationConflicts) {
  const std::string digest = ambiguous("operation-00000001");
  const auto req = request("operation-00000001", digest);
  auto entry = precheck_receipt_reconciliation(*store_, req);
  ASSERT_TRUE(entry.ok());

  dialogs_->queue_dialog_answer(false);
  auto cancelled = reconcile_operation_receipt_blocking(app_, *store_, req, *entry);
  EXPECT_EQ(cancelled.error().code, "operation_receipt_reconciliation_cancelled");
  EXPECT_EQ(cancelled.error().message, "The ambiguous operation remains blocked from automatic execution.");
  // Cancelling returns before the transition, so the receipt is still listed and can be asked
  // about again.
  EXPECT_EQ(list_operation_receipt_recovery(*store_).size(), 1u);

  // Both pre-checked while ambiguous; the first confirmation wins.
  dialogs_->queue_dialog_answer(true);
  // Two answers are needed because the second call also shows its dialog: the conflict is found
  // only after acceptance, when finalize_receipt_reconciliation looks at the state again.
  dialogs_->queue_dialog_answer(true);
  EXPECT_TRUE(reconcile_operation_receipt_blocking(app_, *store_, req, *entry).ok());
  auto second = reconcile_operation_receipt_blocking(app_, *store_, req, *entry);
  EXPECT_EQ(second.error().code, "operation_receipt_state_conflict");
  EXPECT_EQ(second.error().details, std::nullopt);
}

TEST_F(ReceiptRecoveryTest, AFailedWriteLeavesTheReceiptAmbiguous) {
  const std::string digest = ambiguous("operation-00000001");
  // Setting up the receipt may already have used renames, so the failure is set for the next one
  // counted from now. The error makes the persist fail before the edited copy replaces
  // store.receipts.
  fs_->fail_at(FsCall::kRename, fs_->count(FsCall::kRename) + 1, EIO);
  EXPECT_FALSE(finalize_receipt_reconciliation(*store_, request("operation-00000001", digest)).ok());
  EXPECT_EQ(store_->receipts.receipts.at("operation-00000001").state, ReceiptState::kAmbiguous);
}

TEST_F(ReceiptRecoveryTest, DeviceCapability) {
  const Json cap = receipt_device_capability(*store_);
  EXPECT_EQ(json_dump(cap), "{\"receiptVersion\":1,\"durableAuditVersion\":1,\"durableAuditReady\":true,"
                            "\"algorithm\":\"Ed25519\",\"deviceKeyId\":\"" + store_->device_key_id() +
                                "\",\"publicKey\":\"" + cap["publicKey"].get<std::string>() +
                                "\",\"remoteAuthenticityReady\":false}");
  // An Ed25519 public key is 32 bytes, hence 64 hex digits, the same shape as a SHA-256 digest, so
  // that check serves here.
  EXPECT_TRUE(is_lowercase_sha256_hex(cap["publicKey"].get<std::string>()));
}

TEST(ReceiptRecoveryDecoding, RequestShapes) {
  std::string reason;
  // An empty object and an empty array both count as a record without fields; one member or one
  // element is already too much.
  EXPECT_TRUE(decode_empty_receipt_request(Json::object(), reason));
  EXPECT_TRUE(decode_empty_receipt_request(Json::array(), reason));
  EXPECT_FALSE(decode_empty_receipt_request(Json{{"x", 1}}, reason));
  EXPECT_FALSE(decode_empty_receipt_request(Json::array({1}), reason));
  const std::string d(64, 'a');
  // The one-letter id passes: decoding checks the shape only, and the length of 16 to 128 is left
  // to validate_reconcile_request.
  EXPECT_TRUE(decode_reconcile_operation_receipt_request(
      Json{{"operationId", "o"}, {"requestDigest", d}, {"resolution", "verifiedNotExecuted"}}, reason));
  EXPECT_TRUE(decode_reconcile_operation_receipt_request(Json::array({"o", d, "verifiedNotExecuted"}), reason));
  EXPECT_FALSE(decode_reconcile_operation_receipt_request(
      Json{{"operationId", "o"}, {"requestDigest", d}, {"resolution", "executed"}}, reason));
  EXPECT_FALSE(decode_reconcile_operation_receipt_request(
      Json{{"operationId", "o"}, {"requestDigest", d}, {"resolution", "verifiedNotExecuted"}, {"x", 1}}, reason));
  EXPECT_FALSE(decode_reconcile_operation_receipt_request(Json{{"operationId", "o"}, {"requestDigest", d}}, reason));
}

}  // namespace
}  // namespace zarim
