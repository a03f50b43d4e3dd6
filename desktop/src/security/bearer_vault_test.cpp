/*
 * Exercises the bearer rules in two layers. The validation tests feed tables of credentials to
 * validate_bearer and compare whole errors, with tokens assembled from a known good header and
 * claims. The vault tests run the hydrate, store and delete functions against an in-memory backend
 * whose faults can be set, and watch the hydrated flag after each outcome. The last test races
 * several threads for the single hand-out.
 */
#include "desktop/src/security/bearer_vault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "desktop/src/lib/encoding.h"
#include "platform/secret_store/credential_backend.h"
#include "platform/secret_store/keychain_credential_backend.h"

namespace zarim {
namespace {

// Turns ordinary Base64 into the unpadded URL form that the decoder accepts, by swapping two
// characters of the alphabet and dropping the trailing "=".
std::string base64url(std::string_view text) {
  std::string s = base64_encode(text);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The signature is never verified, so fixed text will do; its 20 characters satisfy the secret
// pattern, which wants at least 8 in each part after the first.
std::string token(const Json& header, const Json& claims, std::string_view signature = "c2lnbmF0dXJlLXZhbHVl") {
  return base64url(json_dump(header)) + "." + base64url(json_dump(claims)) + "." + std::string(signature);
}

// Has no "typ", which makes the plain token also a test that the type may be absent.
Json good_header() { return Json{{"alg", "HS256"}}; }
// A lifetime of 4600 - 1000 = 3600 seconds, well inside the limit; the times may lie in the past
// because no clock is consulted.
Json good_claims() { return Json{{"sub", "user-1"}, {"ver", 1}, {"iat", 1000}, {"exp", 4600}}; }

const ApiError kForbidden =
    new_api_error("provider_credential_forbidden", "Provider credentials cannot be stored by zarim Code.");
const ApiError kBadLength =
    new_api_error("invalid_zarim_bearer", "The zarim bearer must be between 16 and 2560 UTF-8 bytes.");
const ApiError kBadCharacters = new_api_error(
    "invalid_zarim_bearer", "The zarim bearer cannot contain whitespace or control characters.");

// Returns nullopt for an accepted credential, so a table can hold both outcomes in one column.
std::optional<ApiError> validation_error(std::string_view credential) {
  auto s = validate_bearer(credential);
  if (s.ok()) return std::nullopt;
  return s.error();
}

TEST(ValidateBearer, LengthAndCharacters) {
  // Both length limits are inclusive and count bytes: sixteen two-byte characters make 32 bytes.
  // The row with a zero byte passes its length explicitly, since a plain literal would end at the
  // zero. The key-like rows are long enough to pass the length check, so the secret pattern is
  // what refuses them.
  const std::pair<std::string, std::optional<ApiError>> rows[] = {
      {std::string(15, 'a'), kBadLength},
      {std::string(16, 'a'), std::nullopt},
      {std::string(2560, 'a'), std::nullopt},
      {std::string(2561, 'a'), kBadLength},
      {[] { std::string s; for (int i = 0; i < 16; ++i) s += "\u00e9"; return s; }(), std::nullopt},
      {std::string(20, 'a') + "\n", kBadCharacters},
      {std::string(20, 'a') + "\u00a0b", kBadCharacters},
      {std::string(20, 'a') + "\u3000b", kBadCharacters},
      {std::string(20, 'a') + std::string("\0b", 2), kBadCharacters},
      {std::string(20, 'a') + "\u009fb", kBadCharacters},
      {"Z8bm3Tg5Aj1Bv9Xj5Ze0Kc0Cg4Hq2Yk2Ym8Zz8Pd", std::nullopt},  // opaque: no parsing
      {"gh" "p_" + std::string(36, 'a'), kForbidden},
      {"AK" "IA" "Q7W3E9R1T5Y2U8I4", kForbidden},
      {"sk" "-proj-" + std::string(40, 'b'), kForbidden},
      // Outside the Base64url alphabet: not token-shaped, so opaque.
      {"abc+def/ghij.klm+nop/qrst.uvw+xyz/0123", std::nullopt},
  };
  for (const auto& [credential, expected] : rows) {
    EXPECT_EQ(validation_error(credential), expected) << credential.substr(0, 40);
  }
}

TEST(ValidateBearer, SessionTokenShape) {
  // Each helper replaces or adds one member of a good token, so that a refusal can be traced to
  // that member alone.
  auto with_header = [](const char* key, Json value) {
    Json h = good_header();
    h[key] = std::move(value);
    return token(h, good_claims());
  };
  auto with_claim = [](const char* key, Json value) {
    Json c = good_claims();
    c[key] = std::move(value);
    return token(good_header(), c);
  };
  // The rows sit on the edges of the rules: a lifetime of exactly 31622400 seconds passes and one
  // more fails, as do 0 and -1. An iat of 2^63 is one above the signed maximum. The ".extra" and
  // "x." rows have four parts, yet still contain text the pattern recognises.
  const std::pair<std::string, bool> rows[] = {
      {token(good_header(), good_claims()), true},
      {with_header("alg", "RS256"), true},
      {with_header("alg", "none"), false},
      {with_header("alg", 256), false},
      {with_header("typ", "JWT"), true},
      {with_header("typ", 7), true},
      {with_header("typ", "at+jwt"), false},
      {with_claim("email", "a@example.com"), false},
      {with_claim("kind", "service"), false},
      {with_claim("exp", 1000 + 31'622'400), true},
      {with_claim("exp", 1000 + 31'622'401), false},
      {with_claim("exp", 1000), false},
      {with_claim("exp", 999), false},
      {with_claim("iat", Json(std::uint64_t{1} << 63)), false},
      {with_claim("ver", 0), false},
      {with_claim("ver", -1), false},
      {with_claim("ver", 1.0), false},
      {with_claim("ver", "1"), false},
      {with_claim("sub", " \u3000\t"), false},
      {with_claim("sub", std::string(320, 's')), true},
      {with_claim("sub", std::string(321, 's')), false},
      {with_claim("sub", 5), false},
      {token(good_header(), Json{{"sub", "user-1"}}), false},
      {token(good_header(), good_claims()) + ".extra", false},
      {"x." + token(good_header(), good_claims()), false},
  };
  for (const auto& [credential, accepted] : rows) {
    // Every row is recognised by the secret pattern, so the shape decides.
    EXPECT_EQ(validation_error(credential), accepted ? std::nullopt : std::optional(kForbidden))
        << credential;
  }
}

TEST(ValidateBearer, TokenPartsMustBeCanonicalAndUnambiguous) {
  // 16 bytes of header: its Base64url form ends in a character with four
  // unused bits, which must be zero.
  std::string header = base64url(R"({"alg":"HS256" })");
  // 16 bytes are 128 bits: 21 characters carry 126 of them, and the 22nd carries the last 2 plus
  // four unused bits.
  ASSERT_EQ(header.size() % 4, 2u);
  std::string claims = base64url(json_dump(good_claims()));
  std::string sig = "c2lnbmF0dXJlLXZhbHVl";
  EXPECT_TRUE(validate_bearer(header + "." + claims + "." + sig).ok());
  std::string loose = header;
  // Raises the last character from "Q" (16) to "R" (17), which sets only an unused bit; a lenient
  // decoder would return the same header.
  loose.back() = static_cast<char>(loose.back() + 1);
  EXPECT_EQ(validation_error(loose + "." + claims + "." + sig), kForbidden);

  // Read with the last member winning, this header would be acceptable, so the refusal comes from
  // the repetition itself.
  std::string duplicate = base64url(R"({"alg":"none","alg":"HS256"})");
  EXPECT_EQ(validation_error(duplicate + "." + claims + "." + sig), kForbidden);
}

// A backend in memory, with faults to order.
class FakeBackend : public CredentialBackend {
 public:
  std::optional<std::string> stored;
  // A fault that is set makes its operation return early and leaves `stored` untouched.
  std::optional<ApiError> store_error, read_error, remove_error;
  // The outer optional says whether an override is in force, the inner one what read() then
  // returns. An engaged outer with an empty inner plays a backend that has lost the item.
  std::optional<std::optional<std::string>> read_back_override;
  // Counts attempts, failed ones too, so zero proves that the backend was never asked to store.
  int stores = 0;

  Status store(std::span<const std::uint8_t> credential) override {
    ++stores;
    if (store_error) return *store_error;
    stored = std::string(credential.begin(), credential.end());
    return ok_status();
  }
  Result<std::optional<SecretBytes>> read() override {
    if (read_error) return *read_error;
    auto value = read_back_override ? *read_back_override : stored;
    if (!value) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes(std::vector<std::uint8_t>(value->begin(), value->end())));
  }
  Result<bool> remove() override {
    if (remove_error) return *remove_error;
    bool existed = stored.has_value();
    stored.reset();
    return existed;
  }
};

// googletest builds a new fixture object for each test, so neither the stored value nor the flag
// carries over between tests.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override { vault_.backend = backend_; }
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  BearerVault vault_;
  // Matches none of the secret forms, so it is accepted as opaque and the vault tests do not
  // depend on token parsing.
  const std::string credential_ = "Z8bm3Tg5Aj1Bv9Xj5Ze0Kc0Cg4Hq2Yk2Ym8Zz8Pd";
  const ApiError locked_ = keychain_error("credential_vault_read_failed", -25308);
};

TEST_F(Vault, HandsTheCredentialOutOncePerProcess) {
  backend_->stored = credential_;
  auto first = hydrate_bearer(vault_);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->view(), credential_);
  auto second = hydrate_bearer(vault_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), new_api_error("vault_already_hydrated",
                                          "The zarim bearer has already been hydrated in this application process."));
}

