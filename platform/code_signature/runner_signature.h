#pragma once
// The browser runner's code signature: a detached Ed25519 signature in
// "<runner>.sig" beside the runner file, 128 lowercase hex digits and nothing
// else, over
//   "zarim-code/runner-code-signature/v1", 0x00,
//   "ai.zarim.code.browser-runner", 0x00,
//   the 32-byte SHA-256 of the runner file.
// The build signs with `zarim-sign-runner` and a private key kept outside the
// repository; the application and the runner verify with the public key
// configured at build time (ZARIM_RUNNER_SIGNING_PUBLIC_KEY), and with none
// configured every check fails.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "desktop/src/lib/crypto.h"

namespace zarim {

inline constexpr std::string_view kRunnerIdentifier = "ai.zarim.code.browser-runner";
inline constexpr std::string_view kRunnerSignatureLabel = "zarim-code/runner-code-signature/v1";
inline constexpr std::string_view kRunnerSignatureSuffix = ".sig";

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The signed message for a runner file with this digest.
std::vector<std::uint8_t> runner_signature_message(const Sha256Digest& file_digest);

// SHA-256 of a file read in 65536-byte pieces; nullopt on any open or read failure.
std::optional<Sha256Digest> sha256_of_file(const std::string& path);

// Whether `runner_path` (absolute) carries a valid signature under `key`:
// the ".sig" file beside it is a regular file (not a link) holding exactly
// 128 lowercase hex digits of a signature over the file's current digest.
bool verify_runner_signature(const std::string& runner_path, const Ed25519PublicKey& key);
// The same under the key configured at build time; false when none is.
bool verify_runner_signature(const std::string& runner_path);
std::optional<Ed25519PublicKey> configured_runner_signing_key();

// The 128 hex digits of the signature over `runner_path` with an Ed25519
// private key; nullopt when the file cannot be read or the key cannot sign.
std::optional<std::string> sign_runner_file(const std::string& runner_path, EVP_PKEY* private_key);

}  // namespace zarim
