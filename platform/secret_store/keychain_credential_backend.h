#pragma once
// The bearer vault's backend: one generic-password item (service, account)
// whose data is the credential's bytes and nothing else. Each call blocks on
// the Secret Service; callers run it on a blocking worker.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/secret_store/credential_backend.h"
#include "platform/secret_store/generic_password.h"

namespace zarim {

inline constexpr std::string_view kZarimBearerAccount = "zarim-bearer";
// Stored data outside 1..2560 bytes is refused on reading.
inline constexpr std::size_t kMaxStoredCredentialBytes = 2560;

// {code, "macOS Keychain could not complete the operation.", {"osCode": status}}.
ApiError keychain_error(std::string_view code, std::int32_t status);

class KeychainCredentialBackend : public CredentialBackend {
 public:
  KeychainCredentialBackend(std::shared_ptr<GenericPasswordStore> items, std::string service,
                            std::string account);

  // Adds the item; when it exists already, updates its data instead.
  Status store(std::span<const std::uint8_t> credential) override;
  Result<std::optional<SecretBytes>> read() override;
  Result<bool> remove() override;

 private:
  std::shared_ptr<GenericPasswordStore> items_;
  std::string service_;
  std::string account_;
};

}  // namespace zarim
