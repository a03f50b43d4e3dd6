#pragma once
// Test support: the receipt store's Keychain items as files of one directory,
// so that they outlive a process killed in the middle of its work (crash
// tests). Each write replaces the item's file atomically, as the Keychain
// replaces an item's data.

#include <filesystem>

#include "desktop/src/receipts/receipt_keychain.h"

namespace zarim {

class FileReceiptKeychain : public ReceiptKeychain {
 public:
  explicit FileReceiptKeychain(std::filesystem::path directory);

  CopiedGenericPassword copy(std::string_view account) override;
  KeychainStatus add(std::string_view account, std::span<const std::uint8_t> data) override;
  KeychainStatus update(std::string_view account, std::span<const std::uint8_t> data) override;

 private:
  KeychainStatus replace(std::string_view account, std::span<const std::uint8_t> data);
  std::filesystem::path directory_;
};

}  // namespace zarim
