#pragma once
// The Keychain items of the receipt store: generic passwords of one fixed
// service, one per account, holding exact binary values. Everything the store
// does with the Keychain goes through ReceiptKeychain, so that tests can run
// on an in-memory item set and fail the N-th call (testing/).
//
// Calls block (D-Bus, possibly an unlock prompt): the store makes them on its
// initialisation thread and on the writing thread, never on the main thread
// or with the receipt-store slot lock held.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/src/lib/api_error.h"
#include "platform/secret_store/generic_password.h"

namespace zarim {

inline constexpr std::string_view kReceiptKeychainService = "ai.zarim.code.operation-receipts.v1";
inline constexpr std::string_view kHmacKeyAccount = "hmac-key";
inline constexpr std::string_view kEncryptionKeyAccount = "encryption-key";
inline constexpr std::string_view kDeviceKeyAccount = "device-attestation-key";
inline constexpr std::string_view kReceiptAnchorAccount = "receipt-rollback-anchor";
inline constexpr std::string_view kAuditAnchorAccount = "audit-rollback-anchor";

class ReceiptKeychain {
 public:
  virtual ~ReceiptKeychain() = default;
  // The item's whole data; kItemNotFound when there is none.
  virtual CopiedGenericPassword copy(std::string_view account) = 0;
  // kDuplicateItem when the item exists (its data untouched).
  virtual KeychainStatus add(std::string_view account, std::span<const std::uint8_t> data) = 0;
  // kItemNotFound when there is no item.
  virtual KeychainStatus update(std::string_view account, std::span<const std::uint8_t> data) = 0;
};

// The items of kReceiptKeychainService in the session's Secret Service.
class SecretServiceReceiptKeychain : public ReceiptKeychain {
 public:
  explicit SecretServiceReceiptKeychain(std::shared_ptr<GenericPasswordStore> items);
  CopiedGenericPassword copy(std::string_view account) override;
  KeychainStatus add(std::string_view account, std::span<const std::uint8_t> data) override;
  KeychainStatus update(std::string_view account, std::span<const std::uint8_t> data) override;

 private:
  std::shared_ptr<GenericPasswordStore> items_;
};

// {code, "macOS Keychain could not complete the receipt operation.", {"osCode": status}}.
ApiError keychain_receipt_error(std::string_view code, KeychainStatus status);

}  // namespace zarim
