#pragma once
// Test support: store writes made as a command makes them, and what every
// later opening of the store must show for them. Header-only; for tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "desktop/src/receipts/private_name_scope.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/receipt_recovery.h"
#include "desktop/src/receipts/support_audit.h"

namespace zarim {

enum class WriteStage { kAdmission = 1, kApproval, kCommit, kAudit };  // the nth anchor update of a write
enum class AfterFault { kRestart, kWriteWhileRefused, kWriteWhenBack };

inline const char* name_of(WriteStage s) {
  switch (s) {
    case WriteStage::kAdmission: return "admission";
    case WriteStage::kApproval: return "approval";
    case WriteStage::kCommit: return "commit";
    case WriteStage::kAudit: return "audit";
  }
  return "";
}

inline const char* name_of(AfterFault t) {
  switch (t) {
    case AfterFault::kRestart: return "restart";
    case AfterFault::kWriteWhileRefused: return "write while refused";
    case AfterFault::kWriteWhenBack: return "write when back";
  }
  return "";
}

class StoreWriteLedger {
 public:
  // One write of a file: admission, approval, commit (a failed commit marks
  // the result uncommitted), then the audit event, each step after one that
  // failed as the command would go on. Its receipt names private names.
  void write(ReceiptStore& s, const std::string& id, const std::filesystem::path& root) {
    NativeOperationRequest request;
    request.operation_id = id;
    request.workspace_id = "ws-1";
    request.workspace_root_identity = std::string(64, 'e');
    request.permission_mode = "ask";
    request.action_sha256 = std::string(64, 'a');
    request.facts["operationClass"] = "write_file";
    request.operation_class = OperationClass::kWriteFile;
    request.private_names = private_name_scope_for(root, "a.txt");
    const AdmissionOutcome outcome = admit_operation_receipt(s, request);
    if (const auto* a = std::get_if<AdmissionAdmitted>(&outcome)) {
      if (settle_operation_approval(s, a->token, ok_status()).ok()) {
        FileReceiptResult f;
        f.action = "write_file";
        f.action_sha256 = std::string(64, 'a');
        f.result_sha256 = std::string(64, 'b');
        f.bytes_written = 3;
        if (commit_operation_receipt(s, a->token, SafeReceiptResult{f}).ok()) {
          committed.insert(id);
        } else {
          (void)mark_operation_result_uncommitted(s, a->token, new_api_error("x", "x"));
        }
      }
    }
    AuditEvent event = new_audit_event("write_workspace_file", std::string("ws-1"), std::string("a.txt"),
                                       "success", 1, Json::object());
    if (append_durable_audit_event(s, event).ok()) audited.insert(event.id);
  }

  // What an opened store must hold: every committed receipt and recorded
  // event, nothing pending, nothing failed that was not reconciled, and
  // private names only on a receipt whose outcome is in doubt.
  void check_opened(const ReceiptStore& s, const std::string& where) const {
    for (const std::string& id : committed) {
      auto it = s.receipts.receipts.find(id);
      EXPECT_TRUE(it != s.receipts.receipts.end() && it->second.state == ReceiptState::kCommitted)
          << where << ": " << id;
    }
    for (const auto& [id, r] : s.receipts.receipts) {
      EXPECT_FALSE(is_pending(r.state)) << where << ": " << id;
      if (!committed.contains(id) && !reconciled.contains(id)) {
        EXPECT_NE(r.state, ReceiptState::kFailed) << where << ": " << id;
      }
      EXPECT_EQ(r.private_names.has_value(), r.state == ReceiptState::kAmbiguous) << where << ": " << id;
    }
    std::set<std::string> stored_events;
    for (const auto& e : s.audit.events) stored_events.insert(e.id);
    for (const std::string& id : audited) EXPECT_TRUE(stored_events.contains(id)) << where << ": audit " << id;
  }

  // The user reconciles every ambiguous receipt.
  void reconcile_all(ReceiptStore& s, const std::string& where) {
    for (const auto& [id, r] : StoreSnapshot(s.receipts).receipts) {
      if (r.state != ReceiptState::kAmbiguous) continue;
      EXPECT_TRUE(finalize_receipt_reconciliation(s, {id, r.request_digest}).ok()) << where;
      reconciled.insert(id);
    }
  }

