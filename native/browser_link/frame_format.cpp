/*
 * Packs and unpacks the fixed frame header and computes and checks the tag over header and
 * payload. Building and decoding use the same byte offsets, so a field moved in one must move in
 * the other. Decoding accepts any bytes; magic, version, deadline and tag are separate checks that
 * the caller has to make.
 */
#include "native/browser_link/frame_format.h"

#include <openssl/crypto.h>

#include <cstring>

#include "desktop/src/lib/crypto.h"

namespace zarim::browser_link {

namespace {

// Bytes of value above width are dropped.
void put_le(std::uint8_t* at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint64_t get_le(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  // Starts at the highest byte; testing before the decrement ends the loop at 0 without the
  // unsigned index wrapping.
  for (std::size_t i = width; i-- > 0;) value = value << 8 | at[i];
  return value;
}

}  // namespace

FrameHeaderBytes build_frame_header(const FrameHeader& h) {
  FrameHeaderBytes b{};
  std::memcpy(b.data(), kFrameMagic.data(), kFrameMagic.size());
  put_le(b.data() + 8, kFrameVersion, 2);
  b[10] = h.kind;
  b[11] = h.direction;
  put_le(b.data() + 12, h.sequence, 8);
  put_le(b.data() + 20, h.payload_length, 4);
  put_le(b.data() + 24, h.deadline_ms, 8);
  put_le(b.data() + 32, h.workspace_generation, 8);
  std::memcpy(b.data() + 40, h.run_nonce.data(), h.run_nonce.size());
  std::memcpy(b.data() + 56, h.workspace_digest.data(), h.workspace_digest.size());
  std::memcpy(b.data() + 88, h.binding_digest.data(), h.binding_digest.size());
  return b;
}

FrameHeader decode_frame_header(const FrameHeaderBytes& b) {
  FrameHeader h;
  h.kind = b[10];
  h.direction = b[11];
  h.sequence = get_le(b.data() + 12, 8);
  h.payload_length = static_cast<std::uint32_t>(get_le(b.data() + 20, 4));
  h.deadline_ms = get_le(b.data() + 24, 8);
  h.workspace_generation = get_le(b.data() + 32, 8);
  std::memcpy(h.run_nonce.data(), b.data() + 40, h.run_nonce.size());
  std::memcpy(h.workspace_digest.data(), b.data() + 56, h.workspace_digest.size());
  std::memcpy(h.binding_digest.data(), b.data() + 88, h.binding_digest.size());
  return h;
}

bool has_frame_magic_and_version(const FrameHeaderBytes& b) {
  return std::memcmp(b.data(), kFrameMagic.data(), kFrameMagic.size()) == 0 &&
         get_le(b.data() + 8, 2) == kFrameVersion;
}

bool deadline_in_window(std::uint64_t now_ms, std::uint64_t deadline_ms) {
  // The first test keeps the subtraction from wrapping. With now 1000, a deadline of 61000 passes,
  // while 61001 and 1000 fail.
  return deadline_ms > now_ms && deadline_ms - now_ms <= kDeadlineWindowMillis;
}

SecretBytes compute_frame_mac(std::span<const std::uint8_t> key, const FrameHeaderBytes& header,
                              std::span<const std::uint8_t> payload) {
  HmacSha256Stream mac(key);
  mac.update(kFrameMacLabel);
  mac.update(std::string_view("\0", 1));
  // The whole header is covered, so changing its sequence, deadline or payload length also
  // invalidates the tag.
  mac.update(header);
  mac.update(payload);
  Sha256Digest tag = mac.finish();
  SecretBytes out(tag.size());
  std::memcpy(out.data(), tag.data(), tag.size());
  // Clears the stack copy; a plain memset before return could be optimized away.
  OPENSSL_cleanse(tag.data(), tag.size());
  return out;
}

BrowserErrorCode verify_frame_mac(std::span<const std::uint8_t> key, const FrameHeaderBytes& header,
                                  std::span<const std::uint8_t> payload,
                                  std::span<const std::uint8_t> tag) {
  const SecretBytes expected = compute_frame_mac(key, header, payload);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  if (tag.size() != expected.size()) return BrowserErrorCode::kAuthenticationFailed;
  return CRYPTO_memcmp(expected.data(), tag.data(), tag.size()) == 0
             ? BrowserErrorCode::kOk
             : BrowserErrorCode::kAuthenticationFailed;
}

}  // namespace zarim::browser_link