TEST_F(Vault, AbsentCredentialAlsoHydrates) {
  auto first = hydrate_bearer(vault_);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  // Finding nothing is a successful answer and uses up the single hydration just as a credential
  // would.
  EXPECT_TRUE(vault_.hydrated.load());
  EXPECT_EQ(hydrate_bearer(vault_).error().code, "vault_already_hydrated");
}

TEST_F(Vault, FailedReadLeavesRoomForALaterTry) {
  backend_->stored = credential_;
  backend_->read_error = locked_;
  EXPECT_EQ(hydrate_bearer(vault_).error(), locked_);
  // The failed read must have given the claim on the flag back, or the second try below would be
  // refused.
  EXPECT_FALSE(vault_.hydrated.load());
  backend_->read_error.reset();
  auto later = hydrate_bearer(vault_);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)->view(), credential_);
}

TEST_F(Vault, RefusedStoredDataStillCountsAsHandedOut) {
  // The rows fail at successive checks: the byte 0xff never occurs in valid UTF-8, the second
  // value is recognised as a provider key, and "short" has 5 bytes where 16 are needed.
  const std::pair<std::string, ApiError> rows[] = {
      {"\xff\xfe" + credential_, new_api_error("vault_credential_invalid",
                                               "The stored zarim credential is not valid UTF-8.")},
      {"gh" "p_" + std::string(36, 'a'), kForbidden},
      {"short", kBadLength},
  };
  for (const auto& [stored, expected] : rows) {
    // The previous row left the flag set, which would hide this row's error behind
    // vault_already_hydrated.
    vault_.hydrated.store(false);
    backend_->stored = stored;
    EXPECT_EQ(hydrate_bearer(vault_).error(), expected);
    EXPECT_TRUE(vault_.hydrated.load());
  }
}

