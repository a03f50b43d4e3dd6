/*
 * Builds a complete in-memory asset table from plain strings. The constructor lays out the files,
 * fills the blob and records in slot order, does the same for the page hashes, and fills data_
 * last, since it refers to the other members. Those containers must therefore not be resized once
 * the constructor is done.
 */
#include "desktop/assets/testing/test_table.h"

#include <brotli/encode.h>

#include <stdexcept>

#include "desktop/assets/phf_builder.h"

namespace zarim::assets {

std::string brotli_compress_for_test(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Passed in as the room available and set by the encoder to the bytes written, which is what the
  // final resize uses.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli");
  }
  out.resize(size);
  return out;
}

TestTable::TestTable(const std::map<std::string, std::string>& files,
                     std::vector<std::string> global_script_hashes,
                     std::map<std::string, std::vector<std::string>> page_hashes) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : files) keys.push_back(k);
  auto layout = build_phf_layout(keys);
  if (!layout) throw std::runtime_error("layout");
  // Sized once before any record refers to a key: a later reallocation would move the strings and
  // leave the views dangling.
  keys_.resize(keys.size());
  records_.resize(keys.size());
  std::vector<std::string> compressed(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys_[layout->slot_of_key[i]] = keys[i];
    compressed[layout->slot_of_key[i]] = brotli_compress_for_test(files.at(keys[i]));
  }
  for (std::size_t s = 0; s < keys_.size(); ++s) {
    // The offset is the blob's size before this stream is appended, so streams of 30 and 12 bytes
    // start at 0 and 30.
    records_[s] = {keys_[s], static_cast<std::uint32_t>(blob_.size()),
                   static_cast<std::uint32_t>(compressed[s].size())};
    blob_.insert(blob_.end(), compressed[s].begin(), compressed[s].end());
  }
  displacements_ = layout->displacements;

  for (auto& h : global_script_hashes) {
    hash_texts_.push_back(std::move(h));
    globals_.push_back({CspHashKind::kScript, hash_texts_.back()});
  }
  std::vector<std::string> pkeys;
  for (const auto& [k, v] : page_hashes) pkeys.push_back(k);
  // Pages have their own layout and start from another hash key than the files, so the two keys
  // and displacement lists must not be mixed up.
  auto page_layout = build_phf_layout(pkeys, 99);
  if (!page_layout) throw std::runtime_error("page layout");
  page_keys_.resize(pkeys.size());
  page_lists_.resize(pkeys.size());
  for (std::size_t i = 0; i < pkeys.size(); ++i) {
    std::uint32_t s = page_layout->slot_of_key[i];
    page_keys_[s] = pkeys[i];
    for (const auto& h : page_hashes[pkeys[i]]) {
      hash_texts_.push_back(h);
      page_lists_[s].push_back({CspHashKind::kScript, hash_texts_.back()});
    }
  }
  // Runs only after every list is complete, because adding to a list could move the hashes that a
  // page entry refers to.
  for (std::size_t s = 0; s < page_keys_.size(); ++s) {
    pages_.push_back({page_keys_[s], page_lists_[s]});
  }
  page_displacements_ = page_layout->displacements;

  data_.hash_key = layout->hash_key;
  data_.displacements = displacements_;
  data_.entries = records_;
  data_.blob = blob_;
  data_.global_hashes = globals_;
  data_.page_hash_key = page_layout->hash_key;
  data_.page_displacements = page_displacements_;
  data_.pages = pages_;
}

const AssetRecord& TestTable::record(const std::string& key) const {
  // A plain scan finds the record without relying on the hash lookup that the tests check.
  for (const auto& r : records_) {
    if (r.key == key) return r;
  }
  throw std::out_of_range(key);
}

}  // namespace zarim::assets
