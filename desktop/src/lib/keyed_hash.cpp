#include "desktop/src/lib/keyed_hash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/siphash.h"

namespace zarim {

KeyedStringHash::KeyedStringHash() {
  std::uint8_t key[16];
  // Without the system's random source nothing the program would identify
  // or key could be trusted either.
  if (!fill_random(key).ok()) {
    std::fprintf(stderr, "fatal: the system entropy source failed\n");
    std::abort();
  }
  std::memcpy(&k0_, key, 8);
  std::memcpy(&k1_, key + 8, 8);
}

std::size_t KeyedStringHash::operator()(const std::string& text) const noexcept {
  return static_cast<std::size_t>(siphash64<1, 3>(k0_, k1_, text));
}

}  // namespace zarim
