/*
 * Pins the exact bytes and digests that the receipt primitives produce, since a change in any of
 * them would no longer match values already written. Canonical JSON is compared with literal
 * texts, the HMAC and the result digest with vectors computed elsewhere, and the attestation
 * message with its layout. The validators are tried at and just beyond their limits, together with
 * the error details they report.
 */
#include "desktop/src/receipts/digests.h"

#include <gtest/gtest.h>

#include <array>

namespace zarim {
namespace {

// 00 01 02 .. 1f
std::array<std::uint8_t, 32> test_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// EXPECT is used because ASSERT would need a function returning void. After a failed parse the
// caller goes on with null, and the failure is already recorded.
Json parse(std::string_view text) {
  auto v = json_parse_keeping_duplicates(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(CanonicalJsonBytes, WritesTheCanonicalForm) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  // Keys sort by their UTF-8 bytes: "B" (42) before "a" (61), a prefix before the longer key, and
  // "z" before both accented letters, where C3 A9 precedes C3 BF. Control characters are escaped,
  // while 7F, the slash and non-ASCII text stay raw. Integers keep the full signed and unsigned
  // 64-bit range, and 1.0 keeps its fraction, so it differs from the integer 1.
  const Case cases[] = {
      {R"({"b":1,"a":{"d":[3,{"z":0,"y":1}],"c":null}})", R"({"a":{"c":null,"d":[3,{"y":1,"z":0}]},"b":1})"},
      {R"({"aa":1,"a":2,"B":3})", R"({"B":3,"a":2,"aa":1})"},
      {R"({"k\u0000":"\u0000\t\b\f\n\r\u001f\u007f/é\"\\"})",
       "{\"k\\u0000\":\"\\u0000\\t\\b\\f\\n\\r\\u001f\x7f/\xC3\xA9\\\"\\\\\"}"},
      {R"([18446744073709551615,-9223372036854775808,0,-1])", R"([18446744073709551615,-9223372036854775808,0,-1])"},
      {R"([1.0,0.1,1e21,1e-7,-2.5])", R"([1.0,0.1,1e21,1e-7,-2.5])"},
      {R"({"é":1,"z":2,"\u00ff":3})", "{\"z\":2,\"\xC3\xA9\":1,\"\xC3\xBF\":3}"},
      {R"({})", R"({})"},
      {R"([[],{}])", R"([[],{}])"},
  };
  for (const auto& c : cases) {
    auto bytes = canonical_json_bytes(parse(c.input));
    ASSERT_TRUE(bytes.ok()) << c.input;
    EXPECT_EQ(*bytes, c.canonical) << c.input;
  }
}

TEST(CanonicalJsonBytes, MemberOrderOfConstructionNeverShows) {
  Json a = Json::object();
  a["x"] = 1;
  a["m"] = Json{{"q", true}, {"b", nullptr}};
  Json b = Json::object();
  b["m"] = Json{{"b", nullptr}, {"q", true}};
  b["x"] = 1;
  EXPECT_EQ(*canonical_json_bytes(a), *canonical_json_bytes(b));
  EXPECT_EQ(*canonical_json_bytes(a), *canonical_json_bytes(canonicalize_json(a)));
  EXPECT_EQ(canonicalize_json(a).begin().key(), "m");
}

TEST(CanonicalJsonBytes, RefusesValuesWithoutACanonicalForm) {
  // Bytes that are not UTF-8 as a value, a cut-off sequence as a key, an infinite number and a
  // binary value.
  const Json cases[] = {Json(std::string("\xFF")), Json{{std::string("\xC3"), 1}},
                        Json(std::numeric_limits<double>::infinity()), Json::binary({1, 2})};
  for (const auto& value : cases) {
    // Wrapping each value in an array shows that the refusal also reaches values below the top
    // level.
    auto bytes = canonical_json_bytes(Json::array({value}));
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().code, "operation_receipt_serialization_failed");
    EXPECT_EQ(bytes.error().message, "The native receipt envelope could not be canonically encoded.");
  }
}

