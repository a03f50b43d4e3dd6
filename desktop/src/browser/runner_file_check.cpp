#include "desktop/src/browser/runner_file_check.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "desktop/src/lib/encoding.h"

namespace zarim {

namespace {

using browser_link::BrowserErrorCode;

// The account name of `uid`, or null.
Json user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return nullptr;
  }
  return std::string(found->pw_name);
}

BrowserErrorCode failed(BrowserErrorCode code, RunnerFileFinding* finding, RunnerFileFault fault,
                        const std::string& path, const struct stat* metadata = nullptr) {
  if (finding != nullptr) {
    finding->fault = fault;
    finding->path = path;
    finding->owner = metadata != nullptr ? metadata->st_uid : 0;
    finding->user = ::geteuid();
  }
  return code;
}

}  // namespace

RunnerFileFault runner_file_metadata_fault(const struct stat& metadata) {
  if (!S_ISREG(metadata.st_mode)) return RunnerFileFault::kNotRegularFile;
  if (metadata.st_uid != ::geteuid()) return RunnerFileFault::kForeignOwner;
  if ((metadata.st_mode & S_IXUSR) == 0) return RunnerFileFault::kNotExecutable;
  if ((metadata.st_mode & (S_IWGRP | S_IWOTH)) != 0) return RunnerFileFault::kWritableByOthers;
  if (metadata.st_size < 1 || static_cast<std::uint64_t>(metadata.st_size) > kMaxRunnerFileBytes) {
    return RunnerFileFault::kBadSize;
  }
  return RunnerFileFault::kNone;
}

bool runner_file_metadata_acceptable(const struct stat& metadata) {
  return runner_file_metadata_fault(metadata) == RunnerFileFault::kNone;
}

std::string_view runner_file_fault_reason(RunnerFileFault fault) {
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

Json runner_file_finding_json(const RunnerFileFinding& finding) {
  if (finding.fault == RunnerFileFault::kNone) return nullptr;
  Json out = Json::object();
  out["reason"] = std::string(runner_file_fault_reason(finding.fault));
  out["runnerPath"] = finding.path;
  if (finding.fault == RunnerFileFault::kForeignOwner) {
    out["runnerOwnerUid"] = static_cast<std::uint64_t>(finding.owner);
    out["runnerOwner"] = user_name(finding.owner);
    out["userUid"] = static_cast<std::uint64_t>(finding.user);
    out["user"] = user_name(finding.user);
  }
  return out;
}

BrowserErrorCode check_runner_code_signature(const std::string& path, const Ed25519PublicKey& key) {
  if (path.empty() || path.front() != '/') return BrowserErrorCode::kRequestInvalid;
  return verify_runner_signature(path, key) ? BrowserErrorCode::kOk
                                            : BrowserErrorCode::kAuthenticationFailed;
}

BrowserErrorCode verify_runner_file(const std::string& runner_path, std::string_view expected_digest_hex,
                                    const Ed25519PublicKey& signing_key, VerifiedRunner& out,
                                    RunnerFileFinding* finding) {
  const auto expected = expected_digest_hex.size() == 64 ? hex_decode(expected_digest_hex) : std::nullopt;
  if (!expected || expected->size() != 32) return BrowserErrorCode::kReleaseGateClosed;
  const bool all_zero = std::all_of(expected->begin(), expected->end(), [](auto b) { return b == 0; });
  if (runner_path.empty() || runner_path.front() != '/' || all_zero) {
    return BrowserErrorCode::kRequestInvalid;
  }
  const auto fail = [&](BrowserErrorCode code, RunnerFileFault fault, const struct stat* metadata = nullptr) {
    return failed(code, finding, fault, runner_path, metadata);
  };
  struct stat first {};
  if (::lstat(runner_path.c_str(), &first) != 0) {
    const bool absent = errno == ENOENT || errno == ENOTDIR;
    return fail(BrowserErrorCode::kHostIoFailed, absent ? RunnerFileFault::kMissing : RunnerFileFault::kUnreadable);
  }
  if (const auto fault = runner_file_metadata_fault(first); fault != RunnerFileFault::kNone) {
    return fail(BrowserErrorCode::kAuthenticationFailed, fault, &first);
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(runner_path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(BrowserErrorCode::kHostIoFailed, RunnerFileFault::kUnreadable);
  const std::string canonical = resolved.get();
  struct stat second {};
  if (::stat(canonical.c_str(), &second) != 0) {
    return fail(BrowserErrorCode::kHostIoFailed, RunnerFileFault::kUnreadable);
  }
  if (second.st_dev != first.st_dev || second.st_ino != first.st_ino) {
    return fail(BrowserErrorCode::kAuthenticationFailed, RunnerFileFault::kReplaced);
  }
  const auto digest = sha256_of_file(canonical);
  if (!digest) return fail(BrowserErrorCode::kHostIoFailed, RunnerFileFault::kUnreadable);
  if (!std::equal(digest->begin(), digest->end(), expected->begin())) {
    return fail(BrowserErrorCode::kAuthenticationFailed, RunnerFileFault::kNotPackaged);
  }
  if (const auto code = check_runner_code_signature(canonical, signing_key);
      code != BrowserErrorCode::kOk) {
    return fail(code, RunnerFileFault::kSignatureInvalid);
  }
  out.path = canonical;
  std::copy(digest->begin(), digest->end(), out.digest.begin());
  return BrowserErrorCode::kOk;
}

}  // namespace zarim
