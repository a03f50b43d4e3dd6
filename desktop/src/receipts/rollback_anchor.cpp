/*
 * Detects a store file that was put back to an earlier state by comparing it with a record of the
 * last sequence and digest accepted for it. When a store opens, read_rollback_anchor makes sure
 * that a record exists. After a load, confirm_rollback_anchor projects an anchor from the
 * plaintext, checks it against the record and moves the record forward if the file is ahead. The
 * Keychain item under the caller's account is the only state kept between calls.
 */
#include "desktop/src/receipts/rollback_anchor.h"

#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/audit_records.h"
#include "desktop/src/receipts/digests.h"
#include "desktop/src/receipts/receipt_records.h"
#include "desktop/src/receipts/stored_json.h"

namespace zarim {

namespace {

// A view and not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The payload "sequence" of an envelope of the given file, read by that
// file's record rules.
std::optional<std::uint64_t> payload_sequence(std::string_view plaintext, ProtectedFileKind kind) {
  // The two kinds have different envelopes, so a text read as the wrong kind gives no sequence and
  // ends in projection_failure.
  if (kind == ProtectedFileKind::kReceipts) {
    auto snapshot = read_authenticated_snapshot(plaintext);
    if (!snapshot) return std::nullopt;
    return snapshot->payload.sequence;
  }
  auto snapshot = read_authenticated_audit_snapshot(plaintext);
  if (!snapshot) return std::nullopt;
  return snapshot->payload.sequence;
}

Result<RollbackAnchor> projection_failure(ProtectedFileKind kind) {
  if (kind == ProtectedFileKind::kReceipts) {
    return new_api_error("operation_receipt_store_corrupt",
                         "The receipt database cannot be projected into a rollback anchor.");
  }
  return new_api_error("native_audit_store_corrupt",
                       "The native support audit cannot be projected into a rollback anchor.");
}

}  // namespace

RollbackAnchor rollback_anchor_of(std::string_view plaintext, std::uint64_t sequence) {
  RollbackAnchor anchor;
  anchor.sequence = sequence;
  // The hash covers the whole plaintext, so two texts with the same sequence but different
  // contents get different anchors.
  anchor.snapshot_sha256 = sha256_hex(plaintext);
  return anchor;
}

std::string rollback_anchor_json(const RollbackAnchor& anchor) {
  // The same anchor must always give the same text, as store_rollback_anchor compares the item
  // with it byte for byte.
  Json out = Json::object();
  out["version"] = anchor.version;
  out["sequence"] = anchor.sequence;
  out["snapshotSha256"] = anchor.snapshot_sha256;
  return json_dump(out);
}

Result<RollbackAnchor> parse_rollback_anchor(std::string_view text) {
  const ApiError invalid =
      new_api_error("operation_receipt_anchor_corrupt", "The Keychain rollback anchor is invalid.");
  auto value = parse_stored_json(text);
  if (!value) return invalid;
  // The reader remembers a missing or mistyped member, so one r.ok() after the three reads is
  // enough; the values must not be used before it.
  RecordReader r(*value, {"version", "sequence", "snapshotSha256"}, RecordReader::Unknown::kRefuse);
  RollbackAnchor anchor;
  anchor.version = r.u32("version");
  anchor.sequence = r.u64("sequence");
  anchor.snapshot_sha256 = r.text("snapshotSha256");
  if (!r.ok()) return invalid;
  // Reached only when the members have the right kinds, so version 2 or a digest of two digits is
  // an unsupported shape and not invalid text.
  if (anchor.version != 1 || !validate_sha256_hex("snapshotSha256", anchor.snapshot_sha256).ok()) {
    return new_api_error("operation_receipt_anchor_corrupt",
                         "The Keychain rollback anchor has an unsupported shape.");
  }
  return anchor;
}

Status store_rollback_anchor(ReceiptKeychain& keychain, std::string_view account,
                             const RollbackAnchor& anchor) {
  const std::string data = rollback_anchor_json(anchor);
  // The item nearly always exists (the store's opening makes it): updated in
  // one search and one write; an absent one is added.
  KeychainStatus status = keychain.update(account, bytes_of(data));
  if (status == KeychainStatus::kItemNotFound) {
    status = keychain.add(account, bytes_of(data));
    // The item can appear between the failed update and the add, for instance through another
    // process; it is then updated after all.
    if (status == KeychainStatus::kDuplicateItem) status = keychain.update(account, bytes_of(data));
  }
  if (status == KeychainStatus::kSuccess) return ok_status();
  // The answer of a write can be lost after the write took effect; the item
  // itself says whether it did.
  CopiedGenericPassword now = keychain.copy(account);
  // Only an exact match counts as success: an older anchor still in place means that the write did
  // not happen.
  if (now.status == KeychainStatus::kSuccess &&
      std::string_view(reinterpret_cast<const char*>(now.data.bytes().data()), now.data.size()) == data) {
    return ok_status();
  }
  // Reports the status of the write, not that of the read-back.
  return keychain_receipt_error("operation_receipt_anchor_store_failed", status);
}

Status read_rollback_anchor(ReceiptKeychain& keychain, std::string_view account, bool file_exists) {
  CopiedGenericPassword item = keychain.copy(account);
  if (item.status == KeychainStatus::kSuccess) {
    const auto& d = item.data.bytes();
    // Only validity matters at open, so the parsed anchor is dropped.
    ZARIM_TRY(parse_rollback_anchor(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
    return ok_status();
  }
  // Any failure other than absence stops here. Treated as absence, a locked Keychain could lead to
  // the initial anchor being written over a real one.
  if (item.status != KeychainStatus::kItemNotFound)
    return keychain_receipt_error("operation_receipt_anchor_read_failed", item.status);
  // Starting again from sequence 0 here would let any older copy of the file with a higher
  // sequence pass.
  if (file_exists) {
    return new_api_error("operation_receipt_anchor_missing",
                         "The Keychain rollback anchor is missing for an existing database.");
  }
  return store_rollback_anchor(keychain, account, RollbackAnchor{});
}

Result<RollbackAnchor> require_rollback_anchor(ReceiptKeychain& keychain, std::string_view account) {
  CopiedGenericPassword item = keychain.copy(account);
  if (item.status != KeychainStatus::kSuccess)
    return keychain_receipt_error("operation_receipt_anchor_read_failed", item.status);
  const auto& d = item.data.bytes();
  return parse_rollback_anchor(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Status check_rollback_high_water(const RollbackAnchor& stored, const RollbackAnchor& file,
                                 std::string_view code) {
  // With 5 and digest "aa" stored, a file at 6 passes with any digest and one at 5 passes only
  // with "aa"; 5 with "bb" is a different text under the same number, and 4 is older.
  if (file.sequence > stored.sequence ||
      (file.sequence == stored.sequence && file.snapshot_sha256 == stored.snapshot_sha256)) {
    return ok_status();
  }
  return new_api_error(code, "The protected store is older than or inconsistent with its Keychain high-water.");
}

Result<RollbackAnchor> project_rollback_anchor(std::string_view plaintext, ProtectedFileKind kind) {
  auto sequence = payload_sequence(plaintext, kind);
  if (!sequence) return projection_failure(kind);
  return rollback_anchor_of(plaintext, *sequence);
}

Status confirm_rollback_anchor(ReceiptKeychain& keychain, std::string_view account,
                               std::string_view plaintext, ProtectedFileKind kind) {
  // Projected first, so an unreadable text is reported as a corrupt store before the Keychain is
  // asked.
  ZARIM_ASSIGN_OR_RETURN(RollbackAnchor projected, project_rollback_anchor(plaintext, kind));
  ZARIM_ASSIGN_OR_RETURN(RollbackAnchor stored, require_rollback_anchor(keychain, account));
  ZARIM_TRY(check_rollback_high_water(stored, projected, "operation_receipt_store_rollback"));
  // Equal sequences have already been shown to have equal digests, so there is nothing to write.
  if (stored.sequence < projected.sequence) return store_rollback_anchor(keychain, account, projected);
  return ok_status();
}

}  // namespace zarim
