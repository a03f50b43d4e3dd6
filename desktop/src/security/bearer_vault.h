#pragma once
// The bearer credential vault: the service's session credential kept in the
// Keychain item (service "ai.zarim.code", account "zarim-bearer"), handed to
// the page at most once per process. Credentials of other providers are
// refused. Every function here blocks on the backend: run it on a blocking
// worker. The credential never reaches an error, an audit event or a log.

#include <optional>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/secret_buffer.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

inline constexpr std::size_t kMinBearerBytes = 16;
inline constexpr std::size_t kMaxBearerBytes = 2560;

// Length 16..2560 UTF-8 bytes, no White_Space, no control character; and, if
// the high-confidence secret pattern matches it, the shape of the service's
// own session token (a JSON Web Token with the expected header and claims).
// `credential` must be valid UTF-8.
Status validate_bearer(std::string_view credential);

// get_zarim_bearer: the stored credential (nullopt when none is stored), once
// per process. A failed backend read leaves the vault unhydrated, so a later
// call may try again.
Result<std::optional<SecretString>> hydrate_bearer(BearerVault& vault);

// store_zarim_bearer: validates, stores, reads back and compares. The
// credential is zeroed when this returns, whatever the outcome.
Status store_and_verify_bearer(BearerVault& vault, SecretString credential);

// delete_zarim_bearer: whether a credential was stored.
Result<bool> delete_stored_bearer(BearerVault& vault);

}  // namespace zarim
