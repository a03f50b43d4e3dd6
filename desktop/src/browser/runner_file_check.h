#pragma once
// Verification of the runner file before a launch: owner, type and mode
// (without following a final link), size, the same object after resolving the
// path, its SHA-256 against the digest the build packaged, and its code
// signature. Codes are the runner link's.

#include <sys/stat.h>
#include <sys/types.h>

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

// What is wrong with a runner file, in terms the user can act on. The codes
// the checks return stay the runner link's; this only tells them apart.
enum class RunnerFileFault {
  kNone,
  kMissing,
  kUnreadable,
  kNotRegularFile,
  kForeignOwner,  // owned by another user than the one the program runs as
  kNotExecutable,
  kWritableByOthers,
  kBadSize,
  kReplaced,  // the path led to another object once resolved
  kNotPackaged,  // bytes other than the ones this build packaged
  kSignatureInvalid,
};

struct RunnerFileFinding {
  RunnerFileFault fault = RunnerFileFault::kNone;
  std::string path;
  bool examined = false;  // the object at the path was found: owner and mode are its
  uid_t owner = 0;
  mode_t mode = 0;
  uid_t user = 0;           // the effective uid
  std::string digest_hex;   // the file's SHA-256, once it was read
  std::string expected_hex; // the digest the build packaged, for kNotPackaged
};

// A finding at `path`; `metadata` (the object's own, when one was found) gives
// its owner and mode.
RunnerFileFinding runner_file_finding(RunnerFileFault fault, std::string path, const struct stat* metadata,
                                      std::string digest_hex = {}, std::string expected_hex = {});

// The first fault of the metadata, read without following a final link: a
// regular file owned by the effective uid, owner-executable, neither group-
// nor other-writable, of 1..128 MiB.
RunnerFileFault runner_file_metadata_fault(const struct stat& metadata);
bool runner_file_metadata_acceptable(const struct stat& metadata);

// "runner_missing", "runner_foreign_owner", ...; empty for kNone.
std::string_view runner_file_fault_reason(RunnerFileFault fault);

// The finding in one line for the application's log: the path, what is wrong,
// the owner and the user with their account names, the mode, and the
// digests that were compared. Empty for kNone. The replies carry only the
// link's code: the page words that code, the log names the exact cause.
std::string describe_runner_file_finding(const RunnerFileFinding& finding);

// An empty or relative path: kRequestInvalid; a signature that does not
// verify under `key`: kAuthenticationFailed.
browser_link::BrowserErrorCode check_runner_code_signature(const std::string& path,
                                                           const Ed25519PublicKey& key);

// `expected_digest_hex`: 64 hex digits of either case (else
// kReleaseGateClosed), not all zero. A failure of the file itself is also
// described in `finding` when one is given.
browser_link::BrowserErrorCode verify_runner_file(const std::string& runner_path,
                                                  std::string_view expected_digest_hex,
                                                  const Ed25519PublicKey& signing_key,
                                                  VerifiedRunner& out, RunnerFileFinding* finding = nullptr);

}  // namespace zarim
