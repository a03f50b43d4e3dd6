#include "desktop/src/browser/runner_file_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "desktop/src/lib/encoding.h"

namespace zarim {

namespace {
using browser_link::BrowserErrorCode;
}  // namespace

bool runner_file_metadata_acceptable(const struct stat& metadata) {
  return S_ISREG(metadata.st_mode) && metadata.st_uid == ::geteuid() && (metadata.st_mode & S_IXUSR) != 0 &&
         (metadata.st_mode & (S_IWGRP | S_IWOTH)) == 0 && metadata.st_size >= 1 &&
         static_cast<std::uint64_t>(metadata.st_size) <= kMaxRunnerFileBytes;
}

BrowserErrorCode check_runner_code_signature(const std::string& path, const Ed25519PublicKey& key) {
  if (path.empty() || path.front() != '/') return BrowserErrorCode::kRequestInvalid;
  return verify_runner_signature(path, key) ? BrowserErrorCode::kOk
                                            : BrowserErrorCode::kAuthenticationFailed;
}

BrowserErrorCode verify_runner_file(const std::string& runner_path, std::string_view expected_digest_hex,
                                    const Ed25519PublicKey& signing_key, VerifiedRunner& out) {
  const auto expected = expected_digest_hex.size() == 64 ? hex_decode(expected_digest_hex) : std::nullopt;
  if (!expected || expected->size() != 32) return BrowserErrorCode::kReleaseGateClosed;
  const bool all_zero = std::all_of(expected->begin(), expected->end(), [](auto b) { return b == 0; });
  if (runner_path.empty() || runner_path.front() != '/' || all_zero) {
    return BrowserErrorCode::kRequestInvalid;
  }
  struct stat first {};
  if (::lstat(runner_path.c_str(), &first) != 0) return BrowserErrorCode::kHostIoFailed;
  if (!runner_file_metadata_acceptable(first)) return BrowserErrorCode::kAuthenticationFailed;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(runner_path.c_str(), nullptr), &std::free);
  if (!resolved) return BrowserErrorCode::kHostIoFailed;
  const std::string canonical = resolved.get();
  struct stat second {};
  if (::stat(canonical.c_str(), &second) != 0) return BrowserErrorCode::kHostIoFailed;
  if (second.st_dev != first.st_dev || second.st_ino != first.st_ino) {
    return BrowserErrorCode::kAuthenticationFailed;
  }
  const auto digest = sha256_of_file(canonical);
  if (!digest) return BrowserErrorCode::kHostIoFailed;
  if (!std::equal(digest->begin(), digest->end(), expected->begin())) {
    return BrowserErrorCode::kAuthenticationFailed;
  }
  if (const auto code = check_runner_code_signature(canonical, signing_key);
      code != BrowserErrorCode::kOk) {
    return code;
  }
  out.path = canonical;
  std::copy(digest->begin(), digest->end(), out.digest.begin());
  return BrowserErrorCode::kOk;
}

}  // namespace zarim
