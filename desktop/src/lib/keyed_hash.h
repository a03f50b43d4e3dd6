#pragma once
// Hash maps keyed by text whose hash function carries a random key of its own
// (SipHash-1-3), so that the bucket layout cannot be predicted from outside.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zarim {

class KeyedStringHash {
 public:
  KeyedStringHash();  // draws a fresh random key
  std::size_t operator()(const std::string& text) const noexcept;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

template <class V>
using KeyedStringMap = std::unordered_map<std::string, V, KeyedStringHash>;
using KeyedStringSet = std::unordered_set<std::string, KeyedStringHash>;

}  // namespace zarim
