/*
 * Finds stored files and page hashes in perfect-hash tables and decodes the files. A key is hashed
 * once, the hash picks a displacement pair, the pair picks one slot, and comparing the keys
 * settles whether it is present. File lookups also check the record's range against the blob, so
 * get_asset can slice it directly and pass the slice to the Brotli decoder. Returned views point
 * into the table's data, which has to outlive them.
 */
#include "desktop/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "desktop/src/lib/siphash.h"

namespace zarim::assets {

PhfHashes phf_hash(std::uint64_t hash_key, std::string_view key) {
  SipHash128 h = siphash128<1, 3>(0, hash_key, key);
  return {static_cast<std::uint32_t>(h.first >> 32), static_cast<std::uint32_t>(h.first),
          static_cast<std::uint32_t>(h.second)};
}

// The number of displacements and entry_count are divisors and must not be zero; phf_find checks
// both. With d1 = 2, d2 = 3, f1 = 5, f2 = 4 and 7 entries, the slot is (3 + 4 + 10) % 7 = 3.
std::uint32_t phf_slot(const PhfHashes& h, std::span<const Displacement> displacements,
                       std::uint32_t entry_count) {
  const Displacement& d =
      displacements[h.g % static_cast<std::uint32_t>(displacements.size())];
  return (d.d2 + h.f2 + d.d1 * h.f1) % entry_count;
}

namespace {

template <typename Entry>
const Entry* phf_find(std::uint64_t hash_key, std::span<const Displacement> displacements,
                      std::span<const Entry> entries, std::string_view key) {
  if (displacements.empty() || entries.empty()) return nullptr;
  std::uint32_t slot = phf_slot(phf_hash(hash_key, key), displacements,
                                static_cast<std::uint32_t>(entries.size()));
  const Entry& e = entries[slot];
  // An absent key also lands on some slot, so only this comparison tells the two apart.
  return e.key == key ? &e : nullptr;
}

}  // namespace

const AssetRecord* EmbeddedAssets::find(std::string_view key) const {
  const AssetRecord* r = phf_find(data_.hash_key, data_.displacements, data_.entries, key);
  // Widened before adding, so that where size_t has 64 bits a large offset plus length does not
  // wrap and pass as in range.
  if (r == nullptr || std::size_t{r->offset} + r->length > data_.blob.size()) return nullptr;
  return r;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get_asset(std::string_view key) const {
  const AssetRecord* r = find(key);
  if (r == nullptr) return std::nullopt;
  return brotli_decompress(data_.blob.subspan(r->offset, r->length));
}

std::vector<AssetEntryView> EmbeddedAssets::iterate_assets() const {
  std::vector<AssetEntryView> out;
  out.reserve(data_.entries.size());
  for (const auto& e : data_.entries) {
    if (std::size_t{e.offset} + e.length > data_.blob.size()) continue;
    out.push_back({e.key, data_.blob.subspan(e.offset, e.length)});
  }
  return out;
}

// Duplicates are kept here; complete_page_policy drops them. A page without an entry gets the
// global hashes alone.
std::vector<CspHash> EmbeddedAssets::policy_hashes(std::string_view page_key) const {
  std::vector<CspHash> out(data_.global_hashes.begin(), data_.global_hashes.end());
  if (const PageHashes* page =
          phf_find(data_.page_hash_key, data_.page_displacements, data_.pages, page_key)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  constexpr std::size_t kChunk = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kChunk> output;
  std::size_t consumed = 0;
  for (;;) {
    // A 10000-byte stream goes in as 4096, 4096 and 1808 bytes when each chunk is used up.
    std::size_t chunk = std::min(kChunk, stream.size() - consumed);
    const std::uint8_t* next_in = stream.data() + consumed;
    std::size_t avail_in = chunk;
    BrotliDecoderResult result;
    // Input left over from one round is offered again until the decoder has no more output
    // pending; the output buffer is reused each time.
    do {
      std::uint8_t* next_out = output.data();
      std::size_t avail_out = output.size();
      result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out,
                                             &next_out, nullptr);
      out.insert(out.end(), output.data(), next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    consumed += chunk - avail_in;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the value is not what was stored.
        if (consumed != stream.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // An empty stream ends here too: zero bytes consumed equals its size.
        if (consumed == stream.size()) return std::nullopt;  // ended early
        break;
      default:
        return std::nullopt;
    }
  }
}

}  // namespace zarim::assets
