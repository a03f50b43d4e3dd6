/*
 * Draws random bytes, encodes them as the key text and wipes the raw bytes once that text exists.
 */
#include "platform/gtk_shell/invoke_key.h"

#include <openssl/crypto.h>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"

namespace zarim {

std::string invoke_key_from_bytes(const std::array<std::uint8_t, kInvokeKeyEntropyBytes>& bytes) {
  // 16 is a multiple of 4, so the encoding always succeeds.
  return *z85_encode(bytes);
}

Result<SecretString> make_invoke_key() {
  std::array<std::uint8_t, kInvokeKeyEntropyBytes> bytes{};
  Status drawn = fill_random(bytes);
  if (!drawn.ok()) return std::move(drawn).error();
  SecretString key(invoke_key_from_bytes(bytes));
  // Unlike a plain memset of a dying local, this wipe is not optimised away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace zarim
