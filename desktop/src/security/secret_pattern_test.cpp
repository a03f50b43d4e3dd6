#include "desktop/src/security/secret_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop/src/security/secret_pattern_internal.h"

namespace zarim {
namespace {

// Secrets are assembled at run time: no complete credential-shaped literal
// sits in the source.
std::string run(std::string_view unit, std::size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}
const std::string kAlnum = "a1B2c3D4e5F6g7H8i9J0";
const std::string kUpperDigits = "Q7W3E9R1T5Y2U8I4O6P0";

std::string pem(std::string_view kind) {
  return "-----BEGIN " + std::string(kind) + "PRIVATE KEY-----\nMIIB" + run(kAlnum, 60) +
         "\n-----END " + std::string(kind) + "PRIVATE KEY-----";
}
std::string jwt(std::size_t first, std::size_t second, std::size_t third) {
  return "ey" "J" + run(kAlnum, first) + "." + run(kAlnum, second) + "." + run(kAlnum, third);
}

struct FormRow {
  const char* form;
  std::string secret;
};

// One row per form: the secret between two words redacts to one marker.
TEST(SecretPattern, EachFormIsDetectedAndRedacted) {
  const FormRow rows[] = {
      {"1 PEM private key", pem("")},
      {"2 OpenPGP private key",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOY" + run(kAlnum, 50) +
           "\n-----END PGP PRIVATE KEY BLOCK-----"},
      {"3 AI-provider key", "sk" "-" + run(kAlnum, 40)},
      {"4 GitHub classic token", "gh" "p_" + run(kAlnum, 36)},
      {"5 GitHub fine-grained token", "github" "_pat_" + run(kAlnum + "_", 82)},
      {"6 AWS access key id", "AK" "IA" + run(kUpperDigits, 16)},
      {"7 JSON Web Token", jwt(20, 30, 43)},
      {"8 bearer value", "Bearer " + run(kAlnum, 20)},
      {"9 Google API key", "AI" "za" + run(kAlnum + "-_", 35)},
      {"10 Stripe key", "sk" "_live_" + run(kAlnum, 24)},
      {"11 Slack token", "xo" "xb-" + run(kAlnum + "-", 40)},
  };
  for (const auto& row : rows) {
    std::string text = "before " + row.secret + " after";
    EXPECT_TRUE(contains_secret(text)) << row.form;
    EXPECT_EQ(redact_secrets(text), "before [REDACTED] after") << row.form;
  }
}

// Every published prefix of the forms that have several.
TEST(SecretPattern, EveryPublishedPrefixIsKnown) {
  std::vector<std::string> secrets;
  for (const char* kind : {"", "RSA ", "EC ", "DSA ", "OPENSSH ", "ENCRYPTED "}) secrets.push_back(pem(kind));
  for (const char* scope : {"", "proj-", "svcacct-", "admin-", "ant-"}) {
    secrets.push_back("sk" "-" + std::string(scope) + run(kAlnum, 20));
  }
  for (char kind : std::string("pousr")) secrets.push_back("gh" + std::string(1, kind) + "_" + run(kAlnum, 30));
  for (const char* prefix : {"AK" "IA", "AS" "IA"}) secrets.push_back(prefix + run(kUpperDigits, 16));
  for (const char* prefix : {"sk" "_live_", "sk" "_test_", "rk" "_live_", "rk" "_test_"}) {
    secrets.push_back(prefix + run(kAlnum, 20));
  }
  for (char kind : std::string("baprs")) secrets.push_back("xo" "x" + std::string(1, kind) + "-" + run(kAlnum, 20));
  for (const auto& s : secrets) {
    EXPECT_EQ(redact_secrets("(" + s + ")"), "([REDACTED])") << s;
  }
  // Near misses of those prefixes.
  for (const std::string& s : {"gh" "x_" + run(kAlnum, 36), "AK" "IB" + run(kUpperDigits, 16),
                               "xo" "xz-" + run(kAlnum, 30), "pk" "_live_" + run(kAlnum, 30),
                               "sk" "_prod_" + run(kAlnum, 30)}) {
    EXPECT_FALSE(contains_secret(s)) << s;
  }
}

TEST(SecretPattern, LengthBoundsAndBoundaries) {
  const std::pair<std::string, bool> rows[] = {
      {"", false},
      {"Bearer " + run(kAlnum, 16), true},
      {"Bearer " + run(kAlnum, 15), false},
      {"bearer%20%22" + run(kAlnum, 16) + "%22", true},
      {"BEARER\t\\'" + run(kAlnum, 16) + "==\\'", true},
      {"xBearer " + run(kAlnum, 20), false},  // no word boundary before the scheme
      {jwt(8, 8, 8), true},
      {jwt(8, 7, 8), false},
      {jwt(8, 8, 7), false},
      {jwt(7, 8, 8), false},
      {"gh" "p_" + run(kAlnum, 29), false},
      {"gh" "p_" + run(kAlnum, 30), true},
      {"gh" "p_" + run(kAlnum, 256), true},
      {"gh" "p_" + run(kAlnum, 257), false},  // too long: the end boundary never holds
      {"AK" "IA" + run(kUpperDigits, 17), false},
      {"x" "AK" "IA" + run(kUpperDigits, 16), false},
      {"7" "AK" "IA" + run(kUpperDigits, 16), false},
      {"_" "AK" "IA" + run(kUpperDigits, 16), false},
      {"-" "AK" "IA" + run(kUpperDigits, 16), true},
      // Word characters of any script count for the boundaries.
      {"ж" "AK" "IA" + run(kUpperDigits, 16), false},
      {"AK" "IA" + run(kUpperDigits, 16) + "ж", false},
      {"٣" "gh" "p_" + run(kAlnum, 36), false},
      {"é" "sk" "-" + run(kAlnum, 40), false},
      {"«" "AK" "IA" + run(kUpperDigits, 16) + "»", true},
      {"sk" "-" + run(kAlnum, 19), false},
      {"AI" "za" + run(kAlnum, 34), false},
      {"AI" "za" + run(kAlnum, 36), false},
      {"sk" "_live_" + run(kAlnum, 19), false},
      {"xo" "xb-" + run(kAlnum, 19), false},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(contains_secret(text), expected) << text;
}

TEST(SecretPattern, RedactionShapes) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"nothing to see here", "nothing to see here"},
      // The scheme word and its separators are part of the match.
      {"Authorization: Bearer " + run(kAlnum, 20), "Authorization: [REDACTED]"},
      // Quotes around a bearer value go with it, alike or not.
      {"auth=\"Bearer '" + run(kAlnum, 20) + "\"", "auth=\"[REDACTED]"},
      // A bearer value stops after 512 token characters.
      {"Bearer " + run(kAlnum, 600), "[REDACTED]" + run(kAlnum, 600).substr(512)},
      // Two keys one blank apart.
      {"AK" "IA" + run(kUpperDigits, 16) + " " + "gh" "o_" + run(kAlnum, 30), "[REDACTED] [REDACTED]"},
      // A key block without its end line takes the rest of the text.
      {"keep\n-----BEGIN PRIVATE KEY-----\nMIIB\nmore\n", "keep\n[REDACTED]"},
      // A block ends at the first end line of any private-key kind.
      {"-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END EC PRIVATE KEY-----\ntail", "[REDACTED]\ntail"},
      // Dashes inside a block do not end it.
      {"-----BEGIN PRIVATE KEY-----\n-- - ------END X-----\n-----END PRIVATE KEY-----!", "[REDACTED]!"},
      // A public key is no secret.
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      {"ключ=" "AK" "IA" + run(kUpperDigits, 16) + " ок", "ключ=[REDACTED] ок"},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(redact_secrets(text), expected) << text;
}

TEST(SecretPattern, InvalidUtf8DoesNotHideASecret) {
  std::string secret = "AK" "IA" + run(kUpperDigits, 16);
  std::string text = "\xff\xfe " + secret + " \xc3";
  EXPECT_TRUE(contains_secret(text));
  EXPECT_EQ(redact_secrets(text), "\xEF\xBF\xBD\xEF\xBF\xBD [REDACTED] \xEF\xBF\xBD");
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_TRUE(contains_secret(std::span<const std::uint8_t>(bytes)));
  // An invalid byte is no word character: it does not shield the key's start.
  EXPECT_TRUE(contains_secret("\x80" + secret));
}

// A block far longer than the engine's step budget is still matched whole,
// without giving up (which would redact the text before it too).
TEST(SecretPattern, HugeUnterminatedKeyBlockIsMatchedToTheEnd) {
  std::string text = "keep this\n-----BEGIN OPENSSH PRIVATE KEY-----\n";
  std::string line = run(kAlnum, 70) + "-\n";
  while (text.size() < (12u << 20)) text += line;
  EXPECT_TRUE(contains_secret(text));
  EXPECT_EQ(redact_secrets(text), "keep this\n[REDACTED]");
}

// When the engine gives up, both operations fail closed. A token run past its
// upper bound makes the engine backtrack; with a tiny step budget it gives up
// there.
TEST(SecretPattern, GivingUpFailsClosed) {
  const std::string overlong = "gh" "p_" + run(kAlnum, 300);
  const std::string found = "gh" "o_" + run(kAlnum, 36);
  EXPECT_FALSE(secret_pattern_detail::contains_with_match_limit(overlong, 10000000));
  EXPECT_TRUE(secret_pattern_detail::contains_with_match_limit(overlong, 1));
  EXPECT_EQ(secret_pattern_detail::redact_with_match_limit("a " + overlong, 10000000), "a " + overlong);
  EXPECT_EQ(secret_pattern_detail::redact_with_match_limit("a " + overlong, 1), "[REDACTED]");
  // Redaction gives up from where its search began, keeping what came before.
  EXPECT_EQ(secret_pattern_detail::redact_with_match_limit("a " + found + " b " + overlong, 1),
            "a [REDACTED][REDACTED]");
}

TEST(SecretPattern, ThreadsMatchAtOnce) {
  std::string text = run("ordinary text, ", 4000) + " Bearer " + run(kAlnum, 40);
  std::vector<std::thread> threads;
  std::vector<int> found(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) found[t] += contains_secret(text) ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int n : found) EXPECT_EQ(n, 50);
}

}  // namespace
}  // namespace zarim
