#include "desktop/src/receipts/receipt_keychain.h"

namespace zarim {

CopiedGenericPassword SecretServiceReceiptKeychain::copy(std::string_view account) {
  return copy_generic_password(kReceiptKeychainService, account);
}

KeychainStatus SecretServiceReceiptKeychain::add(std::string_view account,
                                                 std::span<const std::uint8_t> data) {
  return add_generic_password(kReceiptKeychainService, account, data);
}

KeychainStatus SecretServiceReceiptKeychain::update(std::string_view account,
                                                    std::span<const std::uint8_t> data) {
  return update_generic_password(kReceiptKeychainService, account, data);
}

ApiError keychain_receipt_error(std::string_view code, KeychainStatus status) {
  return api_error_with_details(code, "macOS Keychain could not complete the receipt operation.",
                                Json{{"osCode", os_code(status)}});
}

}  // namespace zarim
