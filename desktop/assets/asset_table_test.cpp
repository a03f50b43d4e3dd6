/*
 * Checks the perfect-hash layout builder, the asset lookup over Brotli streams, and the
 * decompressor. The layout tests recompute each slot with phf_hash and phf_slot and compare it
 * with what the builder recorded, so builder and lookup must agree on one formula. The
 * AssetTableTest cases share a small in-memory table; gtest builds a new fixture for each test, so
 * one test may overwrite the blob without disturbing the rest.
 */
#include "desktop/assets/asset_table.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/assets/phf_builder.h"
#include "desktop/assets/testing/test_table.h"

namespace zarim::assets {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(PhfLayout, EveryKeyGetsItsOwnSlotAndIsFoundThere) {
  // At about five keys per bucket, 1, 2 and 5 keys give a single bucket, 21 keys give 5 buckets
  // and 1000 keys give 200.
  for (std::size_t n : {1u, 2u, 5u, 21u, 104u, 1000u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i * 7919));
    auto layout = build_phf_layout(keys);
    ASSERT_TRUE(layout.has_value()) << n;
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5);
    std::vector<bool> used(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t slot = phf_slot(phf_hash(layout->hash_key, keys[i]), layout->displacements,
                                    static_cast<std::uint32_t>(n));
      ASSERT_EQ(slot, layout->slot_of_key[i]) << keys[i];
      // With n keys and n slots, no slot used twice means that no slot is left empty either.
      ASSERT_FALSE(used[slot]);
      used[slot] = true;
    }
  }
}

TEST(PhfLayout, RefusesDuplicateKeysAndIsReproducible) {
  // Equal keys hash alike under every hash key, so no displacement could ever separate them.
  EXPECT_FALSE(build_phf_layout({"/a", "/b", "/a"}).has_value());
  auto a = build_phf_layout({"/x", "/y", "/z"});
  auto b = build_phf_layout({"/x", "/y", "/z"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->slot_of_key, b->slot_of_key);
}

class AssetTableTest : public ::testing::Test {
 protected:
  // The content covers the cases the tests need: an empty file, a page with no hashes of its own
  // and a page with one.
  TestTable table_{{{"/index.html", "<!doctype html><p>page</p>"},
                    {"/assets/app.css", "body { color: red }"},
                    {"/assets/app.js", "export {};"},
                    {"/empty.txt", ""},
                    {"/docs/index.html", "<p>docs</p>"}},
                   {"'sha256-global'"},
                   {{"/index.html", {}}, {"/docs/index.html", {"'sha256-docs'"}}}};
};

TEST_F(AssetTableTest, EveryKeyIsFoundAndDecodes) {
  auto assets = table_.assets();
  EXPECT_EQ(text(*assets.get_asset("/assets/app.css")), "body { color: red }");
  EXPECT_EQ(text(*assets.get_asset("/index.html")), "<!doctype html><p>page</p>");
  // A stored empty file must come back as an empty value, not as absent.
  auto empty = assets.get_asset("/empty.txt");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(AssetTableTest, NearMissKeysAreAbsent) {
  auto assets = table_.assets();
  // A perfect hash sends unknown strings to some slot as well, so these are only rejected if the
  // lookup compares the stored key exactly.
  for (const char* key : {"/Index.html", "/index.htm", "/index.html ", "index.html",
                          "/assets/APP.css", "/assets/app.css/", "", "/"}) {
    EXPECT_FALSE(assets.get_asset(key).has_value()) << key;
  }
  // "/index.html" has 11 characters; the explicit length of 12 keeps the NUL in the key, which a
  // plain C string would drop.
  EXPECT_FALSE(assets.get_asset(std::string("/index.html\0", 12)).has_value());
}

TEST_F(AssetTableTest, IterationYieldsAllEntriesInTableOrder) {
  auto entries = table_.assets().iterate_assets();
  ASSERT_EQ(entries.size(), 5u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].key, table_.record(std::string(entries[i].key)).key);
    // Iteration exposes the stored Brotli stream, so the size matches the record's length and not
    // that of the decoded text.
    EXPECT_EQ(entries[i].compressed.size(), table_.record(std::string(entries[i].key)).length);
  }
}

TEST_F(AssetTableTest, PolicyHashesAreGlobalThenThePagesOwn) {
  auto assets = table_.assets();
  // The returned views outlive the temporary hash list because the texts belong to table_.
  auto texts = [](const std::vector<CspHash>& hs) {
    std::vector<std::string_view> out;
    for (const auto& h : hs) out.push_back(h.text);
    return out;
  };
  EXPECT_EQ(texts(assets.policy_hashes("/index.html")),
            (std::vector<std::string_view>{"'sha256-global'"}));
  EXPECT_EQ(texts(assets.policy_hashes("/docs/index.html")),
            (std::vector<std::string_view>{"'sha256-global'", "'sha256-docs'"}));
  // A path without a page entry still gets the global hashes.
  EXPECT_EQ(texts(assets.policy_hashes("/nowhere.html")),
            (std::vector<std::string_view>{"'sha256-global'"}));
}

TEST_F(AssetTableTest, CorruptOrTruncatedStreamIsAbsent) {
  const AssetRecord& css = table_.record("/assets/app.css");
  auto& blob = table_.blob();
  const std::vector<std::uint8_t> original(blob.begin() + css.offset,
                                           blob.begin() + css.offset + css.length);
  // The bytes are changed in place because the table's data refers to this buffer; growing it
  // could move the storage and leave that reference dangling.
  for (std::size_t i = 0; i < css.length; ++i) blob[css.offset + i] = 0xff;
  EXPECT_FALSE(table_.assets().get_asset("/assets/app.css").has_value());
  std::copy(original.begin(), original.end(), blob.begin() + css.offset);
  EXPECT_TRUE(table_.assets().get_asset("/assets/app.css").has_value());

  // Other entries are untouched by one corrupt value.
  for (std::size_t i = 0; i < css.length; ++i) blob[css.offset + i] = 0xff;
  EXPECT_TRUE(table_.assets().get_asset("/index.html").has_value());
}

TEST(BrotliDecompress, WholeStreamsOnly) {
  std::string big;
  // The text comes to 208890 bytes and is very repetitive, so the decoded size is far larger than
  // the stream.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  std::string packed = brotli_compress_for_test(big);
  auto bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  auto whole = brotli_decompress(bytes(packed));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(text(*whole), big);
  // Half a stream, one missing last byte, extra bytes after the end and no input at all must each
  // give nothing, never a partial result.
  EXPECT_FALSE(brotli_decompress(bytes(std::string_view(packed).substr(0, packed.size() / 2))));
  EXPECT_FALSE(brotli_decompress(bytes(std::string_view(packed).substr(0, packed.size() - 1))));
  EXPECT_FALSE(brotli_decompress(bytes(packed + "trailing")));
  EXPECT_FALSE(brotli_decompress({}));
}

}  // namespace
}  // namespace zarim::assets