TEST_F(Vault, StoreVerifiesByReadingBack) {
  ASSERT_TRUE(store_and_verify_bearer(vault_, SecretString(credential_)).ok());
  EXPECT_EQ(backend_->stored, credential_);
  EXPECT_TRUE(vault_.hydrated.load());
  EXPECT_EQ(hydrate_bearer(vault_).error().code, "vault_already_hydrated");
}

TEST_F(Vault, StoreFailures) {
  // Validation first: nothing reaches the backend.
  EXPECT_EQ(store_and_verify_bearer(vault_, SecretString("gh" "p_" + std::string(36, 'a'))).error(), kForbidden);
  EXPECT_EQ(backend_->stores, 0);

  struct Row {
    std::function<void(FakeBackend&)> fault;
    ApiError expected;
  };
  const ApiError store_failed = keychain_error("credential_vault_store_failed", -25291);
  // The rows follow the order of the steps: the write fails, the read back fails, the read back
  // finds nothing, and the read back differs by one byte.
  const Row rows[] = {
      {[&](FakeBackend& b) { b.store_error = store_failed; }, store_failed},
      {[&](FakeBackend& b) { b.read_error = locked_; }, locked_},
      {[](FakeBackend& b) { b.read_back_override = std::optional<std::string>(); },
       new_api_error("credential_vault_verification_failed",
                     "The system credential vault did not return the stored zarim bearer.")},
      {[&](FakeBackend& b) { b.read_back_override = credential_ + "x"; },
       new_api_error("credential_vault_verification_failed",
                     "The system credential vault returned different zarim bearer bytes.")},
  };
  for (const auto& row : rows) {
    // A new backend and vault for each row keep one fault, or a flag set by mistake, from
    // affecting the next.
    auto backend = std::make_shared<FakeBackend>();
    row.fault(*backend);
    BearerVault vault;
    vault.backend = backend;
    EXPECT_EQ(store_and_verify_bearer(vault, SecretString(credential_)).error(), row.expected);
    // An unverified store must not use up the hydration.
    EXPECT_FALSE(vault.hydrated.load());
  }
}

TEST_F(Vault, DeleteReportsExistenceAndHydrates) {
  backend_->remove_error = keychain_error("credential_vault_delete_failed", -25308);
  EXPECT_EQ(delete_stored_bearer(vault_).error().code, "credential_vault_delete_failed");
  // A failed removal leaves the flag clear, so the credential can still be hydrated.
  EXPECT_FALSE(vault_.hydrated.load());
  backend_->remove_error.reset();
  backend_->stored = credential_;
  EXPECT_TRUE(*delete_stored_bearer(vault_));
  EXPECT_TRUE(vault_.hydrated.load());
  // Deletion does not depend on the flag: the second call runs normally and reports that nothing
  // was left.
  EXPECT_FALSE(*delete_stored_bearer(vault_));
}

TEST_F(Vault, ConcurrentReadersGetTheCredentialOnce) {
  backend_->stored = credential_;
  std::atomic<int> handed_out{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = hydrate_bearer(vault_);
      // Any other outcome is counted in neither total, so an unexpected error makes the sums below
      // fall short.
      if (r.ok()) ++handed_out;
      else if (r.error().code == "vault_already_hydrated") ++refused;
    });
  }
  // The threads use the counters and the fixture by reference, so they must finish before the
  // totals are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(handed_out.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

}  // namespace
}  // namespace zarim