  std::set<std::string> committed;
  std::set<std::string> audited;
  std::set<std::string> reconciled;
};

// How one sweep reaches its keyring, and where the store lives.
struct AnchorFaultWorld {
  std::function<Result<std::shared_ptr<ReceiptStore>>()> open;  // this process's opening (in-process sweeps)
  std::function<void()> arm;           // the fault, at the stage's anchor update of the next write
  std::function<void()> fault_met;     // after the write that met it
  std::function<void()> answer_again;  // the keyring is back
  std::filesystem::path root;          // the application data folder (and the in-process writes' private names)
};

// What holds the store through a sweep and makes its writes: this process,
// or a program driven as a page drives it.
class SweptStore {
 public:
  virtual ~SweptStore() = default;
  // The holder ends and a new one opens the store, checked against `ledger`;
  // false (a failure reported) when it did not open.
  virtual bool reopen(StoreWriteLedger& ledger, const std::string& at) = 0;
  virtual void write(StoreWriteLedger& ledger, const std::string& id) = 0;
  // The user reconciles every ambiguous receipt.
  virtual void reconcile_all(StoreWriteLedger& ledger, const std::string& at) = 0;
  // The holder ends; what it left is checked where reopen() sees less.
  virtual void end(const StoreWriteLedger& ledger, const std::string& at) = 0;
  // What a new opening answers, "opened" or its error code; it ends at once.
  virtual std::string opening_answer(const std::string& at) = 0;
};

// The store held by this process, through `world.open`.
class InProcessStore : public SweptStore {
 public:
  explicit InProcessStore(const AnchorFaultWorld& world) : world_(world) {}

  bool reopen(StoreWriteLedger& ledger, const std::string& at) override {
    store_.reset();
    auto opened = world_.open();
    EXPECT_TRUE(opened.ok()) << at << ": " << opened.error().code << " " << opened.error().message;
    if (!opened.ok()) return false;
    store_ = *opened;
    ledger.check_opened(*store_, at);
    return true;
  }
  void write(StoreWriteLedger& ledger, const std::string& id) override { ledger.write(*store_, id, world_.root); }
  void reconcile_all(StoreWriteLedger& ledger, const std::string& at) override { ledger.reconcile_all(*store_, at); }
  void end(const StoreWriteLedger&, const std::string&) override { store_.reset(); }
  std::string opening_answer(const std::string&) override {
    auto opened = world_.open();
    return opened.ok() ? std::string("opened") : opened.error().code;
  }

 private:
  const AnchorFaultWorld& world_;
  std::shared_ptr<ReceiptStore> store_;
};

// A new store's life through one fault at `stage`: two writes, the fault in
// the third, then `then`, one more write and a reconciliation, every opening
// checked; finally an older receipt file put back must be refused.
inline void sweep_anchor_fault(WriteStage stage, AfterFault then, const std::string& where,
                               const AnchorFaultWorld& world, SweptStore& store) {
  namespace fs = std::filesystem;
  StoreWriteLedger ledger;
  auto write = [&](const std::string& id) { store.write(ledger, id); };

  if (!store.reopen(ledger, where + ", first open")) return;
  write("operation-0000000001");
  const fs::path receipts = world.root / "operation-receipts" / "v1" / "receipts.aesgcm";
  const fs::path older = world.root / "older-receipts.aesgcm";
  fs::copy_file(receipts, older, fs::copy_options::overwrite_existing);
  write("operation-0000000002");

  world.arm();
  write("operation-0000000003");
  // Only a fault in the audit's update leaves the receipt committed.
  EXPECT_EQ(ledger.committed.contains("operation-0000000003"), stage == WriteStage::kAudit) << where;
  if (world.fault_met) world.fault_met();
  if (then == AfterFault::kWriteWhileRefused) write("operation-0000000004");
  world.answer_again();
  if (then == AfterFault::kWriteWhenBack) {
    write("operation-0000000004");
    EXPECT_TRUE(ledger.committed.contains("operation-0000000004")) << where;
  }
  if (!store.reopen(ledger, where)) return;
  // The store goes on working after the opening, and opens again.
  write("operation-0000000005");
  EXPECT_TRUE(ledger.committed.contains("operation-0000000005")) << where;
  if (!store.reopen(ledger, where + ", then one more write")) return;
  store.reconcile_all(ledger, where);
  if (!store.reopen(ledger, where + ", reconciled")) return;
  store.end(ledger, where + ", reconciled");

  // An older copy of the file put back is a rollback, as ever.
  fs::copy_file(older, receipts, fs::copy_options::overwrite_existing);
  EXPECT_EQ(store.opening_answer(where + ", rolled back"), "operation_receipt_store_rollback") << where;
}

inline void sweep_anchor_fault(WriteStage stage, AfterFault then, const std::string& where,
                               const AnchorFaultWorld& world) {
  InProcessStore store(world);
  sweep_anchor_fault(stage, then, where, world, store);
}

}  // namespace zarim
