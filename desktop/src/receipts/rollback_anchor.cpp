#include "desktop/src/receipts/rollback_anchor.h"

#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/audit_records.h"
#include "desktop/src/receipts/digests.h"
#include "desktop/src/receipts/receipt_records.h"
#include "desktop/src/receipts/stored_json.h"

namespace zarim {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The payload "sequence" of an envelope of the given file, read by that
// file's record rules.
std::optional<std::uint64_t> payload_sequence(std::string_view plaintext, ProtectedFileKind kind) {
  if (kind == ProtectedFileKind::kReceipts) {
    auto snapshot = read_authenticated_snapshot(plaintext);
    if (!snapshot) return std::nullopt;
    return snapshot->payload.sequence;
  }
  auto snapshot = read_authenticated_audit_snapshot(plaintext);
  if (!snapshot) return std::nullopt;
  return snapshot->payload.sequence;
}

// The envelope's "payload"."sequence", read in one pass that builds nothing:
// for a text this process has just written from its own records, which a
// full read would decode again at every store write.
class WrittenSequenceReader : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::uint64_t> sequence() const {
    return valid_ && sequences_ == 1 ? std::optional<std::uint64_t>(sequence_) : std::nullopt;
  }

  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 2 && in_payload_ && key_ == "sequence") sequence_ = v;
    return value(true);
  }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t&) override { return value(false); }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) valid_ = true;
    if (depth_ == 1) in_payload_ = key_ == "payload";
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ <= 2) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    valid_ = false;
    return false;
  }

 private:
  // A "sequence" member of the payload that is not an unsigned number is no
  // sequence; two of them are one too many.
  bool value(bool is_unsigned) {
    if (depth_ == 0) return false;
    if (depth_ == 2 && in_payload_ && key_ == "sequence") {
      ++sequences_;
      if (!is_unsigned) valid_ = false;
    }
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) in_payload_ = false;
    return true;
  }
  int depth_ = 0;
  bool valid_ = false;
  bool in_payload_ = false;
  int sequences_ = 0;
  std::string key_;
  std::uint64_t sequence_ = 0;
};

// The anchor of a plaintext whose payload sequence has been read.
RollbackAnchor anchor_of(std::string_view plaintext, std::uint64_t sequence) {
  RollbackAnchor anchor;
  anchor.sequence = sequence;
  anchor.snapshot_sha256 = sha256_hex(plaintext);
  return anchor;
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

Result<RollbackAnchor> project_written_rollback_anchor(std::string_view plaintext, ProtectedFileKind kind) {
  WrittenSequenceReader reader;
  const bool parsed = plaintext.find('\0') == std::string_view::npos &&
                      Json::sax_parse(plaintext.begin(), plaintext.end(), &reader);
  auto sequence = reader.sequence();
  if (!parsed || !sequence) return projection_failure(kind);
  return anchor_of(plaintext, *sequence);
}

std::string rollback_anchor_json(const RollbackAnchor& anchor) {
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
  RecordReader r(*value, {"version", "sequence", "snapshotSha256"}, RecordReader::Unknown::kRefuse);
  RollbackAnchor anchor;
  anchor.version = r.u32("version");
  anchor.sequence = r.u64("sequence");
  anchor.snapshot_sha256 = r.text("snapshotSha256");
  if (!r.ok()) return invalid;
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
    if (status == KeychainStatus::kDuplicateItem) status = keychain.update(account, bytes_of(data));
  }
  if (status == KeychainStatus::kSuccess) return ok_status();
  // The answer of a write can be lost after the write took effect; the item
  // itself says whether it did.
  CopiedGenericPassword now = keychain.copy(account);
  if (now.status == KeychainStatus::kSuccess &&
      std::string_view(reinterpret_cast<const char*>(now.data.bytes().data()), now.data.size()) == data) {
    return ok_status();
  }
  return keychain_receipt_error("operation_receipt_anchor_store_failed", status);
}

Status read_rollback_anchor(ReceiptKeychain& keychain, std::string_view account, bool file_exists) {
  CopiedGenericPassword item = keychain.copy(account);
  if (item.status == KeychainStatus::kSuccess) {
    const auto& d = item.data.bytes();
    ZARIM_TRY(parse_rollback_anchor(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
    return ok_status();
  }
  if (item.status != KeychainStatus::kItemNotFound)
    return keychain_receipt_error("operation_receipt_anchor_read_failed", item.status);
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
  if (file.sequence > stored.sequence ||
      (file.sequence == stored.sequence && file.snapshot_sha256 == stored.snapshot_sha256)) {
    return ok_status();
  }
  return new_api_error(code, "The protected store is older than or inconsistent with its Keychain high-water.");
}

Result<RollbackAnchor> project_rollback_anchor(std::string_view plaintext, ProtectedFileKind kind) {
  auto sequence = payload_sequence(plaintext, kind);
  if (!sequence) return projection_failure(kind);
  return anchor_of(plaintext, *sequence);
}

Status confirm_rollback_anchor(ReceiptKeychain& keychain, std::string_view account,
                               std::string_view plaintext, ProtectedFileKind kind) {
  ZARIM_ASSIGN_OR_RETURN(RollbackAnchor projected, project_rollback_anchor(plaintext, kind));
  ZARIM_ASSIGN_OR_RETURN(RollbackAnchor stored, require_rollback_anchor(keychain, account));
  ZARIM_TRY(check_rollback_high_water(stored, projected, "operation_receipt_store_rollback"));
  if (stored.sequence < projected.sequence) return store_rollback_anchor(keychain, account, projected);
  return ok_status();
}

}  // namespace zarim
