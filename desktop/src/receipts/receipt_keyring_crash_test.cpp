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

class ReceiptKeyringCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/dev/shm/zarim-receipt-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    app_dir_ = pattern;
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(app_dir_);
  }

  // A process's opening: its own connection to the keyring.
  bool restart_and_check(const std::string& where) {
    store_.reset();
    ReceiptStoreDependencies deps;
    deps.keychain = std::make_shared<SecretServiceReceiptKeychain>(std::make_shared<GenericPasswordStore>());
    auto opened = open_receipt_store(app_dir_, deps);
    EXPECT_TRUE(opened.ok()) << where << ": " << opened.error().code << " " << opened.error().message;
    if (!opened.ok()) return false;
    store_ = *opened;
    ledger_.check_opened(*store_, where);
    return true;
  }

  void write(const std::string& id) { ledger_.write(*store_, id, app_dir_); }

  fs::path app_dir_;
  std::shared_ptr<ReceiptStore> store_;
  StoreWriteLedger ledger_;
};

// One anchor update of a write per case, so that the cases, each with a
// keyring of its own, can run side by side.
class ReceiptKeyringCrashStageTest : public ReceiptKeyringCrashTest,
                                     public ::testing::WithParamInterface<WriteStage> {};

TEST_P(ReceiptKeyringCrashStageTest, DaemonKilledAroundItsRenameNeverLocksTheStore) {
  PrivateSecretService& service = test_secret_service();
  const WriteStage stage = GetParam();
  for (bool saved : {true, false}) {
    for (AfterFault then : {AfterFault::kRestart, AfterFault::kWriteWhileRefused, AfterFault::kWriteWhenBack}) {
      const std::string where = std::string(name_of(stage)) + (saved ? ", saved, " : ", not saved, ") +
                                name_of(then);
      store_.reset();
      fs::remove_all(app_dir_ / "operation-receipts");
      {
        // A new store under the same keys.
        GenericPasswordStore items;
        for (std::string_view account : {kReceiptAnchorAccount, kAuditAnchorAccount})
          (void)items.remove(kReceiptKeychainService, account);
      }
      ledger_ = StoreWriteLedger{};
      ASSERT_TRUE(restart_and_check(where + ", first open"));
      write("operation-0000000001");
      const fs::path receipts = app_dir_ / "operation-receipts" / "v1" / "receipts.aesgcm";
      const fs::path older = app_dir_ / "older-receipts.aesgcm";
      fs::copy_file(receipts, older, fs::copy_options::overwrite_existing);
      write("operation-0000000002");

      ASSERT_TRUE(service.kill_keyring_at_rename(static_cast<int>(stage), saved).ok());
      write("operation-0000000003");
      // Only a daemon killed in the audit's update leaves the receipt committed.
      ASSERT_EQ(ledger_.committed.contains("operation-0000000003"), stage == WriteStage::kAudit) << where;
      service.wait_for_keyring_daemon_end();
      if (then == AfterFault::kWriteWhileRefused) write("operation-0000000004");
      ASSERT_TRUE(service.start_keyring_daemon().ok()) << where;
      if (then == AfterFault::kWriteWhenBack) {
        write("operation-0000000004");
        EXPECT_TRUE(ledger_.committed.contains("operation-0000000004")) << where;
      }
      if (!restart_and_check(where)) continue;
      write("operation-0000000005");
      EXPECT_TRUE(ledger_.committed.contains("operation-0000000005")) << where;
      if (!restart_and_check(where + ", then one more write")) continue;
      ledger_.reconcile_all(*store_, where);
      if (!restart_and_check(where + ", reconciled")) continue;

      store_.reset();
      fs::copy_file(older, receipts, fs::copy_options::overwrite_existing);
      ReceiptStoreDependencies deps;
      deps.keychain = std::make_shared<SecretServiceReceiptKeychain>(std::make_shared<GenericPasswordStore>());
      auto rolled_back = open_receipt_store(app_dir_, deps);
      ASSERT_FALSE(rolled_back.ok()) << where;
      EXPECT_EQ(rolled_back.error().code, "operation_receipt_store_rollback") << where;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AnchorUpdates, ReceiptKeyringCrashStageTest,
                         ::testing::Values(WriteStage::kAdmission, WriteStage::kApproval, WriteStage::kCommit,
                                           WriteStage::kAudit),
                         [](const ::testing::TestParamInfo<WriteStage>& info) {
                           return std::string(name_of(info.param));
                         });

}  // namespace
}  // namespace zarim
