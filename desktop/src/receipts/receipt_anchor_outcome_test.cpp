// A keyring that dies inside one of the anchor updates of a write, having
// stored the new anchor or not, and comes back locked: whatever the store
// writes next, and however the process ends, the store opens again with
// every committed receipt, and a put-back older file is still refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "desktop/src/receipts/private_name_scope.h"
#include "desktop/src/receipts/receipt_recovery.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/receipts/testing/store_fixture.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

enum class Stage { kAdmission = 1, kApproval, kCommit, kAudit };  // the nth anchor update of a write
enum class Then { kRestart, kWriteWhileRefused, kWriteWhenBack };

const char* name_of(Stage s) {
  switch (s) {
    case Stage::kAdmission: return "admission";
    case Stage::kApproval: return "approval";
    case Stage::kCommit: return "commit";
    case Stage::kAudit: return "audit";
  }
  return "";
}

const char* name_of(Then t) {
  switch (t) {
    case Then::kRestart: return "restart";
    case Then::kWriteWhileRefused: return "write while refused";
    case Then::kWriteWhenBack: return "write when back";
  }
  return "";
}

class ReceiptAnchorOutcomeTest : public ReceiptStoreFixture {
 protected:
  void SetUp() override {
    ReceiptStoreFixture::SetUp();
    // Memory-backed: a restart here loses nothing the kernel holds, and the
    // many flushes of the sweep cost nothing.
    fs::remove_all(app_dir_);
    char pattern[] = "/dev/shm/zarim-receipt-anchor-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    app_dir_ = pattern;
  }

  // One write as a command makes it: admission, approval, commit (a failed
  // commit marks the result uncommitted), then the audit event, each step
  // after the one that failed as the command would go on.
  void write(const std::string& id) {
    ReceiptStore& s = *store_;
    NativeOperationRequest request = write_request(id);
    request.private_names = private_name_scope_for(app_dir_, "a.txt");
    const AdmissionOutcome outcome = admit_operation_receipt(s, request);
    if (const auto* a = std::get_if<AdmissionAdmitted>(&outcome)) {
      if (settle_operation_approval(s, a->token, ok_status()).ok()) {
        if (commit_operation_receipt(s, a->token, SafeReceiptResult{write_result()}).ok()) {
          committed_.insert(id);
        } else {
          (void)mark_operation_result_uncommitted(s, a->token, new_api_error("x", "x"));
        }
      }
    }
    AuditEvent event = new_audit_event("write_workspace_file", std::string("ws-1"), std::string("a.txt"),
                                       "success", 1, Json::object());
    if (append_durable_audit_event(s, event).ok()) audited_.insert(event.id);
  }

  // Opens the store again and checks what every opening must show; false
  // when it does not open.
  bool restart_and_check(const std::string& where) {
    store_.reset();
    auto opened = open();
    EXPECT_TRUE(opened.ok()) << where << ": " << opened.error().code << " " << opened.error().message;
    if (!opened.ok()) return false;
    store_ = *opened;
    for (const std::string& id : committed_) {
      auto it = store_->receipts.receipts.find(id);
      EXPECT_TRUE(it != store_->receipts.receipts.end() && it->second.state == ReceiptState::kCommitted)
          << where << ": " << id;
    }
    for (const auto& [id, r] : store_->receipts.receipts) {
      EXPECT_FALSE(is_pending(r.state)) << where << ": " << id;
      if (!committed_.contains(id) && !reconciled_.contains(id)) {
        EXPECT_NE(r.state, ReceiptState::kFailed) << where << ": " << id;
      }
      // Kept while the outcome is in doubt, for the recovery list; gone once settled.
      EXPECT_EQ(r.private_names.has_value(), r.state == ReceiptState::kAmbiguous) << where << ": " << id;
    }
    std::set<std::string> stored_events;
    for (const auto& e : store_->audit.events) stored_events.insert(e.id);
    for (const std::string& id : audited_) EXPECT_TRUE(stored_events.contains(id)) << where << ": audit " << id;
    return true;
  }

  void start_fresh() {
    store_.reset();
    fs::remove_all(app_dir_ / "operation-receipts");
    keychain_ = std::make_shared<InMemoryReceiptKeychain>();
    committed_.clear();
    audited_.clear();
    reconciled_.clear();
    reopen();
  }

  std::set<std::string> committed_;
  std::set<std::string> audited_;
  std::set<std::string> reconciled_;
};

TEST_F(ReceiptAnchorOutcomeTest, DeadKeyringInAnAnchorUpdateNeverLocksTheStore) {
  for (Stage stage : {Stage::kAdmission, Stage::kApproval, Stage::kCommit, Stage::kAudit}) {
    for (bool stored : {true, false}) {
      for (Then then : {Then::kRestart, Then::kWriteWhileRefused, Then::kWriteWhenBack}) {
        const std::string where = std::string(name_of(stage)) + (stored ? ", stored, " : ", not stored, ") +
                                  name_of(then);
        start_fresh();
        write("operation-0000000001");
        const fs::path receipts = store_dir() / "receipts.aesgcm";
        const fs::path older = app_dir_ / "older-receipts.aesgcm";
        fs::copy_file(receipts, older, fs::copy_options::overwrite_existing);
        write("operation-0000000002");

        keychain_->refuse_from(KeychainCall::kUpdate,
                               keychain_->count(KeychainCall::kUpdate) + static_cast<int>(stage),
                               KeychainStatus::kInteractionNotAllowed, stored);
        write("operation-0000000003");
        if (then == Then::kWriteWhileRefused) write("operation-0000000004");
        keychain_->answer_again();
        if (then == Then::kWriteWhenBack) {
          write("operation-0000000004");
          EXPECT_TRUE(committed_.contains("operation-0000000004")) << where;
        }
        if (!restart_and_check(where)) continue;
        // The store goes on working after the opening, and opens again.
        write("operation-0000000005");
        EXPECT_TRUE(committed_.contains("operation-0000000005")) << where;
        if (!restart_and_check(where + ", then one more write")) continue;
        for (const auto& [id, r] : StoreSnapshot(store_->receipts).receipts) {
          if (r.state != ReceiptState::kAmbiguous) continue;
          EXPECT_TRUE(finalize_receipt_reconciliation(*store_, {id, r.request_digest}).ok()) << where;
          reconciled_.insert(id);
        }
        if (!restart_and_check(where + ", reconciled")) continue;

        // An older copy of the file put back is a rollback, as ever.
        store_.reset();
        fs::copy_file(older, receipts, fs::copy_options::overwrite_existing);
        auto rolled_back = open();
        ASSERT_FALSE(rolled_back.ok()) << where;
        EXPECT_EQ(rolled_back.error().code, "operation_receipt_store_rollback") << where;
      }
    }
  }
}

}  // namespace
}  // namespace zarim
