// A keyring that dies inside one of the anchor updates of a write, having
// stored the new anchor or not, and comes back locked: whatever the store
// writes next, and however the process ends, the store opens again with
// every committed receipt, and a put-back older file is still refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/src/receipts/testing/store_fixture.h"
#include "desktop/src/receipts/testing/store_write_ledger.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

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

  void write(const std::string& id) { ledger_.write(*store_, id, app_dir_); }

  // Opens the store again and checks it; false when it does not open.
  bool restart_and_check(const std::string& where) {
    store_.reset();
    auto opened = open();
    EXPECT_TRUE(opened.ok()) << where << ": " << opened.error().code << " " << opened.error().message;
    if (!opened.ok()) return false;
    store_ = *opened;
    ledger_.check_opened(*store_, where);
    return true;
  }

  StoreWriteLedger ledger_;
};

TEST_F(ReceiptAnchorOutcomeTest, DeadKeyringInAnAnchorUpdateNeverLocksTheStore) {
  for (WriteStage stage : {WriteStage::kAdmission, WriteStage::kApproval, WriteStage::kCommit, WriteStage::kAudit}) {
    for (bool stored : {true, false}) {
      for (AfterFault then : {AfterFault::kRestart, AfterFault::kWriteWhileRefused, AfterFault::kWriteWhenBack}) {
        const std::string where = std::string(name_of(stage)) + (stored ? ", stored, " : ", not stored, ") +
                                  name_of(then);
        store_.reset();
        fs::remove_all(app_dir_ / "operation-receipts");
        keychain_ = std::make_shared<InMemoryReceiptKeychain>();
        ledger_ = StoreWriteLedger{};
        reopen();
        write("operation-0000000001");
        const fs::path receipts = store_dir() / "receipts.aesgcm";
        const fs::path older = app_dir_ / "older-receipts.aesgcm";
        fs::copy_file(receipts, older, fs::copy_options::overwrite_existing);
        write("operation-0000000002");

        keychain_->refuse_from(KeychainCall::kUpdate,
                               keychain_->count(KeychainCall::kUpdate) + static_cast<int>(stage),
                               KeychainStatus::kInteractionNotAllowed, stored);
        write("operation-0000000003");
        EXPECT_EQ(ledger_.committed.contains("operation-0000000003"), stage == WriteStage::kAudit) << where;
        if (then == AfterFault::kWriteWhileRefused) write("operation-0000000004");
        keychain_->answer_again();
        if (then == AfterFault::kWriteWhenBack) {
          write("operation-0000000004");
          EXPECT_TRUE(ledger_.committed.contains("operation-0000000004")) << where;
        }
        if (!restart_and_check(where)) continue;
        // The store goes on working after the opening, and opens again.
        write("operation-0000000005");
        EXPECT_TRUE(ledger_.committed.contains("operation-0000000005")) << where;
        if (!restart_and_check(where + ", then one more write")) continue;
        ledger_.reconcile_all(*store_, where);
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
