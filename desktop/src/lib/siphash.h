#pragma once
// SipHash with the round counts as parameters (c compression rounds per block, d
// finalization rounds), 64- or 128-bit output. The asset tables use SipHash-1-3
// with 128-bit output; the parameters let the code be checked against the
// published SipHash-2-4 reference vectors.

#include <array>
#include <cstdint>
#include <string_view>

namespace zarim {

struct SipHash128 {
  std::uint64_t first;   // the output's first 8 bytes, little-endian
  std::uint64_t second;  // the output's last 8 bytes, little-endian
};

template <int C, int D>
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data);

template <int C, int D>
SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

extern template std::uint64_t siphash64<2, 4>(std::uint64_t, std::uint64_t, std::string_view);
extern template std::uint64_t siphash64<1, 3>(std::uint64_t, std::uint64_t, std::string_view);
extern template SipHash128 siphash128<2, 4>(std::uint64_t, std::uint64_t, std::string_view);
extern template SipHash128 siphash128<1, 3>(std::uint64_t, std::uint64_t, std::string_view);

}  // namespace zarim
