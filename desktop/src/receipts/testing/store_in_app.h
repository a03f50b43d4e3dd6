#pragma once
// Test support for command tests: a receipt store with in-memory Keychain
// items, opened in the application's data directory and put in its slot, so
// commands find it ready as they would after the first audited command.
// Header-only; for tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"
#include "desktop/src/state/app_state.h"

namespace zarim::testing {

// Null (with a test failure) when the store does not open.
inline std::shared_ptr<ReceiptStore> open_receipt_store_in_app(AppState& state,
                                                                const std::filesystem::path& app_data_dir) {
  ReceiptStoreDependencies deps;
  deps.keychain = std::make_shared<InMemoryReceiptKeychain>();
  auto opened = open_receipt_store(app_data_dir, deps);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
  if (!opened.ok()) return nullptr;
  auto& slot = *state.receipt_store;
  std::lock_guard lock(slot.mutex);
  slot.state = *opened;
  return *opened;
}

}  // namespace zarim::testing
