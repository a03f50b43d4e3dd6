// The same sweep as the anchor outcome test against a real gnome-keyring:
// the daemon is killed inside one of the anchor updates of a write, right
// before or right after it renamed its keyring file (so the new anchor is
// lost or saved, and never answered), at each anchor update of the write.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/store_write_ledger.h"
#include "platform/secret_store/secret_service_test_environment.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// One anchor update of a write per case, so that the cases, each with a
// keyring of its own, can run side by side.
class ReceiptKeyringCrashTest : public ::testing::TestWithParam<WriteStage> {
 protected:
  void SetUp() override {
    char pattern[] = "/dev/shm/zarim-receipt-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    app_dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(app_dir_); }

  fs::path app_dir_;
};

TEST_P(ReceiptKeyringCrashTest, DaemonKilledAroundItsRenameNeverLocksTheStore) {
  PrivateSecretService& service = test_secret_service();
  const WriteStage stage = GetParam();
  for (bool saved : {true, false}) {
    for (AfterFault then : {AfterFault::kRestart, AfterFault::kWriteWhileRefused, AfterFault::kWriteWhenBack}) {
      const std::string where = std::string(name_of(stage)) + (saved ? ", saved, " : ", not saved, ") +
                                name_of(then);
      fs::remove_all(app_dir_ / "operation-receipts");
      {
        // A new store under the same keys.
        GenericPasswordStore items;
        for (std::string_view account : {kReceiptAnchorAccount, kAuditAnchorAccount})
          (void)items.remove(kReceiptKeychainService, account);
      }
      AnchorFaultWorld world;
      // A process's opening: a connection of its own.
      world.open = [&] {
        ReceiptStoreDependencies deps;
        deps.keychain = std::make_shared<SecretServiceReceiptKeychain>(std::make_shared<GenericPasswordStore>());
        return open_receipt_store(app_dir_, deps);
      };
      world.arm = [&] { ASSERT_TRUE(service.kill_keyring_at_rename(static_cast<int>(stage), saved).ok()); };
      world.fault_met = [&] { service.wait_for_keyring_daemon_end(); };
      world.answer_again = [&] { ASSERT_TRUE(service.start_keyring_daemon().ok()) << where; };
      world.root = app_dir_;
      sweep_anchor_fault(stage, then, where, world);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AnchorUpdates, ReceiptKeyringCrashTest,
                         ::testing::Values(WriteStage::kAdmission, WriteStage::kApproval, WriteStage::kCommit,
                                           WriteStage::kAudit),
                         [](const ::testing::TestParamInfo<WriteStage>& info) {
                           return std::string(name_of(info.param));
                         });

}  // namespace
}  // namespace zarim
