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
};

TEST_F(ReceiptAnchorOutcomeTest, DeadKeyringInAnAnchorUpdateNeverLocksTheStore) {
  for (WriteStage stage : {WriteStage::kAdmission, WriteStage::kApproval, WriteStage::kCommit, WriteStage::kAudit}) {
    for (bool stored : {true, false}) {
      for (AfterFault then : {AfterFault::kRestart, AfterFault::kWriteWhileRefused, AfterFault::kWriteWhenBack}) {
        const std::string where = std::string(name_of(stage)) + (stored ? ", stored, " : ", not stored, ") +
                                  name_of(then);
        fs::remove_all(app_dir_ / "operation-receipts");
        keychain_ = std::make_shared<InMemoryReceiptKeychain>();
        AnchorFaultWorld world;
        world.open = [&] { return open(); };
        world.arm = [&] {
          keychain_->refuse_from(KeychainCall::kUpdate,
                                 keychain_->count(KeychainCall::kUpdate) + static_cast<int>(stage),
                                 KeychainStatus::kInteractionNotAllowed, stored);
        };
        world.answer_again = [&] { keychain_->answer_again(); };
        world.root = app_dir_;
        sweep_anchor_fault(stage, then, where, world);
      }
    }
  }
}

}  // namespace
}  // namespace zarim
