/*
 * Builds the byte strings that receipts are hashed, authenticated and signed over, and checks the
 * identifiers and digests that go into them. Parts are joined with zero bytes, which stay
 * unambiguous because validated purposes and hex digests cannot contain one. Failures come back as
 * error values carrying a fixed code and message. No function keeps state, so calls may come in
 * any order.
 */
#include "desktop/src/receipts/digests.h"

#include <openssl/crypto.h>

#include "desktop/src/lib/encoding.h"

namespace zarim {

namespace {

// Plain ranges do not depend on the locale, and bytes of 0x80 and above match none of them whether
// char is signed or not.
bool is_opaque_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

ApiError receipt_serialization_error() {
  return new_api_error("operation_receipt_serialization_failed",
                       "The native receipt envelope could not be serialized.");
}

Result<std::string> canonical_json_bytes(const Json& value) {
  auto bytes = canonical_json_strict(value);
  if (!bytes) {
    return new_api_error("operation_receipt_serialization_failed",
                         "The native receipt envelope could not be canonically encoded.");
  }
  return std::move(*bytes);
}

// The purpose is checked before it is used: without a zero byte of its own, the first zero in the
// MAC input always ends it, whatever bytes the identity holds.
Result<std::string> identity_hmac(StoreKeyView key, std::string_view purpose,
                                  std::string_view identity) {
  ZARIM_TRY(validate_opaque_identifier("identityPurpose", purpose, 1, 64));
  return domain_hmac_hex(key, purpose, identity);
}

std::string receipt_result_digest(std::string_view canonical_result) {
  return domain_digest_hex(kReceiptResultLabel, canonical_result);
}

// The digests are appended as given, unchecked and without a change of case, so a signer and a
// verifier must pass the same spelling.
std::string receipt_attestation_message(std::string_view request_digest,
                                        std::string_view result_digest, std::uint64_t sequence) {
  std::string message(kReceiptAttestationLabel);
  message.push_back('\0');
  message.append(request_digest);
  message.push_back('\0');
  message.append(result_digest);
  message.push_back('\0');
  message.append(std::to_string(sequence));
  return message;
}

// The limits count bytes, and an empty value passes only when min is 0. The error names the field
// but does not repeat the value.
Status validate_opaque_identifier(std::string_view field, std::string_view value, std::size_t min,
                                  std::size_t max) {
  bool ok = value.size() >= min && value.size() <= max;
  for (std::size_t i = 0; ok && i < value.size(); ++i) ok = is_opaque_byte(value[i]);
  if (ok) return ok_status();
  return api_error_with_details("receipt_request_invalid",
                                "A durable receipt identifier is not bounded opaque ASCII.",
                                Json{{"field", std::string(field)}});
}

Status validate_sha256_hex(std::string_view field, std::string_view value) {
  bool ok = value.size() == 64;
  for (std::size_t i = 0; ok && i < value.size(); ++i) ok = is_hex_digit(value[i]);
  if (ok) return ok_status();
  return api_error_with_details("receipt_request_invalid", "A durable receipt digest is invalid.",
                                Json{{"field", std::string(field)}});
}

// Stricter than validate_sha256_hex, which also lets A-F through: 64 times "A" passes there and
// fails here.
bool is_lowercase_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace zarim
