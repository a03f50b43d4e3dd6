/*
 * Keeps one credential as a single Keychain item and turns the item store's statuses into the
 * vault's results. The service and account fixed at construction name the item for storing,
 * reading and removing alike, so all three act on the same entry. A missing item is an ordinary
 * answer when reading or removing; other failures carry the numeric status in the error's details.
 */
#include "platform/secret_store/keychain_credential_backend.h"

#include "platform/secret_store/generic_password.h"

namespace zarim {

ApiError keychain_error(std::string_view code, std::int32_t status) {
  return api_error_with_details(code, "macOS Keychain could not complete the operation.",
                                Json{{"osCode", status}});
}

KeychainCredentialBackend::KeychainCredentialBackend(std::shared_ptr<GenericPasswordStore> items,
                                                     std::string service, std::string account)
    : items_(std::move(items)), service_(std::move(service)), account_(std::move(account)) {}

Status KeychainCredentialBackend::store(std::span<const std::uint8_t> credential) {
  KeychainStatus status = items_->add(service_, account_, credential);
  // Adding comes first and the duplicate status selects the update, so no separate lookup is
  // needed. The update's status replaces the first one and is what the check below judges.
  if (status == KeychainStatus::kDuplicateItem) {
    status = items_->update(service_, account_, credential);
  }
  if (status != KeychainStatus::kSuccess) {
    return keychain_error("credential_vault_store_failed", os_code(status));
  }
  return ok_status();
}

Result<std::optional<SecretBytes>> KeychainCredentialBackend::read() {
  CopiedGenericPassword copied = items_->copy(service_, account_);
  if (copied.status == KeychainStatus::kItemNotFound) return std::optional<SecretBytes>();
  if (copied.status != KeychainStatus::kSuccess) {
    return keychain_error("credential_vault_read_failed", os_code(copied.status));
  }
  // Sizes 1 and 2560 pass; 0 and 2561 are refused.
  if (copied.data.size() == 0 || copied.data.size() > kMaxStoredCredentialBytes) {
    return new_api_error("vault_credential_invalid",
                         "The stored zarim credential has an invalid size.");
  }
  return std::optional<SecretBytes>(std::move(copied.data));
}

Result<bool> KeychainCredentialBackend::remove() {
  KeychainStatus status = items_->remove(service_, account_);
  if (status == KeychainStatus::kSuccess) return true;
  if (status == KeychainStatus::kItemNotFound) return false;
  return keychain_error("credential_vault_delete_failed", os_code(status));
}

}  // namespace zarim
