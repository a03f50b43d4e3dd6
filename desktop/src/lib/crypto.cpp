/*
 * Takes SHA-256 and HMAC digests through OpenSSL, makes random identifiers from the system's
 * entropy, checks Ed25519 signatures and compares secrets. The stream classes own an OpenSSL
 * context from constructor to destructor: update may be called many times, then finish once. The
 * digest code holds an exit fence pass while it works in OpenSSL. A stream step that fails ends
 * the program, whereas fill_random returns its error to the caller.
 */
#include "desktop/src/lib/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "desktop/src/lib/byte_span.h"
#include "desktop/src/lib/exit_fence.h"

namespace zarim {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  // A named local, so the pass is held until the function returns and covers the whole OpenSSL
  // call.
  const ExitFence::Pass pass = pass_exit_fence();
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }
std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_encode(sha256(data)); }

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  const ExitFence::Pass pass = pass_exit_fence();
  Sha256Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  return hmac_sha256(key, as_bytes(data));
}

// Both domain functions stream the label, the zero byte and the data: the
// data (a whole store file's text, or an identity) is never copied, so no
// copy is left to wipe.
std::string domain_digest_hex(std::string_view label, std::string_view data) {
  Sha256Stream digest;
  digest.update(label);
  // The zero byte keeps label and data apart: without it "ab" with "c" and "a" with "bc" would
  // give the same digest. This holds as long as labels contain no zero byte. The length 1 is
  // needed, as a view made from the bare literal would be empty.
  digest.update(std::string_view("\0", 1));
  digest.update(data);
  return hex_encode(digest.finish());
}

std::string domain_hmac_hex(std::span<const std::uint8_t> key, std::string_view label,
                            std::string_view data) {
  HmacSha256Stream mac(key);
  mac.update(label);
  mac.update(std::string_view("\0", 1));
  mac.update(data);
  return hex_encode(mac.finish());
}

Status fill_random(std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // A request of 600 bytes is filled in steps of 256, 256 and 88. An empty span makes no call
    // and succeeds.
    size_t chunk = std::min<size_t>(256, out.size() - done);  // getentropy's limit
    if (getentropy(out.data() + done, chunk) != 0) {
      // Chunks filled before the failure stay in out, so the caller must not use the buffer after
      // an error.
      return io_api_error_errno("system entropy source failed", errno);
    }
    done += chunk;
  }
  return ok_status();
}

namespace {
// For callers that return a plain string and cannot report an error: stopping is better than an
// identifier made from unfilled bytes.
void must_fill(std::span<std::uint8_t> out) {
  auto st = fill_random(out);
  if (!st.ok()) {
    std::fprintf(stderr, "fatal: %s\n", st.error().message.c_str());
    std::abort();
  }
}
}  // namespace

bool is_hyphenated_lowercase_uuid(std::string_view text) {
  // 32 hex digits and 4 dashes.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Checks the form alone: the version and variant digits may be any hex digit, and capital
    // letters are refused.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string uuid_v4() {
  std::uint8_t b[16];
  must_fill(b);
  // Sets the version: the high half of byte 6 becomes 4, so 0xab turns into 0x4b and the third
  // group starts with "4".
  b[6] = (b[6] & 0x0f) | 0x40;
  // Sets the variant: the top two bits become 10, so 0xff turns into 0xbf and the fourth group
  // starts with 8, 9, a or b.
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = hex_encode(std::span<const std::uint8_t>(b, 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string random_identifier(std::string_view prefix) {
  std::uint8_t b[16];
  must_fill(b);
  // All 128 bits stay random here, as no version or variant is set; the result is the prefix, a
  // dash and 32 hex digits.
  return std::string(prefix) + "-" + hex_encode(std::span<const std::uint8_t>(b, 16));
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key,
                    std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message) {
  using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
               &EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL refuses one here.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result is 1 for a match, while a mismatch or an error gives another value, so a plain
  // truth test would accept negative error codes.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so the time can reveal the length but not where the contents
  // differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
// The digest engine failing on a valid context means the library itself is
// unusable; nothing may go on as if a digest had been taken.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fatal: %s failed\n", what);
    std::abort();
  }
}
}  // namespace

Sha256Stream::Sha256Stream() : ctx_(nullptr) {
  const ExitFence::Pass pass = pass_exit_fence();
  // Allocated in the body and not in the initialiser list, so that the pass is already held.
  ctx_ = EVP_MD_CTX_new();
  require(ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1, "SHA-256 init");
}

Sha256Stream::~Sha256Stream() {
  const ExitFence::Pass pass = pass_exit_fence();
  EVP_MD_CTX_free(ctx_);
}

void Sha256Stream::update(std::span<const std::uint8_t> data) {
  const ExitFence::Pass pass = pass_exit_fence();
  require(EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1, "SHA-256 update");
}

void Sha256Stream::update(std::string_view data) { update(as_bytes(data)); }

Sha256Digest Sha256Stream::finish() {
  const ExitFence::Pass pass = pass_exit_fence();
  Sha256Digest out{};
  unsigned int len = 0;
  // The context is not set up again afterwards, so a stream yields one digest and takes no more
  // data.
  require(EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == out.size(), "SHA-256 final");
  return out;
}

HmacSha256Stream::HmacSha256Stream(std::span<const std::uint8_t> key) : ctx_(nullptr) {
  const ExitFence::Pass pass = pass_exit_fence();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  require(mac != nullptr, "HMAC fetch");
  ctx_ = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so this one can go at once.
  EVP_MAC_free(mac);
  // A writable array because the OpenSSL call takes a non-const pointer; the length 0 below makes
  // it measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  require(ctx_ != nullptr && EVP_MAC_init(ctx_, key.data(), key.size(), params) == 1, "HMAC init");
}

HmacSha256Stream::~HmacSha256Stream() {
  const ExitFence::Pass pass = pass_exit_fence();
  EVP_MAC_CTX_free(ctx_);
}

void HmacSha256Stream::update(std::span<const std::uint8_t> data) {
  const ExitFence::Pass pass = pass_exit_fence();
  require(EVP_MAC_update(ctx_, data.data(), data.size()) == 1, "HMAC update");
}

void HmacSha256Stream::update(std::string_view data) { update(as_bytes(data)); }

Sha256Digest HmacSha256Stream::finish() {
  const ExitFence::Pass pass = pass_exit_fence();
  Sha256Digest out{};
  std::size_t len = 0;
  // out.size() is the room OpenSSL may fill, and len must come back as the full 32 bytes.
  require(EVP_MAC_final(ctx_, out.data(), &len, out.size()) == 1 && len == out.size(), "HMAC final");
  return out;
}

}  // namespace zarim
