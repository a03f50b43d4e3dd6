#include "desktop/src/lib/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zarim {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231Case2) {
  std::string key = "Jefe";
  auto mac = hmac_sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                         std::string_view("what do ya want for nothing?"));
  EXPECT_EQ(hex_encode(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(DomainDigest, IsShaOfLabelZeroData) {
  std::string input = std::string("zarim-code/test/v1") + '\0' + "data";
  EXPECT_EQ(domain_digest_hex("zarim-code/test/v1", "data"), sha256_hex(input));
}

TEST(Identifiers, Uuid4AndRandomIdentifierForms) {
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(std::regex_match(random_identifier("grant"), std::regex("^grant-[0-9a-f]{32}$")));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

}  // namespace
}  // namespace zarim
