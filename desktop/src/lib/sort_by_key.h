#pragma once
// Stable sort of a list by byte-string keys made for its items. The keys of
// all items are appended to one buffer, so long lists (a scan's 20,000 paths,
// a large directory) sort without an allocation per item.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarim {

// `append_key(std::string& out, const T& item)` appends the item's key to
// `out`. Items with equal keys keep their order.
template <class T, class AppendKey>
void stable_sort_by_appended_key(std::vector<T>& items, AppendKey&& append_key) {
  struct Key {
    std::size_t offset;
    std::size_t length;
    std::size_t index;
  };
  std::string key_bytes;
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t offset = key_bytes.size();
    append_key(key_bytes, items[i]);
    keys.push_back(Key{offset, key_bytes.size() - offset, i});
  }
  const auto view = [&key_bytes](const Key& key) {
    return std::string_view(key_bytes).substr(key.offset, key.length);
  };
  std::stable_sort(keys.begin(), keys.end(), [&view](const Key& a, const Key& b) { return view(a) < view(b); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const Key& key : keys) sorted.push_back(std::move(items[key.index]));
  items = std::move(sorted);
}

}  // namespace zarim
