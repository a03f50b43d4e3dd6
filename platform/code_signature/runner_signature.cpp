/*
 * Signs a runner file and checks such signatures. Both directions hash the file with
 * sha256_of_file and build the signed bytes with runner_signature_message, so changing either one
 * invalidates signatures already made. Verification reads the signature text under strict rules,
 * hashes the runner and only then does the Ed25519 check. A failure at any step comes back as
 * false or nullopt, without a reason.
 */
#include "platform/code_signature/runner_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/unique_fd.h"

namespace zarim {

namespace {

// An Ed25519 signature is 64 bytes, at two digits each.
constexpr std::size_t kSignatureHexLength = 128;

// Reads a small regular file without following a link; nullopt otherwise.
std::optional<std::string> read_signature_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the type check below then refuses.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat status {};
  // Asks the open descriptor, not the path, so the type and size belong to the file that is read.
  // A trailing line feed makes 129 bytes and is refused.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size != static_cast<off_t>(kSignatureHexLength)) {
    return std::nullopt;
  }
  std::string text(kSignatureHexLength, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // An end of file here means the file shrank after the size check.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return text;
}

bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The zero bytes mark where the label and identifier end, so no other split of the two gives the
// same message. The digest has a fixed length and needs no end mark.
std::vector<std::uint8_t> runner_signature_message(const Sha256Digest& file_digest) {
  std::vector<std::uint8_t> message;
  message.insert(message.end(), kRunnerSignatureLabel.begin(), kRunnerSignatureLabel.end());
  message.push_back(0);
  message.insert(message.end(), kRunnerIdentifier.begin(), kRunnerIdentifier.end());
  message.push_back(0);
  message.insert(message.end(), file_digest.begin(), file_digest.end());
  return message;
}

// Follows links, unlike the signature reader. An empty file gives the digest of no bytes, not
// nullopt.
std::optional<Sha256Digest> sha256_of_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Sha256Stream digest;
  std::vector<std::uint8_t> buffer(65536);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;  // an interrupted read is a failure too
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish();
}

bool verify_runner_signature(const std::string& runner_path, const Ed25519PublicKey& key) {
  // The empty test must come first, since front() needs a character.
  if (runner_path.empty() || runner_path.front() != '/') return false;
  const auto text = read_signature_file(runner_path + std::string(kRunnerSignatureSuffix));
  if (!text || !is_lower_hex(*text)) return false;
  const auto signature = hex_decode(*text);
  const auto digest = sha256_of_file(runner_path);
  if (!signature || signature->size() != 64 || !digest) return false;
  return ed25519_verify(key, *signature, runner_signature_message(*digest));
}

std::optional<Ed25519PublicKey> configured_runner_signing_key() {
#ifdef ZARIM_RUNNER_SIGNING_PUBLIC_KEY
  const std::string_view hex = ZARIM_RUNNER_SIGNING_PUBLIC_KEY;
#else
  const std::string_view hex;
#endif
  const auto bytes = hex_decode(hex);
  // Text that doesn't decode to exactly 32 bytes counts as no key at all.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool verify_runner_signature(const std::string& runner_path) {
  const auto key = configured_runner_signing_key();
  return key && verify_runner_signature(runner_path, *key);
}

std::optional<std::string> sign_runner_file(const std::string& runner_path, EVP_PKEY* private_key) {
  const auto digest = sha256_of_file(runner_path);
  // The null test guards the type query; other key types would give signatures that the verifier
  // can't use.
  if (!digest || private_key == nullptr || EVP_PKEY_get_id(private_key) != EVP_PKEY_ED25519) {
    return std::nullopt;
  }
  const auto message = runner_signature_message(*digest);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  // Ed25519 does its own hashing, so no digest is named and the message goes in with one call.
  // `length` carries the buffer size in and the signature size out.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, private_key) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return std::nullopt;
  }
  return hex_encode(signature);
}

}  // namespace zarim
