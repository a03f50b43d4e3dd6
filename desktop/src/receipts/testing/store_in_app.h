#pragma once
// Test support for command tests: a receipt store with in-memory Keychain
// items, opened in the application's data directory and put in its slot, so
// commands find it ready as they would after the first audited command.
// Header-only; for tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"
#include "desktop/src/state/app_state.h"

namespace zarim::testing {

// Null (with a test failure) when the store does not open.
inline std::shared_ptr<ReceiptStore> open_in_memory_receipt_store(const std::filesystem::path& app_data_dir) {
  ReceiptStoreDependencies deps;
  deps.keychain = std::make_shared<InMemoryReceiptKeychain>();
  auto opened = open_receipt_store(app_data_dir, deps);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
  if (!opened.ok()) return nullptr;
  return *opened;
}

// Null (with a test failure) when the store does not open.
inline std::shared_ptr<ReceiptStore> open_receipt_store_in_app(AppState& state,
                                                                const std::filesystem::path& app_data_dir) {
  auto store = open_in_memory_receipt_store(app_data_dir);
  if (!store) return nullptr;
  auto& slot = *state.receipt_store;
  std::lock_guard lock(slot.mutex);
  slot.state = store;
  return store;
}

// The same in the data directory the application's set-up gave the slot,
// which then no longer reports the store as still opening. Null (with a test
// failure) when the slot has no directory or the store does not open.
inline std::shared_ptr<ReceiptStore> open_receipt_store_in_seeded_slot(const AppState& state) {
  auto& slot = *state.receipt_store;
  std::optional<std::filesystem::path> app_data_dir;
  {
    std::lock_guard lock(slot.mutex);
    app_data_dir = slot.app_data_dir;
  }
  EXPECT_TRUE(app_data_dir.has_value()) << "the receipt store's slot has no data directory";
  if (!app_data_dir) return nullptr;
  auto store = open_in_memory_receipt_store(*app_data_dir);
  if (!store) return nullptr;
  std::lock_guard lock(slot.mutex);
  slot.state = store;
  slot.initializing = false;
  return store;
}

}  // namespace zarim::testing