TEST(DomainDigests, MatchIndependentlyComputedVectors) {
  const auto key = test_key();
  // Python: hmac.new(bytes(range(32)), b"workspace-root-identity\x0012:34", sha256)
  EXPECT_EQ(*identity_hmac(key, "workspace-root-identity", "12:34"),
            "3d4779e2e4fae4d8738df62142742d30d225e39ccd47ba39a5d185cdbdf73cee");
  // An empty identity: the purpose and the zero byte alone.
  EXPECT_EQ(*identity_hmac(key, "audit-resource", ""),
            "124f10633f4147a6fb345446fe019f61dde9e54677b14cd4e9aae52f46cb4862");
  // sha256(b"zarim-code/native-operation-result/v1\x00" + b'{"kind":"stop"}')
  EXPECT_EQ(receipt_result_digest(R"({"kind":"stop"})"),
            "5b85436a76d1ddd6e949790c912b477d78bf552b883d70adfad409c58192e397");
  EXPECT_EQ(kReceiptResultLabel.size(), 37u);
}

TEST(DomainDigests, IdentityPurposeIsBoundedOpaque) {
  const auto key = test_key();
  // One byte too few, one too many, and a length that fits with a forbidden character; 64 bytes
  // exactly still pass below.
  for (std::string purpose : {std::string(), std::string(65, 'a'), std::string("has blank")}) {
    auto mac = identity_hmac(key, purpose, "x");
    ASSERT_FALSE(mac.ok()) << purpose;
    EXPECT_EQ(mac.error().code, "receipt_request_invalid");
    EXPECT_EQ(mac.error().details, (Json{{"field", "identityPurpose"}}));
  }
  EXPECT_TRUE(identity_hmac(key, std::string(64, 'a'), "x").ok());
  // The same identity under two purposes must not give the same MAC, or references of one kind
  // could be matched with those of another.
  EXPECT_NE(*identity_hmac(key, "audit-resource", "a"), *identity_hmac(key, "audit-workspace", "a"));
}

TEST(DomainDigests, AttestationMessageLayout) {
  const std::string req(64, 'a'), res(64, 'b');
  const std::string zero = receipt_attestation_message(req, res, 0);
  EXPECT_EQ(zero, std::string(kReceiptAttestationLabel) + '\0' + req + '\0' + res + '\0' + "0");
  // 51 is the 50-byte label and its zero, each 65 is a 64-digit digest and its zero, and the last
  // 1 is the digit "0", with nothing after it.
  EXPECT_EQ(zero.size(), 51u + 65u + 65u + 1u);
  // The separator is built as a one-character string because the literal "\0" would convert to an
  // empty one.
  EXPECT_TRUE(receipt_attestation_message(req, res, 18446744073709551615ull).ends_with(std::string(1, '\0') +
                                                                                       "18446744073709551615"));
}

TEST(Validators, OpaqueIdentifier) {
  // Ten characters at a maximum of ten, with both ends of each range and all four punctuation
  // marks.
  EXPECT_TRUE(validate_opaque_identifier("operationId", "AZaz09-.:_", 1, 10).ok());
  // The last value has four bytes, so its length fits the minimum of 4; it is refused for its two
  // non-ASCII bytes.
  const std::pair<const char*, bool> cases[] = {
      {"abc", false},      // one short of min 4
      {"abcd", true},      {"abcdefgh", true},
      {"abcdefghi", false},  // one over max 8
      {"ab/cd", false},    {"ab cd", false}, {"ab\xC3\xA9", false},
  };
  for (const auto& [value, ok] : cases) {
    auto st = validate_opaque_identifier("operationId", value, 4, 8);
    EXPECT_EQ(st.ok(), ok) << value;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message, "A durable receipt identifier is not bounded opaque ASCII.");
      EXPECT_EQ(st.error().details, (Json{{"field", "operationId"}}));
    }
  }
}

TEST(Validators, Sha256Hex) {
  EXPECT_TRUE(validate_sha256_hex("f", std::string(64, 'A')).ok());
  EXPECT_TRUE(validate_sha256_hex("f", std::string(64, '0')).ok());
  // Two wrong lengths, then the right length with a final character just past "f".
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    auto st = validate_sha256_hex("resultSha256", bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, "receipt_request_invalid");
    EXPECT_EQ(st.error().message, "A durable receipt digest is invalid.");
    EXPECT_EQ(st.error().details, (Json{{"field", "resultSha256"}}));
  }
}

}  // namespace
}  // namespace zarim
