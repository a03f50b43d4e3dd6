#pragma once
// Test support: a small asset table built in memory the way the build tool builds
// the real one, so lookup and serving can be checked on chosen content.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "desktop/assets/asset_table.h"

namespace zarim::assets {

class TestTable {
 public:
  // files: key -> content. global_script_hashes and page_hashes are source
  // expressions such as "'sha256-...'".
  explicit TestTable(const std::map<std::string, std::string>& files,
                     std::vector<std::string> global_script_hashes = {},
                     std::map<std::string, std::vector<std::string>> page_hashes = {});

  TestTable(const TestTable&) = delete;
  TestTable& operator=(const TestTable&) = delete;

  EmbeddedAssets assets() const { return EmbeddedAssets(data_); }
  // Writable access to a stored stream, to corrupt it.
  std::vector<std::uint8_t>& blob() { return blob_; }
  const AssetRecord& record(const std::string& key) const;

 private:
  std::vector<std::string> keys_;  // owns the texts the records point at
  std::vector<AssetRecord> records_;
  std::vector<Displacement> displacements_;
  std::vector<std::uint8_t> blob_;
  std::deque<std::string> hash_texts_;  // stable addresses for the views
  std::vector<CspHash> globals_;
  std::vector<std::string> page_keys_;
  std::vector<std::vector<CspHash>> page_lists_;
  std::vector<PageHashes> pages_;
  std::vector<Displacement> page_displacements_;
  AssetTableData data_;
};

std::string brotli_compress_for_test(const std::string& data);

}  // namespace zarim::assets
