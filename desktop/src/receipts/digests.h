#pragma once
// The primitives every receipt, audit, attestation and approval digest is
// built from: canonical bytes of a record, domain separation (label, one zero
// byte, data), identity HMACs under the store's HMAC key, the result digest
// and the message a committed receipt's device signature covers, and the two
// input validators shared by receipts, the audit, attestations and browser
// approvals. All pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"

namespace zarim {

inline constexpr std::string_view kReceiptRequestLabel = "zarim-code/native-operation-receipt/v1";
inline constexpr std::string_view kReceiptResultLabel = "zarim-code/native-operation-result/v1";
inline constexpr std::string_view kReceiptAttestationLabel =
    "zarim-code/native-operation-receipt-attestation/v1";
inline constexpr std::string_view kReceiptStoreLabel = "zarim-code/native-operation-store/v1";
inline constexpr std::string_view kAuditStoreLabel = "zarim-code/native-support-audit-store/v1";

// Purpose of the workspace root's filesystem identity in identity_hmac.
inline constexpr std::string_view kWorkspaceRootIdentityPurpose = "workspace-root-identity";

// The store's 32-byte HMAC key, as identity_hmac and the envelopes take it.
using StoreKeyView = std::span<const std::uint8_t, 32>;

// The canonical bytes of a JSON value (json.h, canonical_json_strict), or
// "operation_receipt_serialization_failed" "The native receipt envelope could
// not be canonically encoded." when the value has no canonical form.
Result<std::string> canonical_json_bytes(const Json& value);
// The error a record's conversion into JSON reports ("...could not be serialized.").
ApiError receipt_serialization_error();

// Lowercase hex HMAC-SHA256 under the store key of "<purpose>\0<identity>".
// The purpose must be an opaque identifier of 1..64 bytes (field
// "identityPurpose"); the identity is any byte string, empty included.
Result<std::string> identity_hmac(StoreKeyView key, std::string_view purpose,
                                  std::string_view identity);

// Lowercase hex SHA-256 of the result label, a zero byte and the canonical
// bytes of a SafeReceiptResult.
std::string receipt_result_digest(std::string_view canonical_result);

// "<attestation label>\0<request digest>\0<result digest>\0<sequence in decimal>":
// what a committed receipt's Ed25519 device signature covers.
std::string receipt_attestation_message(std::string_view request_digest,
                                        std::string_view result_digest, std::uint64_t sequence);

// Length in [min, max] bytes, every byte A-Z a-z 0-9 "-" "." ":" "_"; else
// "receipt_request_invalid" "A durable receipt identifier is not bounded
// opaque ASCII." with details {"field": field}.
Status validate_opaque_identifier(std::string_view field, std::string_view value, std::size_t min,
                                  std::size_t max);

// Exactly 64 hex digits of either case (the value is not changed); else
// "receipt_request_invalid" "A durable receipt digest is invalid." {"field": field}.
Status validate_sha256_hex(std::string_view field, std::string_view value);

// Whether text is exactly 64 lowercase hex digits: the form every digest this
// system writes has.
bool is_lowercase_sha256_hex(std::string_view text);

}  // namespace zarim
