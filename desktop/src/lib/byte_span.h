#pragma once
// A text's bytes, seen as the unsigned bytes that the digest, encoding and
// secret-storage functions take. The view borrows the text's storage.

#include <cstdint>
#include <span>
#include <string_view>

namespace zarim {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zarim
