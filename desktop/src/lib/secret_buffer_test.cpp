/*
 * Grows one SecretBytes through a thousand appends of changing length, mirrored in a std::string,
 * then checks that wiping leaves neither contents nor capacity.
 */
#include "desktop/src/lib/secret_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace zarim {
namespace {

TEST(SecretBytes, AppendKeepsEveryByteAcrossGrowth) {
  SecretBytes bytes;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    // Lengths run from 0 to 36, so empty appends are covered too.
    const std::string piece(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26));
    bytes.append(piece.data(), piece.size());
    bytes.push_back('|');
    expected += piece + '|';
  }
  ASSERT_EQ(bytes.size(), expected.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), expected);
  bytes.wipe();
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_EQ(bytes.bytes().capacity(), 0u);
}

}  // namespace
}  // namespace zarim
