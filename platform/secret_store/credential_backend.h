#pragma once
// The storage behind the bearer vault: one credential, stored, read and
// deleted. The application's backend is the Secret Service item of
// keychain_credential_backend.h; tests put their own behind the vault.

#include <cstdint>
#include <optional>
#include <span>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/secret_buffer.h"

namespace zarim {

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  virtual Status store(std::span<const std::uint8_t> credential) = 0;
  // nullopt when no credential is stored.
  virtual Result<std::optional<SecretBytes>> read() = 0;
  // Whether a credential existed.
  virtual Result<bool> remove() = 0;
};

using CredentialVaultBackend = CredentialBackend;

}  // namespace zarim
