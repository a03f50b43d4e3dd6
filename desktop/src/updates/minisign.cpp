/*
 * Parses minisign key and signature texts into fixed-size structs and checks a message against
 * them. The decode functions strip an outer Base64 layer and pass the text to the parse functions,
 * which split it into lines and check the line count, comment prefixes, decoded lengths and
 * algorithm bytes. Parsing proves only the form; verify_minisign does the cryptographic work on
 * the parsed structs. Failures at every stage come back through signature_error, so they share one
 * code and differ in their message.
 */
#include "desktop/src/updates/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"

namespace zarim {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

ApiError signature_error(std::string message) {
  return api_error_from_message("update_signature_invalid", std::move(message));
}

// Splits into lines, dropping one trailing "\r" of each and a final empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. An empty line in the middle
  // is kept and counts: "a\n\nb\n" gives "a", "" and "b", so a stray blank line makes the parsers'
  // line count fail.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The exact length check is what lets the parsers index and copy at fixed offsets without further
// bounds checks.
Result<Bytes> decode_line(std::string_view line, std::size_t expected, const char* what) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != expected) return signature_error(std::string("malformed ") + what);
  return std::move(*bytes);
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size())
    return std::nullopt;
  return digest;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return signature_error("malformed public key file");
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the copy offsets 2 and 10
  // below.
  ZARIM_ASSIGN_OR_RETURN(Bytes raw, decode_line(lines[1], 42, "public key"));
  if (raw[0] != 'E' || raw[1] != 'd') return signature_error("unsupported public key algorithm");
  MinisignPublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return signature_error("public key is not Base64");
  // The view borrows from the decoded bytes, which live until this function returns; the parser
  // copies what it keeps into the key's arrays.
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return signature_error("malformed signature file");
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  ZARIM_ASSIGN_OR_RETURN(Bytes raw, decode_line(lines[1], 74, "signature"));
  MinisignSignature sig;
  // Only the case of the second letter tells the forms apart, and it decides whether
  // verify_minisign hashes the message first.
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else {
    return signature_error("unsupported signature algorithm");
  }
  std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
  // The text is stored without its prefix or line ending, because the global signature is checked
  // over exactly these bytes. It is copied into a string, so it does not depend on file_text
  // afterwards.
  sig.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  ZARIM_ASSIGN_OR_RETURN(Bytes global, decode_line(lines[3], 64, "global signature"));
  std::copy(global.begin(), global.end(), sig.global_signature.begin());
  return sig;
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return signature_error("signature is not Base64");
  return parse_minisign_signature(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                       std::span<const std::uint8_t> message) {
  // Matching ids only show that the right key was chosen; the Ed25519 checks below decide whether
  // the signature holds.
  if (sig.key_id != key.key_id) return signature_error("signed with another key");
  bool data_ok;
  if (sig.prehashed) {
    auto digest = blake2b512(message);
    if (!digest) return signature_error("BLAKE2b-512 is unavailable");
    // In the prehashed form the 64-byte digest itself is the message that Ed25519 verifies.
    data_ok = ed25519_verify(key.key, sig.signature, *digest);
  } else {
    data_ok = ed25519_verify(key.key, sig.signature, message);
  }
  if (!data_ok) return signature_error("signature does not match the file");
  // Joining the file signature and the comment ties the comment to this one signature, so it
  // cannot be moved to another. For "version:1.0.0" the signed message is 64 + 13 = 77 bytes.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, sig.global_signature, global_message))
    return signature_error("trusted comment signature does not match");
  return ok_status();
}

}  // namespace zarim
