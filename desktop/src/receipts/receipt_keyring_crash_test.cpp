// The same sweep as the anchor outcome test against a real gnome-keyring:
// the daemon is killed inside one of the anchor updates of a write, right
// before or right after it renamed its keyring file (so the new anchor is
// lost or saved, and never answered), at each anchor update of the write.
// Once with the store's own operations in this process, once with approved
// write commands of driver processes, each ended and followed by another.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/store_write_ledger.h"
#include "desktop/src/state/setup.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "platform/secret_store/secret_service_test_environment.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::wait_until;

std::string code_of(const Json& reply) {
  if (reply.contains("ok")) return "ok";
  if (reply.contains("error") && reply["error"].is_object()) return reply["error"].value("code", "");
  return reply.dump();
}

// The store held by a driver process under `home`, as a page would hold it:
// each write an approved write_workspace_file into `folder`, each opening
// checked through the recovery list, the audit list and the receipts'
// admission; what it left is inspected in this process once it has ended.
class DriverStore : public SweptStore {
 public:
  DriverStore(fs::path home, fs::path folder, const AnchorFaultWorld& world, std::string open_after_fault)
      : home_(std::move(home)),
        folder_(std::move(folder)),
        world_(world),
        open_after_fault_(std::move(open_after_fault)) {
    // The written files of an earlier store would refuse these writes.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  ~DriverStore() override { stop(); }

  bool reopen(StoreWriteLedger& ledger, const std::string& at) override {
    stop();
    Json recovery;
    if (!start(at, recovery)) {
      ADD_FAILURE() << at << ": the store answered " << answer_;
      return false;
    }
    std::set<std::string> ambiguous;
    for (const Json& entry : recovery) ambiguous.insert(entry.value("operationId", ""));
    for (const std::string& id : ambiguous) {
      EXPECT_FALSE(ledger.committed.contains(id) || ledger.reconciled.contains(id)) << at << ": " << id << " ambiguous";
    }
    if (written_.contains(open_after_fault_) && !ledger.reconciled.contains(open_after_fault_)) {
      EXPECT_TRUE(ambiguous.contains(open_after_fault_)) << at << ": " << open_after_fault_ << " not ambiguous";
    }
    // A settled receipt is still bound: its id is refused for another request
    // (this opening's workspace is another) before anything is shown or run.
    std::set<std::string> settled = ledger.committed;
    settled.insert(ledger.reconciled.begin(), ledger.reconciled.end());
    for (const std::string& id : settled) {
      const Json again = send_write(id, "again-" + id + ".txt");
      EXPECT_EQ(code_of(again), "operation_id_reused") << at << ": " << id << " " << again.dump();
    }
    Json listed = send("list_audit_events", Json{{"limit", 500}});
    std::set<std::string> durable;
    if (listed.contains("ok")) {
      for (const Json& e : listed["ok"]["data"]["events"]) {
        if (e.value("durable", false)) durable.insert(e.value("id", ""));
      }
    }
    for (const std::string& id : ledger.audited) EXPECT_TRUE(durable.contains(id)) << at << ": audit " << id;
    return true;
  }

  void write(StoreWriteLedger& ledger, const std::string& id) override {
    written_.insert(id);
    driver_->send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    Json reply = send_write(id, id + ".txt");
    if (!reply.contains("ok")) return;
    if (reply["ok"]["data"].contains("receipt")) ledger.committed.insert(id);
    const Json& audit = reply["ok"]["audit"];
    if (audit.is_object() && audit.value("durable", false)) ledger.audited.insert(audit.value("id", ""));
  }

  void reconcile_all(StoreWriteLedger& ledger, const std::string& at) override {
    Json recovery = send("list_operation_receipt_recovery", Json::object());
    ASSERT_TRUE(recovery.contains("ok")) << at << ": " << recovery.dump();
    for (const Json& entry : recovery["ok"]) {
      driver_->send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
      const Json done = send("reconcile_operation_receipt", Json{{"operationId", entry["operationId"]},
                                                                 {"requestDigest", entry["requestDigest"]},
                                                                 {"resolution", "verifiedNotExecuted"}});
      EXPECT_EQ(code_of(done), "ok") << at << ": " << done.dump();
      if (done.contains("ok")) ledger.reconciled.insert(entry["operationId"].get<std::string>());
    }
  }

  void end(const StoreWriteLedger& ledger, const std::string& at) override {
    stop();
    // Read in this process, with the same keychain, as the driver left it.
    auto opened = world_.open();
    ASSERT_TRUE(opened.ok()) << at << ": " << opened.error().code;
    ledger.check_opened(**opened, at + ", in process");
  }

  std::string opening_answer(const std::string& at) override {
    stop();
    Json recovery;
    std::string answer = start(at, recovery) ? "opened" : answer_;
    stop();
    return answer;
  }

 private:
  Json send(const std::string& command, const Json& request) {
    return driver_->send(Json{{"cmd", command}, {"args", {{"request", request}}}});
  }
  Json send_write(const std::string& id, const std::string& path) {
    return send("write_workspace_file",
                Json{{"operationId", id}, {"workspaceId", workspace_id_}, {"path", path}, {"content", "abc"}});
  }

  // A new driver with the folder open, once its store has opened (true) or
  // answered otherwise (false, the code in answer_); `recovery` its list.
  bool start(const std::string& at, Json& recovery) {
    driver_ = std::make_unique<DriverSession>(home_, home_ / "driver.stderr", std::vector<std::string>{});
    EXPECT_TRUE(driver_->started()) << at;
    driver_->send(Json{{"script", {{"picker", Json::array({folder_.string()})}}}});
    Json opened = send("pick_and_open_workspace", Json::object());
    EXPECT_EQ(code_of(opened), "ok") << at << ": " << opened.dump();
    if (!opened.contains("ok")) return false;
    workspace_id_ = opened["ok"]["data"]["workspace"].value("id", "");
    Json reply;
    EXPECT_TRUE(wait_until([&] {
      reply = send("list_operation_receipt_recovery", Json::object());
      return code_of(reply) != "operation_receipt_initializing";
    })) << at;
    answer_ = code_of(reply);
    if (!reply.contains("ok")) return false;
    recovery = reply["ok"];
    return true;
  }
  void stop() {
    if (driver_ == nullptr) return;
    EXPECT_EQ(driver_->end(), 0) << driver_->stderr_text();
    driver_.reset();
  }

  fs::path home_, folder_;
  const AnchorFaultWorld& world_;
  std::string open_after_fault_;  // a receipt the fault leaves open, or ""
  std::unique_ptr<DriverSession> driver_;
  std::string workspace_id_;
  std::string answer_;
  std::set<std::string> written_;
};

// One anchor update of a write per case, so that the cases, each with a
// keyring of its own, can run side by side.
class ReceiptKeyringCrashTest : public ::testing::TestWithParam<WriteStage> {
 protected:
  void SetUp() override {
    char pattern[] = "/dev/shm/zarim-receipt-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every fault of the stage, each followed by every way on, on a new store
  // under the same keys in `app_data`, held by what `holder` makes.
  void sweep(const fs::path& app_data,
             const std::function<std::unique_ptr<SweptStore>(const AnchorFaultWorld&)>& holder) {
    PrivateSecretService& service = test_secret_service();
    const WriteStage stage = GetParam();
    for (bool saved : {true, false}) {
      for (AfterFault then : {AfterFault::kRestart, AfterFault::kWriteWhileRefused, AfterFault::kWriteWhenBack}) {
        const std::string where = std::string(name_of(stage)) + (saved ? ", saved, " : ", not saved, ") +
                                  name_of(then);
        fs::remove_all(app_data / "operation-receipts");
        {
          GenericPasswordStore items;
          for (std::string_view account : {kReceiptAnchorAccount, kAuditAnchorAccount})
            (void)items.remove(kReceiptKeychainService, account);
        }
        AnchorFaultWorld world;
        // A process's opening: a connection of its own.
        world.open = [&] {
          ReceiptStoreDependencies deps;
          deps.keychain = std::make_shared<SecretServiceReceiptKeychain>(std::make_shared<GenericPasswordStore>());
          return open_receipt_store(app_data, deps);
        };
        world.arm = [&] { ASSERT_TRUE(service.kill_keyring_at_rename(static_cast<int>(stage), saved).ok()); };
        world.fault_met = [&] { ASSERT_TRUE(service.wait_for_keyring_daemon_end().ok()) << where; };
        world.answer_again = [&] { ASSERT_TRUE(service.start_keyring_daemon().ok()) << where; };
        world.root = app_data;
        sweep_anchor_fault(stage, then, where, world, *holder(world));
        if (HasFatalFailure()) return;
      }
    }
  }

  fs::path dir_;
};

TEST_P(ReceiptKeyringCrashTest, DaemonKilledAroundItsRenameNeverLocksTheStore) {
  sweep(dir_, [](const AnchorFaultWorld& world) { return std::make_unique<InProcessStore>(world); });
}

// The driver's store is the application's: under its HOME, in the session's
// keyring, under the same items this process reads.
TEST_P(ReceiptKeyringCrashTest, ThroughTheDriverDaemonKilledAroundItsRenameNeverLocksTheStore) {
  const fs::path home = dir_ / "home", folder = dir_ / "work";
  fs::create_directories(home);
  fs::create_directories(folder);
  // A failed approval leaves the admitted receipt open. A failed admission
  // leaves none the command went on with (its file may hold it until the
  // next write), and a commit that met the fault may have been stored.
  const std::string open = GetParam() == WriteStage::kApproval ? "operation-0000000003" : "";
  sweep(home / "Library" / "Application Support" / std::string(kBundleIdentifier), [&](const AnchorFaultWorld& world) {
    return std::make_unique<DriverStore>(home, folder, world, open);
  });
}

INSTANTIATE_TEST_SUITE_P(AnchorUpdates, ReceiptKeyringCrashTest,
                         ::testing::Values(WriteStage::kAdmission, WriteStage::kApproval, WriteStage::kCommit,
                                           WriteStage::kAudit),
                         [](const ::testing::TestParamInfo<WriteStage>& info) {
                           return std::string(name_of(info.param));
                         });

}  // namespace
}  // namespace zarim
