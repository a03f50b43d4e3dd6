/*
 * Drives revocation with the system's entropy and with two stub sources, and checks what is left
 * in the state: a fresh challenge or none, and no authority. The remaining tests pin the exact
 * JSON of the status record and which keys count as configured.
 */
#include "desktop/src/process/execution_authority.h"

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

namespace zarim {
namespace {

Status failing_entropy(std::span<std::uint8_t>) { return new_api_error("entropy_failed", "no entropy"); }
// Reports success but fills the buffer with zeros, so a refusal has to come from looking at the
// bytes drawn and not from an error status.
Status zero_entropy(std::span<std::uint8_t> out) {
  std::memset(out.data(), 0, out.size());
  return ok_status();
}

TEST(ExecutionAuthority, TwoClearsLeaveTwoDifferentChallenges) {
  ExecutionAuthorityState state;
  // With nullopt there is no earlier challenge the first one has to differ from.
  state.process_challenge = generate_process_nonce(std::nullopt);
  // This second reference keeps the object alive after the state drops its own, so the revoked
  // flag can still be read.
  auto authority = std::make_shared<ExecutionAuthority>();
  state.authority = authority;
  std::string before = *state.process_challenge;

  auto first = revoke_execution_authority(state);
  EXPECT_EQ(first.status_code, "authority_revoked");
  EXPECT_TRUE(authority->revoked.load());
  EXPECT_EQ(state.authority, nullptr);
  ASSERT_TRUE(state.process_challenge);
  std::string after_first = *state.process_challenge;
  EXPECT_NE(after_first, before);
  // The challenge is 64 lowercase hexadecimal digits, which is the text of 32 bytes.
  EXPECT_EQ(after_first.size(), 64u);
  EXPECT_EQ(after_first.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto second = revoke_execution_authority(state);
  EXPECT_EQ(second.status_code, "authority_revoked");
  ASSERT_TRUE(state.process_challenge);
  EXPECT_NE(*state.process_challenge, after_first);
}

TEST(ExecutionAuthority, EntropyFailureLeavesNoChallengeUntilTheNextClear) {
  ExecutionAuthorityState state;
  state.process_challenge = generate_process_nonce(std::nullopt);
  EXPECT_EQ(revoke_execution_authority(state, failing_entropy).status_code, "authority_revoked_entropy_unavailable");
  EXPECT_FALSE(state.process_challenge);
  // The failed draw before this left no challenge, so the zeros are refused for themselves and not
  // as a repeat of an earlier value.
  EXPECT_EQ(revoke_execution_authority(state, zero_entropy).status_code, "authority_revoked_entropy_unavailable")
      << "an all-zero draw is never a challenge";
  // A state without a challenge is no dead end: the next draw that succeeds restores one.
  EXPECT_EQ(revoke_execution_authority(state).status_code, "authority_revoked");
  EXPECT_TRUE(state.process_challenge);
}

TEST(ExecutionAuthority, StatusRecordOfThisBuild) {
  ExecutionAuthorityStatus s;
  s.status_code = "authority_revoked";
  // Comparing the dumped text pins the order of the members and the explicit nulls as well as the
  // values.
  EXPECT_EQ(json_dump(execution_authority_status_json(s)),
            "{\"installed\":false,\"authorityKind\":null,\"expiresUnixMs\":null,\"bindingSha256\":null,"
            "\"payloadSha256\":null,\"productionCapabilityEnabled\":false,\"statusCode\":\"authority_revoked\"}");
}

TEST(ExecutionAuthority, ReviewedKeys) {
  auto unconfigured = validate_authority_keys();
  ASSERT_FALSE(unconfigured.ok());
  EXPECT_EQ(unconfigured.error().code, "windows_execution_authority_unconfigured");
  EXPECT_EQ(unconfigured.error().message, "The reviewed Windows execution authority key is UNCONFIGURED.");
  EXPECT_FALSE(unconfigured.error().details.has_value());
  // One good key is not enough, and " \n" trims to nothing.
  EXPECT_FALSE(validate_authority_keys("key", " \n").ok());
  // The placeholder is recognised with spaces around it, and in the first position as well as the
  // second.
  EXPECT_FALSE(validate_authority_keys(" UNCONFIGURED ", "key").ok());
  EXPECT_TRUE(validate_authority_keys("key-a", "key-b").ok());
}

}  // namespace
}  // namespace zarim
