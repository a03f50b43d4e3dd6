/*
 * Checks the encoding against a known pair, then the length, alphabet and uniqueness of generated
 * keys.
 */
#include "platform/gtk_shell/invoke_key.h"

#include <gtest/gtest.h>

#include <set>

namespace zarim {
namespace {

constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

TEST(InvokeKey, EncodesSixteenBytesAsTwentyZ85Characters) {
  // The four-byte groups of the Z85 specification's own example, repeated.
  std::array<std::uint8_t, 16> bytes = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B,
                                        0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  // Four bytes give five characters: 86 4F D2 6F is "Hello" and B5 59 F7 5B is "World".
  EXPECT_EQ(invoke_key_from_bytes(bytes), "HelloWorldHelloWorld");
}

TEST(InvokeKey, EveryKeyIsFreshAndMadeOfZ85Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto key = make_invoke_key();
    ASSERT_TRUE(key.ok());
    const std::string& k = key->view();
    ASSERT_EQ(k.size(), kInvokeKeyLength);
    EXPECT_EQ(k.find_first_not_of(kZ85Alphabet), std::string::npos) << k;
    // insert gives false for a key already in the set; among 64 draws of 128 random bits, chance
    // will not cause that.
    EXPECT_TRUE(seen.insert(k).second) << "repeated key " << k;
  }
}

}  // namespace
}  // namespace zarim
