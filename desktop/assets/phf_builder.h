#pragma once
// Build-time construction of the perfect-hash layout that asset_table.h looks up
// (hash-and-displace: keys are grouped into buckets by g, largest bucket first, and
// each bucket gets the first displacement pair that sends all its keys to free
// slots).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/assets/asset_table.h"

namespace zarim::assets {

struct PhfLayout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  // slot_of_key[i] is where keys[i] goes; every slot in [0, keys.size()) is used once.
  std::vector<std::uint32_t> slot_of_key;
};

// Keys must be distinct. Hash keys are tried from `first_hash_key` on, so the layout
// is reproducible for the same input. Nothing when the keys are not distinct or no
// layout was found (which for distinct keys does not happen in practice).
std::optional<PhfLayout> build_phf_layout(const std::vector<std::string>& keys,
                                          std::uint64_t first_hash_key = 0x7a6172696d2d3031ULL);

}  // namespace zarim::assets
