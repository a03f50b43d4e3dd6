#pragma once
// The embedded web interface: a read-only perfect-hash table from path ("/" +
// path in the web folder) to a Brotli stream of the file, plus the
// content-security hashes that pages are served with.
//
// Lookup: SipHash-1-3-128 of the key's bytes with keys (0, hash_key) gives P and
// Q; g = high 32 bits of P, f1 = low 32 bits of P, f2 = low 32 bits of Q. The
// displacement pair (d1, d2) at g mod |displacements| selects entry
// (d2 + f2 + d1 * f1) mod |entries| (32-bit wrapping arithmetic); the key is present
// only when that entry's key is byte-for-byte equal. One hash, one comparison, no
// probing. The same scheme maps page paths to their own script hashes.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zarim::assets {

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct PhfHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

PhfHashes phf_hash(std::uint64_t hash_key, std::string_view key);

// Index of the only entry that can hold a key with these hashes.
std::uint32_t phf_slot(const PhfHashes& h, std::span<const Displacement> displacements,
                       std::uint32_t entry_count);

// A stored file: its key and where its Brotli stream lies in the table's blob.
struct AssetRecord {
  std::string_view key;
  std::uint32_t offset;
  std::uint32_t length;
};

enum class CspHashKind { kScript, kStyle };

// A source expression such as "'sha256-<base64>'".
struct CspHash {
  CspHashKind kind;
  std::string_view text;
};

struct PageHashes {
  std::string_view key;
  std::span<const CspHash> hashes;
};

// The static description of one table, as the build tool generates it.
struct AssetTableData {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> displacements;
  std::span<const AssetRecord> entries;
  std::span<const std::uint8_t> blob;
  // Digests of the scripts the shell places into every page.
  std::span<const CspHash> global_hashes;
  std::uint64_t page_hash_key = 0;
  std::span<const Displacement> page_displacements;
  std::span<const PageHashes> pages;
};

struct AssetEntryView {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

// Read-only and safe to use from any thread at once; every lookup works on its own
// buffers and nothing decompressed is kept.
class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;  // an empty table: every key absent
  explicit EmbeddedAssets(AssetTableData data) : data_(data) {}

  // The decompressed file, or nothing when the key is absent or its stream does not
  // decode completely.
  std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const;

  // Whether the key is stored (no decompression).
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Every entry in table order, still compressed.
  std::vector<AssetEntryView> iterate_assets() const;

  // The global script hashes, then the page's own.
  std::vector<CspHash> policy_hashes(std::string_view page_key) const;

  const AssetTableData& data() const { return data_; }

 private:
  const AssetRecord* find(std::string_view key) const;
  AssetTableData data_;
};

// Decodes a complete Brotli stream through 4096-byte working buffers into a buffer
// that starts at the compressed size. Nothing for a truncated or corrupt stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace zarim::assets
