#pragma once
// Minisign public keys and signatures, verified with OpenSSL.
//
// Public-key file: "untrusted comment: <text>\n" and the Base64 of 42 bytes:
// "Ed", the 8-byte key id and the 32-byte Ed25519 public key.
// Signature file: "untrusted comment: <text>\n", the Base64 of 74 bytes
// ("Ed" for a signature over the file itself or "ED" for one over its
// BLAKE2b-512 digest, the key id, the 64-byte signature), then
// "trusted comment: <text>\n" and the Base64 of the 64-byte global signature
// over the file signature followed by the trusted comment's text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "desktop/src/lib/result.h"

namespace zarim {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Errors carry the code "update_signature_invalid" and say what is wrong.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The public-key file given as Base64 of its text (the configuration's form).
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text);
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);
Result<MinisignSignature> decode_minisign_signature(std::string_view base64_text);

// Checks, in order, the key id, the signature over `message` and the global
// signature over the trusted comment. Only after success may the trusted
// comment be believed.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::span<const std::uint8_t> message);

}  // namespace zarim
