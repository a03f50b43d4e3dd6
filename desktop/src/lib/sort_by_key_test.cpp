#include "desktop/src/lib/sort_by_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zarim {
namespace {

using Item = std::pair<std::string, int>;  // key, original position

// Orders in place as a stable sort would: permutations of every cycle
// shape, equal keys, keys that are prefixes of others.
TEST(SortByKeyTest, OrdersInPlaceLikeAStableSort) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a"},
      {"b", "a"},
      {"a", "b", "c"},
      {"c", "b", "a"},
      {"b", "c", "a"},
      {"c", "a", "b", "e", "d"},
      {"x", "a", "x", "a", "x"},
      {"ab", "a", "", "abc", "a", "", "b"},
      {"d.c", "d/c", "d", "d.c", "D"},
  };
  for (const auto& keys : cases) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < keys.size(); ++i) items.emplace_back(keys[i], static_cast<int>(i));
    std::vector<Item> expected = items;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Item& a, const Item& b) { return a.first < b.first; });
    stable_sort_by_appended_key(items,
                                [](std::string& out, const Item& item) { out += item.first; });
    EXPECT_EQ(items, expected) << ::testing::PrintToString(keys);
  }
}

// Keys added as the items were made, not derived from them.
TEST(SortByKeyTest, SortsByKeysAddedApart) {
  std::vector<int> items = {10, 20, 30, 40};
  SortKeys keys;
  for (const char* key : {"c", "a", "c", "b"}) keys.add(key);
  keys.sort(items);
  EXPECT_EQ(items, (std::vector<int>{20, 40, 10, 30}));
}

}  // namespace
}  // namespace zarim
