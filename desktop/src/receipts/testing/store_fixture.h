/*
 * Gives each test an empty application directory, a fresh set of Keychain items, a file layer that
 * can be told to fail and a clock that stands still until it is moved. deps() hands these to
 * open_receipt_store, and reopen() imitates a restart: files and Keychain items stay, while the
 * store is read in anew. The static helpers take admission outcomes apart and build a result to
 * match write_request().
 */
#pragma once
// Test support: a receipt store in a temporary application data directory,
// with in-memory Keychain items, injectable file-call failures and a manual
// clock. Header-only; for tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"

namespace zarim {

class ReceiptStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-receipt-store-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    app_dir_ = pattern;
    keychain_ = std::make_shared<InMemoryReceiptKeychain>();
    fs_ = std::make_shared<FaultInjectingFsOps>();
    // This is 2025-06-15T15:06:40Z in Unix seconds; tests work out their cutoffs from it.
    now_ = std::make_shared<UtcInstant>(UtcInstant{1'750'000'000, 0});
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(app_dir_);
  }

  ReceiptStoreDependencies deps() {
    ReceiptStoreDependencies d;
    d.keychain = keychain_;
    // A plain pointer, so fs_ must outlive the store; TearDown releases store_ first.
    d.fs = fs_.get();
    // The lambda captures the shared pointer and not the time, so advance() also reaches a store
    // that is already open.
    d.clock = [now = now_] { return *now; };
    return d;
  }

  Result<std::shared_ptr<ReceiptStore>> open() { return open_receipt_store(app_dir_, deps()); }

  // Opens (after releasing any open store) and expects success.
  ReceiptStore& reopen() {
    // References from earlier calls end here, unless another shared pointer keeps that store
    // alive.
    store_.reset();
    auto opened = open();
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().code + ": " + opened.error().message);
    store_ = opened.ok() ? *opened : nullptr;
    return *store_;
  }

  std::filesystem::path store_dir() const { return app_dir_ / "operation-receipts" / "v1"; }

  void advance(std::int64_t seconds) { now_->seconds += seconds; }

  // A write request of a fresh 16+ byte id.
  NativeOperationRequest write_request(const std::string& id, std::string mode = "ask") {
    NativeOperationRequest r;
    r.operation_id = id;
    r.workspace_id = "ws-1";
    r.workspace_root_identity = std::string(64, 'e');
    r.permission_mode = std::move(mode);
    r.action_sha256 = std::string(64, 'a');
    // The class is given twice, as text and as an enum; change both together.
    r.facts["operationClass"] = "write_file";
    r.operation_class = OperationClass::kWriteFile;
    return r;
  }

  static NativeOperationToken admitted(const AdmissionOutcome& outcome) {
    if (const auto* a = std::get_if<AdmissionAdmitted>(&outcome)) return a->token;
    // The test is marked as failed but runs on, with an empty token.
    ADD_FAILURE() << "not admitted: "
                  << (std::holds_alternative<AdmissionRefused>(outcome)
                          ? std::get<AdmissionRefused>(outcome).error.code
                          : std::string("replay or failed"));
    return {};
  }

  static std::string refused_code(const AdmissionOutcome& outcome) {
    if (const auto* r = std::get_if<AdmissionRefused>(&outcome)) return r->error.code;
    return "<not refused>";
  }

  static FileReceiptResult write_result() {
    FileReceiptResult f;
    f.action = "write_file";
    // The same digest as in write_request(), so that the result names the admitted action.
    f.action_sha256 = std::string(64, 'a');
    f.result_sha256 = std::string(64, 'b');
    f.bytes_written = 3;
    return f;
  }

  std::filesystem::path app_dir_;
  std::shared_ptr<InMemoryReceiptKeychain> keychain_;
  std::shared_ptr<FaultInjectingFsOps> fs_;
  std::shared_ptr<UtcInstant> now_;
  std::shared_ptr<ReceiptStore> store_;
};

}  // namespace zarim
