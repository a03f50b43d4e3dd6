/*
 * Computes a keyed hash by running a four-word state over the message and folding it to one or two
 * 64-bit words. absorb does the part both output sizes share, then siphash64 and siphash128
 * finalize with their own constants. The templates are defined here, so other sources can link
 * only the round counts instantiated at the end.
 */
#include "desktop/src/lib/siphash.h"

#include <bit>

namespace zarim {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Built by shifts, so the result does not depend on the host's byte order or on alignment. n must
// be at most 8; 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// Absorbs the message (compression rounds per 8-byte block, then the final block
// holding the length byte). `wide` selects the 128-bit variant's initial tweak.
template <int C>
State absorb(std::uint64_t k0, std::uint64_t k1, std::string_view data, bool wide) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // Whole blocks only: 19 bytes give 16 here and leave 3 for the last block.
  std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // At most 7 bytes remain, so the top byte is free for the length modulo 256. An empty message
  // still absorbs this block.
  std::uint64_t last = load_le(p + full, data.size() - full) |
                       (static_cast<std::uint64_t>(data.size() & 0xff) << 56);
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;
  return s;
}

}  // namespace

template <int C, int D>
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s = absorb<C>(k0, k1, data, false);
  s.v2 ^= 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template <int C, int D>
SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s = absorb<C>(k0, k1, data, true);
  s.v2 ^= 0xee;
  for (int r = 0; r < D; ++r) s.round();
  SipHash128 out;
  out.first = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The second word continues from the state that gave the first.
  s.v1 ^= 0xdd;
  for (int r = 0; r < D; ++r) s.round();
  out.second = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

template std::uint64_t siphash64<2, 4>(std::uint64_t, std::uint64_t, std::string_view);
template std::uint64_t siphash64<1, 3>(std::uint64_t, std::uint64_t, std::string_view);
template SipHash128 siphash128<2, 4>(std::uint64_t, std::uint64_t, std::string_view);
template SipHash128 siphash128<1, 3>(std::uint64_t, std::uint64_t, std::string_view);

}  // namespace zarim
