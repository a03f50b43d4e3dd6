#pragma once
// Rollback anchors: the high-water mark of each store file, kept in the
// Keychain (never in the store directory), so that an older copy of a file,
// or its deletion, is detected. The item's data is the compact JSON
//   {"version":1,"sequence":<payload sequence>,"snapshotSha256":"<hex SHA-256 of the plaintext>"}
// in that member order. A file never written has the initial anchor:
// sequence 0 and 64 "0" digits.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/receipts/receipt_keychain.h"

namespace zarim {

enum class ProtectedFileKind { kReceipts, kAudit };

struct RollbackAnchor {
  std::uint32_t version = 1;
  std::uint64_t sequence = 0;
  std::string snapshot_sha256 = std::string(64, '0');
  bool operator==(const RollbackAnchor&) const = default;
};

std::string rollback_anchor_json(const RollbackAnchor& anchor);

// Exactly the three members of their kinds, else "operation_receipt_anchor_corrupt"
// "...is invalid."; version 1 and 64 hex digits (either case), else "...has an
// unsupported shape."
Result<RollbackAnchor> parse_rollback_anchor(std::string_view text);

// Updates the item, or adds it when there is none. A write that reports failure
// is checked by reading the item back: when it already holds the new value,
// the write took effect and succeeds.
Status store_rollback_anchor(ReceiptKeychain& keychain, std::string_view account,
                             const RollbackAnchor& anchor);

// At open: the anchor must parse when present; when absent, the initial
// anchor is stored if the file does not exist, and a present file fails
// "operation_receipt_anchor_missing".
Status read_rollback_anchor(ReceiptKeychain& keychain, std::string_view account, bool file_exists);

// The anchor, which must exist: any failure (absence included) is
// "operation_receipt_anchor_read_failed".
Result<RollbackAnchor> require_rollback_anchor(ReceiptKeychain& keychain, std::string_view account);

// Accepts a higher file sequence, or an equal one with the same digest text;
// else `code` "The protected store is older than or inconsistent with its
// Keychain high-water."
Status check_rollback_high_water(const RollbackAnchor& stored, const RollbackAnchor& file,
                                 std::string_view code);

// The anchor of a plaintext: its payload sequence and the SHA-256 of the
// whole text. Shape only (neither HMAC nor schema checked); a plaintext that
// is not the file's envelope is "...store_corrupt ... cannot be projected".
Result<RollbackAnchor> project_rollback_anchor(std::string_view plaintext, ProtectedFileKind kind);

// The anchor of a text this process has just written from its own snapshot
// of that payload sequence: the text is hashed, not read again (a store
// write would otherwise decode the whole store it just encoded).
RollbackAnchor rollback_anchor_of(std::string_view plaintext, std::uint64_t sequence);

// After a load: the plaintext must not be below the stored anchor
// ("operation_receipt_store_rollback" for both files); a lagging anchor is
// advanced to it.
Status confirm_rollback_anchor(ReceiptKeychain& keychain, std::string_view account,
                               std::string_view plaintext, ProtectedFileKind kind);

}  // namespace zarim
