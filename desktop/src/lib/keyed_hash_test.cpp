#include "desktop/src/lib/keyed_hash.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

TEST(KeyedStringHash, StablePerInstanceAndKeyedAcrossInstances) {
  KeyedStringHash a, b;
  EXPECT_EQ(a("workspace-1"), a("workspace-1"));
  // Two fresh keys agreeing on three inputs would mean the key is not used.
  int same = 0;
  for (const char* s : {"x", "workspace-1", ""}) same += a(s) == b(s);
  EXPECT_LT(same, 3);
  KeyedStringMap<int> map;
  map["a"] = 1;
  map["b"] = 2;
  EXPECT_EQ(map.at("a"), 1);
  EXPECT_EQ(map.count("c"), 0u);
}

}  // namespace
}  // namespace zarim
