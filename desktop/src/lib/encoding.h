#pragma once
// Text encodings of bytes: lowercase hex, standard Base64 (with padding) and
// Z85 (the ZeroMQ Base-85 alphabet).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarim {

using Bytes = std::vector<std::uint8_t>;

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Accepts either case; nullopt on odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space.
std::optional<Bytes> base64_decode(std::string_view text);

// Z85 needs a length divisible by 4 (encode) or 5 (decode); nullopt otherwise.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> z85_decode(std::string_view text);

}  // namespace zarim
