/*
 * Files the receipt store's secrets under one fixed service, so callers name only an account.
 * Copy, add and update hand the underlying store's status back unchanged and without a retry, and
 * keychain_receipt_error turns such a status into an ApiError.
 */
#include "desktop/src/receipts/receipt_keychain.h"

#include <utility>

namespace zarim {

SecretServiceReceiptKeychain::SecretServiceReceiptKeychain(std::shared_ptr<GenericPasswordStore> items)
    : items_(std::move(items)) {}

CopiedGenericPassword SecretServiceReceiptKeychain::copy(std::string_view account) {
  return items_->copy(kReceiptKeychainService, account);
}

KeychainStatus SecretServiceReceiptKeychain::add(std::string_view account,
                                                 std::span<const std::uint8_t> data) {
  return items_->add(kReceiptKeychainService, account, data);
}

KeychainStatus SecretServiceReceiptKeychain::update(std::string_view account,
                                                    std::span<const std::uint8_t> data) {
  return items_->update(kReceiptKeychainService, account, data);
}

// The message is the same for every status; the caller's code and the number in osCode tell
// failures apart.
ApiError keychain_receipt_error(std::string_view code, KeychainStatus status) {
  return api_error_with_details(code, "macOS Keychain could not complete the receipt operation.",
                                Json{{"osCode", os_code(status)}});
}

}  // namespace zarim
