/*
 * Decides whether the runner executable at a path may be launched, and puts a refusal into words
 * for the log. verify_runner_file drives the rest: it judges its arguments, then the file's
 * metadata, the resolved path, the digest and last the signature, and stops at the first failure.
 * A failure of the file gives the caller a link code and, if asked for, a finding that
 * describe_runner_file_finding turns into one line. Nothing is kept between calls.
 */
#include "desktop/src/browser/runner_file_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "desktop/src/lib/encoding.h"
#include "platform/fs/owner_words.h"

namespace zarim {

namespace {

using browser_link::BrowserErrorCode;

// "0755", and the kind of object when it is not a regular file.
std::string octal_mode(mode_t mode) {
  const std::string text = permission_bits(mode);
  if (S_ISREG(mode)) return text;
  return text + (S_ISLNK(mode) ? " (a symbolic link)" : S_ISDIR(mode) ? " (a directory)" : " (not a file)");
}

}  // namespace

RunnerFileFinding runner_file_finding(RunnerFileFault fault, std::string path, const struct stat* metadata,
                                      std::string digest_hex, std::string expected_hex) {
  RunnerFileFinding finding;
  finding.fault = fault;
  finding.path = std::move(path);
  // Uid 0 is a real owner, root, so a zero owner cannot say that no object was found. This flag
  // does, and the description prints owner and mode only when it is set.
  finding.examined = metadata != nullptr;
  finding.owner = metadata != nullptr ? metadata->st_uid : 0;
  finding.mode = metadata != nullptr ? metadata->st_mode : 0;
  finding.user = ::geteuid();
  finding.digest_hex = std::move(digest_hex);
  finding.expected_hex = std::move(expected_hex);
  return finding;
}

RunnerFileFault runner_file_metadata_fault(const struct stat& metadata) {
  // The order decides which fault is named when several apply: another user's file with mode 0775
  // gives kForeignOwner, not kWritableByOthers. With lstat metadata a final link stops here,
  // before its own owner, mode and size are taken for the target's.
  if (!S_ISREG(metadata.st_mode)) return RunnerFileFault::kNotRegularFile;
  if (metadata.st_uid != ::geteuid()) return RunnerFileFault::kForeignOwner;
  if ((metadata.st_mode & S_IXUSR) == 0) return RunnerFileFault::kNotExecutable;
  // Mode 0775 leaves 0020 under this mask and is refused; 0755 leaves 0 and passes.
  if ((metadata.st_mode & (S_IWGRP | S_IWOTH)) != 0) return RunnerFileFault::kWritableByOthers;
  // The test for less than 1 runs first, so a negative st_size never reaches the cast, which would
  // turn it into a huge unsigned number. Exactly 134217728 bytes still passes.
  if (metadata.st_size < 1 || static_cast<std::uint64_t>(metadata.st_size) > kMaxRunnerFileBytes) {
    return RunnerFileFault::kBadSize;
  }
  return RunnerFileFault::kNone;
}

bool runner_file_metadata_acceptable(const struct stat& metadata) {
  return runner_file_metadata_fault(metadata) == RunnerFileFault::kNone;
}

std::string_view runner_file_fault_reason(RunnerFileFault fault) {
  // Without a default label a compiler can warn when a new fault has no reason here. The return
  // after the switch serves values outside the enumerators.
  switch (fault) {
    case RunnerFileFault::kNone: return "";
    case RunnerFileFault::kMissing: return "runner_missing";
    case RunnerFileFault::kUnreadable: return "runner_unreadable";
    case RunnerFileFault::kNotRegularFile: return "runner_not_regular_file";
    case RunnerFileFault::kForeignOwner: return "runner_foreign_owner";
    case RunnerFileFault::kNotExecutable: return "runner_not_executable";
    case RunnerFileFault::kWritableByOthers: return "runner_writable_by_others";
    case RunnerFileFault::kBadSize: return "runner_bad_size";
    case RunnerFileFault::kReplaced: return "runner_replaced";
    case RunnerFileFault::kNotPackaged: return "runner_not_packaged";
    case RunnerFileFault::kSignatureInvalid: return "runner_signature_invalid";
  }
  return "";
}

std::string describe_runner_file_finding(const RunnerFileFinding& f) {
  std::string what;
  switch (f.fault) {
    case RunnerFileFault::kNone: return {};
    case RunnerFileFault::kMissing: what = "does not exist"; break;
    case RunnerFileFault::kUnreadable: what = "cannot be read"; break;
    case RunnerFileFault::kNotRegularFile: what = "is not a regular file (a link, a directory or another object)"; break;
    case RunnerFileFault::kForeignOwner:
      what = "belongs to " + account_of(f.owner) + ", but the program runs as " + account_of(f.user) +
             "; the runner starts only from a file of the user who runs the program";
      break;
    case RunnerFileFault::kNotExecutable: what = "is not executable by its owner"; break;
    case RunnerFileFault::kWritableByOthers: what = "is writable by its group or by others"; break;
    case RunnerFileFault::kBadSize: what = "is empty or larger than 128 MiB"; break;
    case RunnerFileFault::kReplaced: what = "led to another object once resolved (replaced while checked)"; break;
    case RunnerFileFault::kNotPackaged: what = "is not the runner this build packaged"; break;
    case RunnerFileFault::kSignatureInvalid: what = "has no valid signature in " + f.path + ".sig"; break;
  }
  std::string text = "the runner file " + f.path + " " + what + " [" + std::string(runner_file_fault_reason(f.fault));
  if (f.examined) text += "; owner " + account_of(f.owner) + ", mode " + octal_mode(f.mode);
  // The kForeignOwner sentence already names the running user, so the bracket leaves it out.
  if (f.fault != RunnerFileFault::kForeignOwner) text += "; program runs as " + account_of(f.user);
  if (!f.digest_hex.empty()) text += "; sha256 " + f.digest_hex;
  if (!f.expected_hex.empty()) text += ", packaged sha256 " + f.expected_hex;
  return text + "]";
}

BrowserErrorCode check_runner_code_signature(const std::string& path, const Ed25519PublicKey& key) {
  if (path.empty() || path.front() != '/') return BrowserErrorCode::kRequestInvalid;
  return verify_runner_signature(path, key) ? BrowserErrorCode::kOk
                                            : BrowserErrorCode::kAuthenticationFailed;
}

BrowserErrorCode verify_runner_file(const std::string& runner_path, std::string_view expected_digest_hex,
                                    const Ed25519PublicKey& signing_key, VerifiedRunner& out,
                                    RunnerFileFinding* finding) {
  // The length is tested before decoding, and the decoded size again after it, because the
  // comparison further down reads 32 bytes from expected without a bound of its own.
  const auto expected = expected_digest_hex.size() == 64 ? hex_decode(expected_digest_hex) : std::nullopt;
  if (!expected || expected->size() != 32) return BrowserErrorCode::kReleaseGateClosed;
  const bool all_zero = std::all_of(expected->begin(), expected->end(), [](auto b) { return b == 0; });
  if (runner_path.empty() || runner_path.front() != '/' || all_zero) {
    return BrowserErrorCode::kRequestInvalid;
  }
  // Failures from here on return through this helper, which fills the finding with the path as the
  // caller gave it, not the resolved one. The argument errors above return without it and leave
  // the caller's finding as it was.
  const auto fail = [&](BrowserErrorCode code, RunnerFileFault fault, const struct stat* metadata = nullptr,
                        std::string digest_hex = {}, std::string expected_hex = {}) {
    if (finding != nullptr) {
      *finding = runner_file_finding(fault, runner_path, metadata, std::move(digest_hex), std::move(expected_hex));
    }
    return code;
  };
  struct stat first {};
  if (::lstat(runner_path.c_str(), &first) != 0) {
    // ENOTDIR counts as missing too: in /a/file/runner, where /a/file is no directory, nothing can
    // exist. Other errors, such as EACCES, say nothing about existence and become kUnreadable.
    const bool absent = errno == ENOENT || errno == ENOTDIR;
    return fail(BrowserErrorCode::kHostIoFailed, absent ? RunnerFileFault::kMissing : RunnerFileFault::kUnreadable);
  }
  if (const auto fault = runner_file_metadata_fault(first); fault != RunnerFileFault::kNone) {
    return fail(BrowserErrorCode::kAuthenticationFailed, fault, &first);
  }
  // Given a null buffer, realpath allocates the result with malloc, so the owner must release it
  // with free, not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(runner_path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(BrowserErrorCode::kHostIoFailed, RunnerFileFault::kUnreadable, &first);
  const std::string canonical = resolved.get();
  struct stat second {};
  if (::stat(canonical.c_str(), &second) != 0) {
    return fail(BrowserErrorCode::kHostIoFailed, RunnerFileFault::kUnreadable);
  }
  // Device and inode together identify an object. A path through a linked directory resolves to
  // other text but the same pair and passes; a different pair means the name was repointed between
  // the two calls.
  if (second.st_dev != first.st_dev || second.st_ino != first.st_ino) {
    return fail(BrowserErrorCode::kAuthenticationFailed, RunnerFileFault::kReplaced, &first);
  }
  const auto digest = sha256_of_file(canonical);
  if (!digest) return fail(BrowserErrorCode::kHostIoFailed, RunnerFileFault::kUnreadable, &first);
  const std::string digest_hex = hex_encode(std::span<const std::uint8_t>(digest->data(), digest->size()));
  // Bytes are compared, not text, so an upper-case expected digest matches as well.
  if (!std::equal(digest->begin(), digest->end(), expected->begin())) {
    return fail(BrowserErrorCode::kAuthenticationFailed, RunnerFileFault::kNotPackaged, &first, digest_hex,
                hex_encode(std::span<const std::uint8_t>(expected->data(), expected->size())));
  }
  // The canonical path is absolute, so the only failure that can come back here is
  // kAuthenticationFailed.
  if (const auto code = check_runner_code_signature(canonical, signing_key);
      code != BrowserErrorCode::kOk) {
    return fail(code, RunnerFileFault::kSignatureInvalid, &first, digest_hex);
  }
  // The result is written only after the last check has passed; on failure the caller's earlier
  // contents of out remain, so the returned code must be looked at first.
  out.path = canonical;
  std::copy(digest->begin(), digest->end(), out.digest.begin());
  return BrowserErrorCode::kOk;
}

}  // namespace zarim
