#pragma once
// Verification of the runner file before a launch: owner, type and mode
// (without following a final link), size, the same object after resolving the
// path, its SHA-256 against the digest the build packaged, and its code
// signature. Codes are the runner link's.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "native/browser_link/contract_records.h"
#include "platform/code_signature/runner_signature.h"

namespace zarim {

inline constexpr std::uint64_t kMaxRunnerFileBytes = 134'217'728;  // 128 MiB

struct VerifiedRunner {
  std::string path;                // canonical: what is launched
  browser_link::Bytes32 digest{};  // what the runner's hello must carry
};

// The metadata of the runner file, read without following a final link: a
// regular file owned by the effective uid, owner-executable, neither group-
// nor other-writable, of 1..128 MiB.
bool runner_file_metadata_acceptable(const struct stat& metadata);

// An empty or relative path: kRequestInvalid; a signature that does not
// verify under `key`: kAuthenticationFailed.
browser_link::BrowserErrorCode check_runner_code_signature(const std::string& path,
                                                           const Ed25519PublicKey& key);

// `expected_digest_hex`: 64 hex digits of either case (else
// kReleaseGateClosed), not all zero.
browser_link::BrowserErrorCode verify_runner_file(const std::string& runner_path,
                                                  std::string_view expected_digest_hex,
                                                  const Ed25519PublicKey& signing_key,
                                                  VerifiedRunner& out);

}  // namespace zarim
