#pragma once
// The IPC invoke key: the secret the application's own page presents with
// every command. Made once per process.

#include <array>
#include <cstdint>
#include <string>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/secret_buffer.h"

namespace zarim {

inline constexpr std::size_t kInvokeKeyEntropyBytes = 16;
inline constexpr std::size_t kInvokeKeyLength = 20;

// Z85 of the bytes: 20 characters.
std::string invoke_key_from_bytes(const std::array<std::uint8_t, kInvokeKeyEntropyBytes>& bytes);

// 16 bytes from the system entropy source, Z85-encoded. Fails only when the
// entropy source does.
Result<SecretString> make_invoke_key();

}  // namespace zarim
