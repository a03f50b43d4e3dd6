/*
 * Searches for a hash key and one displacement pair per bucket that together give n distinct keys
 * n different slots. build_phf_layout deals with empty and duplicate input, then runs try_hash_key
 * on successive hash keys until one succeeds. Each attempt starts afresh and keeps nothing from a
 * failed one.
 */
#include "desktop/assets/phf_builder.h"

#include <algorithm>
#include <set>

namespace zarim::assets {

namespace {

// Larger buckets make the displacement table shorter but each bucket harder to place.
constexpr std::uint32_t kKeysPerBucket = 5;
constexpr int kHashKeyAttempts = 64;

std::optional<PhfLayout> try_hash_key(const std::vector<std::string>& keys,
                                      std::uint64_t hash_key) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  // Rounds up, so 21 keys give 5 buckets, and any non-empty input has at least one to take the
  // remainder by.
  const std::uint32_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<PhfHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(phf_hash(hash_key, k));

  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::uint32_t> order(bucket_count);
  for (std::uint32_t b = 0; b < bucket_count; ++b) order[b] = b;
  // Big buckets need several free slots at once, so they go first while most are free. The stable
  // sort keeps equal-sized buckets in index order, which keeps the result reproducible.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  PhfLayout layout;
  layout.hash_key = hash_key;
  layout.displacements.assign(bucket_count, Displacement{0, 0});
  layout.slot_of_key.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::uint32_t> slots;
  for (std::uint32_t b : order) {
    if (buckets[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        slots.clear();
        Displacement d{d1, d2};
        bool ok = true;
        for (std::uint32_t i : buckets[b]) {
          // Must give the same slot as phf_slot, or lookups would miss. For example, d1=1, d2=2,
          // f1=3, f2=4 and n=7 give 9 % 7 = 2.
          std::uint32_t s = (d.d2 + hashes[i].f2 + d.d1 * hashes[i].f1) % n;
          // taken knows only the buckets already placed; slots catches two keys of this bucket
          // landing together.
          if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(s);
        }
        if (!ok) continue;
        layout.displacements[b] = d;
        for (std::size_t j = 0; j < buckets[b].size(); ++j) {
          taken[slots[j]] = true;
          layout.slot_of_key[buckets[b][j]] = slots[j];
        }
        placed = true;
      }
    }
    // One bucket that cannot be placed spoils the whole attempt, so the caller moves on to the
    // next hash key.
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

std::optional<PhfLayout> build_phf_layout(const std::vector<std::string>& keys,
                                          std::uint64_t first_hash_key) {
  // Returning here keeps n = 0 away from the remainder operations.
  if (keys.empty()) return PhfLayout{first_hash_key, {}, {}};
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  for (int attempt = 0; attempt < kHashKeyAttempts; ++attempt) {
    if (auto layout = try_hash_key(keys, first_hash_key + static_cast<std::uint64_t>(attempt))) {
      return layout;
    }
  }
  return std::nullopt;
}

}  // namespace zarim::assets
