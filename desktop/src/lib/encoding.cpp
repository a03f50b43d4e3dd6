/*
 * Converts bytes to hex, Base64 and Z85 text and back. Encoders take fixed-size groups, pack each
 * into an integer and index an alphabet with its digits; the Base64 and Z85 decoders undo this
 * through reverse tables built from the same alphabets, so the two directions cannot drift apart.
 * Decoders return nullopt at the first malformed group, dropping what was decoded so far, while
 * empty input gives an empty result.
 */
#include "desktop/src/lib/encoding.h"

#include <array>

#include "desktop/src/lib/byte_span.h"

namespace zarim {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kZ85Alphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inverts an alphabet into a table indexed by byte value, with -1 for characters outside it.
// Passing n explicitly keeps the literal's terminating zero out of the table.
constexpr std::array<int, 256> make_reverse(const char* alphabet, int n) {
  std::array<int, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < n; ++i) r[static_cast<unsigned char>(alphabet[i])] = i;
  return r;
}
constexpr auto kBase64Reverse = make_reverse(kBase64Alphabet, 64);
constexpr auto kZ85Reverse = make_reverse(kZ85Alphabet, 85);

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xf]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(kBase64Alphabet[v >> 6 & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // A lone byte fills one digit and two bits of the next; the other four bits stay zero. For "f"
    // (0x66) the digits are 25 and 32, giving "Zg==".
    std::uint32_t v = bytes[i] << 16;
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(kBase64Alphabet[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
      } else {
        // Once a '=' was seen, a later ordinary character in the group is refused, as in "Zg=v".
        if (pad) return std::nullopt;
        // The cast keeps bytes above 0x7f from becoming negative indexes where char is signed.
        v[j] = kBase64Reverse[static_cast<unsigned char>(c)];
        if (v[j] < 0) return std::nullopt;
      }
    }
    std::uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // Each '=' stands for one byte fewer: one leaves two bytes of the group, two leave one.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Non-canonical trailing bits are refused.
    if (pad == 2 && (v[1] & 15)) return std::nullopt;
    // Three digits carry 18 bits for 16 bits of data, so the last two must be zero. "Zm8=" passes
    // (8 is digit 60), "Zm9=" does not (61 & 3 is 1).
    if (pad == 1 && (v[2] & 3)) return std::nullopt;
  }
  return out;
}

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    // The first byte is widened before the shift because, as an int, its top bit would land in the
    // sign bit.
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 24 | bytes[i + 1] << 16 |
                      bytes[i + 2] << 8 | bytes[i + 3];
    char group[5];
    // Division yields the least significant digit first, so the group is filled from its end.
    for (int j = 4; j >= 0; --j) {
      group[j] = kZ85Alphabet[v % 85];
      v /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::optional<Bytes> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 5 * 4);
  for (size_t i = 0; i < text.size(); i += 5) {
    // Five digits can reach 85^5 - 1 = 4,437,053,124, above the 32-bit limit, so the sum needs 64
    // bits for the range check below to see the excess.
    std::uint64_t v = 0;
    for (int j = 0; j < 5; ++j) {
      int d = kZ85Reverse[static_cast<unsigned char>(text[i + j])];
      if (d < 0) return std::nullopt;
      v = v * 85 + d;
    }
    if (v > 0xffffffffULL) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace zarim
