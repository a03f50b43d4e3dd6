/*
 * Compares the packaged runner file with an expected SHA-256 and a signing key, and reports the
 * result as a status code and as JSON. inspect_runner_foundation collects the facts, returning
 * early when a check leaves nothing more to learn, so later facts keep their defaults. The two
 * status functions touch no files: they derive their answers from those facts, and the JSON
 * includes the code. No result is kept here, so an inspection that gets as far as the hash reads
 * the whole file again.
 */
#include "desktop/src/browser_tools/foundation_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "desktop/src/browser/runner_file_check.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/unique_fd.h"

namespace zarim {

namespace {

// A SHA-256 is 32 bytes, hence 64 hex digits; 63 digits or a stray space fail. Both letter cases
// pass, so the later comparison must ignore case.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, independent of locale: 'C' - 'A' + 'a' gives 'c', and digits stay as they
    // are.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// SHA-256 of everything the descriptor still has to read, in 65536-byte reads;
// nullopt on a read failure (an interrupted read included).
std::optional<std::string> sha256_hex_of_fd(int fd) {
  Sha256Stream stream;
  std::array<std::uint8_t, 65536> block{};
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // A read may return less than a full block, so only n bytes are hashed. A file of 70000 bytes
    // can arrive as 65536, then 4464, then 0, which ends the loop.
    stream.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
  }
  const Sha256Digest digest = stream.finish();
  return hex_encode(digest);
}

}  // namespace

RunnerFoundationFacts inspect_runner_foundation(std::optional<std::string> runtime_version,
                                                const std::optional<std::filesystem::path>& runner_path,
                                                std::string_view expected_digest_hex,
                                                const std::optional<Ed25519PublicKey>& signing_key, bool launcher) {
  RunnerFoundationFacts facts;
  facts.runtime_version = std::move(runtime_version);
  // Bound means only that the expected digest is well formed; the file has not been looked at yet.
  facts.bound = is_hex_digest(expected_digest_hex);
  facts.launcher = launcher;
  if (!runner_path) return facts;
  const std::string path = runner_path->string();
  // Attaches the finding to the facts gathered so far and returns a copy, so an early exit still
  // reports what was established before it.
  const auto found = [&](RunnerFileFault fault, const struct stat* metadata = nullptr, std::string digest = {},
                         std::string expected = {}) {
    facts.file = runner_file_finding(fault, path, metadata, std::move(digest), std::move(expected));
    return facts;
  };
  struct stat followed {};
  // Follows links, so a link to a regular file counts as present. This is the final answer only
  // when no digest is bound.
  facts.present = ::stat(path.c_str(), &followed) == 0 && S_ISREG(followed.st_mode);
  if (!facts.bound) return facts;
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) {
    // ENOENT and ENOTDIR mean that nothing is at the path. Another error, such as EACCES, leaves
    // that open and is reported as unreadable.
    return found(errno == ENOENT || errno == ENOTDIR ? RunnerFileFault::kMissing : RunnerFileFault::kUnreadable);
  }
  // Any object at the path itself, even a dangling link or a directory.
  facts.present = true;
  if (const auto fault = runner_file_metadata_fault(own); fault != RunnerFileFault::kNone) {
    return found(fault, &own);
  }
  // With O_NOFOLLOW the open fails if the last path component is a symbolic link, even one put
  // there after the lstat above.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return found(RunnerFileFault::kUnreadable, &own);
  const auto digest = sha256_hex_of_fd(file.get());
  if (!digest) return found(RunnerFileFault::kUnreadable, &own);
  facts.hash = equal_ignoring_ascii_case(*digest, expected_digest_hex);
  // Checked even when the hash differs, so both facts are reported. Without a signing key it is
  // false.
  facts.signature = signing_key && check_runner_code_signature(path, *signing_key) == browser_link::BrowserErrorCode::kOk;
  // When hash and signature both fail, the hash mismatch is the finding reported.
  if (!facts.hash) return found(RunnerFileFault::kNotPackaged, &own, *digest, std::string(expected_digest_hex));
  if (!facts.signature) return found(RunnerFileFault::kSignatureInvalid, &own, *digest);
  return facts;
}

// The first unmet condition names the status, so the order matters: an unbound digest also leaves
// the hash unverified, yet must be reported as unbound and not as a mismatch.
std::string_view runner_foundation_status_code(const RunnerFoundationFacts& facts) {
  if (!facts.runtime()) return "browser_runtime_unavailable";
  if (!facts.bound) return "packaged_runner_unbound";
  if (!facts.present) return "packaged_runner_missing";
  if (!facts.hash) return "packaged_runner_mismatch";
  if (!facts.signature) return "packaged_runner_signature_invalid";
  if (!facts.launcher) return "release_gate_closed";
  return "ready";
}

Json runner_foundation_status_json(const RunnerFoundationFacts& facts) {
  const bool ready = facts.ready();
  Json out = Json::object();
  out["foundationLinked"] = true;
  out["releaseServiceCompiled"] = true;
  out["webviewHostCompiled"] = true;
  out["webview2Available"] = false;
  out["webview2Version"] = nullptr;
  out["browserRuntimeAvailable"] = facts.runtime();
  out["browserRuntimeVersion"] = facts.runtime_version ? Json(*facts.runtime_version) : Json(nullptr);
  out["browserRuntimeEngine"] = "WKWebView";
  out["packagedRunnerBound"] = facts.bound;
  out["packagedRunnerPresent"] = facts.present;
  out["packagedRunnerHashVerified"] = facts.hash;
  out["sandboxIdentityLauncherCompiled"] = false;
  out["runtimeSetupReaderCompiled"] = false;
  out["authenticatedPipeReady"] = true;
  out["sessionAuthorityReady"] = true;
  out["navigationPolicyReady"] = true;
  out["sandboxCapabilityReady"] = facts.launcher && facts.signature;
  out["signedPublisherVerified"] = facts.signature;
  // Does not depend on the launcher. With hash and signature verified but no launcher, this is
  // true while statusCode, given a runtime, is "release_gate_closed".
  out["releaseApproved"] = facts.hash && facts.signature;
  out["capabilityAdvertised"] = ready;
  out["runnerExecutionAvailable"] = ready;
  out["executionBoundary"] = ready ? "wkwebview_ephemeral_exact_loopback_authenticated_signed_process"
                                   : "wkwebview_ephemeral_exact_loopback_authenticated_process_release_closed";
  out["statusCode"] = std::string(runner_foundation_status_code(facts));
  return out;
}

}  // namespace zarim
