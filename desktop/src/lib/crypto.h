#pragma once
// Digests, keyed digests and randomness on OpenSSL, and the identifier forms
// built from them.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/result.h"

namespace zarim {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

// SHA-256 over "<label>\0<data>", hex: the domain-separated digest form.
std::string domain_digest_hex(std::string_view label, std::string_view data);
// HMAC-SHA256 over "<label>\0<data>", hex.
std::string domain_hmac_hex(std::span<const std::uint8_t> key, std::string_view label,
                            std::string_view data);

// Cryptographically secure random bytes from the system entropy source.
// Fails only when the source itself fails.
Status fill_random(std::span<std::uint8_t> out);

// A random UUID version 4, lowercase hyphenated. Aborts if the system
// entropy source is unusable: no identifier may ever be predictable.
std::string uuid_v4();
// Whether `text` has the hyphenated lowercase form of a UUID (8-4-4-4-12).
bool is_hyphenated_lowercase_uuid(std::string_view text);

// "<prefix>-" followed by 32 lowercase hex digits of 16 random bytes.
std::string random_identifier(std::string_view prefix);

// An Ed25519 signature (RFC 8032, pure) of `message` under the 32-byte public
// key; false for any malformed key or signature.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key,
                    std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message);

// Constant-time comparison of two byte strings of any length.
bool constant_time_equal(std::string_view a, std::string_view b);

// SHA-256 and HMAC-SHA256 fed in pieces, for inputs that are never joined
// into one buffer (frame headers and megabyte payloads). Each is finished once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  EVP_MD_CTX* ctx_;
};

class HmacSha256Stream {
 public:
  explicit HmacSha256Stream(std::span<const std::uint8_t> key);
  ~HmacSha256Stream();
  HmacSha256Stream(const HmacSha256Stream&) = delete;
  HmacSha256Stream& operator=(const HmacSha256Stream&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  EVP_MAC_CTX* ctx_;
};

}  // namespace zarim
