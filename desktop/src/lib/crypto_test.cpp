/*
 * Checks the digest functions in two ways: plain SHA-256 and HMAC against fixed expected values,
 * and the composed forms against the one-shot functions they must agree with. The labelled digests
 * are compared with a hand-joined buffer, and the streams with a single call over the same data.
 * Random identifiers have no expected value, so their shape and distinctness are tested instead.
 */
#include "desktop/src/lib/crypto.h"

#include <gtest/gtest.h>

#include <array>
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
  // The zero byte is added as a separate char because a C string literal converted to std::string
  // would end at it.
  std::string input = std::string("zarim-code/test/v1") + '\0' + "data";
  EXPECT_EQ(domain_digest_hex("zarim-code/test/v1", "data"), sha256_hex(input));
  // Streamed pieces: a data with zero bytes of its own and an empty one.
  for (const std::string& data : {std::string("a\0b", 3), std::string()}) {
    const std::string whole = std::string("zarim-code/test/v1") + '\0' + data;
    EXPECT_EQ(domain_digest_hex("zarim-code/test/v1", data), sha256_hex(whole));
    const std::array<std::uint8_t, 3> key = {1, 2, 3};
    EXPECT_EQ(domain_hmac_hex(key, "zarim-code/test/v1", data), hex_encode(hmac_sha256(key, whole)));
  }
}

TEST(Identifiers, Uuid4AndRandomIdentifierForms) {
  // The fixed 4 is the version digit, and [89ab] holds the variant, whose top two bits are binary
  // 10.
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
  // One input is a prefix of the other here, so comparing the shared length alone would wrongly
  // report a match.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

}  // namespace
}  // namespace zarim

namespace zarim {
namespace {

TEST(DigestStreams, PiecesGiveTheOneShotValues) {
  const std::string data(100'000, 'q');
  const std::string key = "0123456789abcdef0123456789abcdef";
  const auto key_bytes = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  Sha256Stream digest;
  HmacSha256Stream mac(key_bytes);
  // 100,000 bytes give twelve full pieces and a last one of 4,972, which substr shortens by
  // itself. As 7919 is not a multiple of SHA-256's 64-byte block, pieces end inside blocks and the
  // streams must carry the remainder over.
  for (std::size_t at = 0; at < data.size(); at += 7919) {
    const auto piece = std::string_view(data).substr(at, 7919);
    digest.update(piece);
    mac.update(piece);
  }
  EXPECT_EQ(digest.finish(), sha256(data));
  EXPECT_EQ(mac.finish(), hmac_sha256(key_bytes, data));
  Sha256Stream empty;
  EXPECT_EQ(hex_encode(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zarim
