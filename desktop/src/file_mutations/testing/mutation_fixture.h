#pragma once
// Test support for the file mutation commands through the IPC driver: the
// workspace fixture with a ready receipt store (in-memory Keychain items),
// one opened folder, and helpers to read files, receipts and audit events.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"
#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim::testing {

class FileMutationTest : public WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    if (HasFatalFailure()) return;
    ReceiptStoreDependencies deps;
    deps.keychain = std::make_shared<InMemoryReceiptKeychain>();
    std::filesystem::create_directories(repo_.parent() / "app-data");
    auto store = open_receipt_store(repo_.parent() / "app-data", deps);
    ASSERT_TRUE(store.ok()) << store.error().message;
    store_ = *store;
    {
      std::lock_guard lock(state().receipt_store->mutex);
      state().receipt_store->state = store_;
    }
    root_ = folder("work");
    workspace_ = pick(root_);
    workspace_id_ = workspace_["id"].get<std::string>();
  }

  void TearDown() override {
    {
      std::lock_guard lock(state().receipt_store->mutex);
      state().receipt_store->state = new_api_error("operation_receipt_unavailable", "test over");
    }
    store_.reset();
  }

  // A fresh operation id of the admitted form.
  std::string next_operation_id() { return "op-test-" + std::to_string(1000000000 + ++operation_counter_); }

  // The request with "workspaceId" set.
  Json with_workspace(Json request) {
    request["workspaceId"] = workspace_id_;
    return request;
  }

  void put(const std::string& path, const std::string& content) {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << content;
  }
  std::string get(const std::string& path) {
    std::ifstream in(root_ / path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(root_ / path, ec).type() != std::filesystem::file_type::not_found;
  }

  // The stored receipt's state name, or "" when there is none.
  std::string receipt_state(const std::string& operation_id) {
    std::lock_guard lock(store_->receipt_mutex);
    auto it = store_->receipts.receipts.find(operation_id);
    if (it == store_->receipts.receipts.end()) return "";
    return std::string(receipt_state_wire_name(it->second.state));
  }
  std::optional<std::string> receipt_error(const std::string& operation_id) {
    std::lock_guard lock(store_->receipt_mutex);
    auto it = store_->receipts.receipts.find(operation_id);
    if (it == store_->receipts.receipts.end()) return std::nullopt;
    return it->second.error_code;
  }
  std::size_t receipt_count() {
    std::lock_guard lock(store_->receipt_mutex);
    return store_->receipts.receipts.size();
  }
// The event's details without the note that the audit kept it in memory.
  static Json details_of(const Json& audit) {
    Json details = audit["details"];
    details.erase("auditPersistenceCode");
    return details;
  }

  std::size_t shown_messages() { return dialogs_->messages.size(); }

  std::filesystem::path root_;
  Json workspace_;
  std::string workspace_id_;
  std::shared_ptr<ReceiptStore> store_;
  int operation_counter_ = 0;
};

// The action digest computed from its definition.
inline std::string expected_action_digest(std::string_view label, const std::string& workspace_id,
                                          std::initializer_list<std::string> fields) {
  std::string bytes(label);
  bytes.push_back('\0');
  bytes += workspace_id;
  for (const std::string& field : fields) {
    bytes.push_back('\0');
    bytes += field;
  }
  return sha256_hex(bytes);
}

}  // namespace zarim::testing
