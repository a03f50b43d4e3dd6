#pragma once
// The records of a durable operation receipt: operation classes and receipt
// states, the stored receipt, the bounded safe projection of an operation's
// result, the summary mutation replies carry, and the payload of the receipt
// file with its authenticated envelope; their JSON forms and reading rules.
//
// Receipt file plaintext (inside the encrypted envelope of protected_files.h):
// canonical JSON of {"hmac_sha256": <hex HMAC>, "payload": StoreSnapshot}
//   StoreSnapshot  {"schema_version": 1, "sequence": u64,
//                   "receipts": {<operation id>: StoredReceipt, ...}}
//   StoredReceipt  snake_case members, see stored_receipt_to_json
// The HMAC is HMAC-SHA256 under the store key of
// "zarim-code/native-operation-store/v1" \0 canonical(payload).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <variant>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/receipts/digests.h"

namespace zarim {

// The class's number is its position.
enum class OperationClass : std::uint8_t {
  kWriteFile,
  kImportArtifact,
  kApplyFullFileChange,
  kCreateDirectory,
  kDeleteFile,
  kDeleteEmptyDirectory,
  kMovePath,
  kRunCommand,
  kStartManagedCommand,
  kStartShellCommand,
  kStopCommand,
};

std::string_view operation_class_wire_name(OperationClass c);
std::optional<OperationClass> parse_operation_class(std::string_view wire_name);
// The seven file classes (write_file .. move_path).
bool is_file_operation_class(OperationClass c);
// run_command, start_managed_command, start_shell_command: they bind a run id
// and keep an active reference.
bool is_process_operation_class(OperationClass c);

enum class ReceiptState : std::uint8_t { kPrepared, kApproved, kCommitted, kFailed, kAmbiguous };

std::string_view receipt_state_wire_name(ReceiptState s);
std::optional<ReceiptState> parse_receipt_state(std::string_view wire_name);
inline bool is_pending(ReceiptState s) {
  return s == ReceiptState::kPrepared || s == ReceiptState::kApproved;
}
inline bool is_terminal(ReceiptState s) {
  return s == ReceiptState::kCommitted || s == ReceiptState::kFailed;
}

// The safe result of a file mutation. `action` is the receipt's class wire name.
struct FileReceiptResult {
  std::string action;
  std::string action_sha256;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> previous_sha256;
  std::optional<std::string> result_sha256;
  std::optional<std::string> source_identity_hmac;
  std::optional<std::string> destination_identity_hmac;
  std::optional<std::uint64_t> bytes_written;
  bool created = false;
  bool operator==(const FileReceiptResult&) const = default;
};

// A finished command run; phase "completed", "failed", "stopped" or "timed_out".
struct CommandReceiptResult {
  std::string run_id;
  std::string command_sha256;
  std::string action_sha256;
  std::string phase;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  bool cancelled = false;
  std::uint64_t duration_ms = 0;
  std::string output_result_sha256;
  bool operator==(const CommandReceiptResult&) const = default;
};

// A dispatched background or shell run; phase "running".
struct CommandStartReceiptResult {
  std::string run_id;
  std::string command_sha256;
  std::string action_sha256;
  std::string phase;
  bool operator==(const CommandStartReceiptResult&) const = default;
};

// A stop request of a started run.
struct StopReceiptResult {
  std::string run_id;
  bool stop_requested = false;
  std::string original_start_request_digest;
  bool operator==(const StopReceiptResult&) const = default;
};

// The bounded, secret-free projection of an operation's outcome that the
// commit signs; JSON {"kind": "file"|"command"|"command_start"|"stop", ...}.
using SafeReceiptResult = std::variant<FileReceiptResult, CommandReceiptResult,
                                       CommandStartReceiptResult, StopReceiptResult>;

inline constexpr std::size_t kMaxSafeResultBytes = 16384;

Json safe_result_to_json(const SafeReceiptResult& result);
// By "kind"; members a variant does not declare are skipped.
std::optional<SafeReceiptResult> read_safe_result(const Json& value);

// Canonical bytes in bound, then the identifiers and digests of the variant.
// Booleans, bytes_written, exit_code and duration_ms are not checked.
Status validate_safe_result(const SafeReceiptResult& result);

// Where a file mutation can leave objects under its private names while its
// outcome is open: the directory that holds its target (absolute, as text),
// the target's own name there, and the id of the process whose private names
// carry it. A restart that finds the outcome open looks there once and keeps
// what it saw: the private names of that process, and whether the target's
// name still holds anything.
struct PrivateNameScope {
  std::string directory;
  std::string target;
  std::uint64_t pid = 0;
  std::optional<std::vector<std::string>> found;
  std::optional<bool> target_present;
  bool operator==(const PrivateNameScope&) const = default;
};

Json private_name_scope_to_json(const PrivateNameScope& scope);
std::optional<PrivateNameScope> read_private_name_scope(const Json& value);

struct StoredReceipt {
  std::string operation_id;             // opaque 16..128; the key in the store
  OperationClass operation_class = OperationClass::kWriteFile;
  std::string workspace_id;             // the workspace generation at admission
  std::optional<std::string> run_id;    // process and stop classes
  std::string request_digest;           // 64 lowercase hex (keyed)
  ReceiptState state = ReceiptState::kPrepared;
  std::uint64_t sequence = 0;           // store sequence of the last state change
  UtcInstant created_at;
  UtcInstant updated_at;
  std::optional<std::string> error_code;       // failed or ambiguous only
  std::optional<SafeReceiptResult> safe_result; // committed only
  std::optional<std::string> result_digest;     // committed only
  std::optional<std::string> receipt_signature; // committed only: 128 hex, Ed25519
  std::string device_key_id;
  bool active_reference = false;  // a process started under it may still run
  // File mutations, while prepared, approved or ambiguous: every write drops
  // it from a committed or failed (reconciled included) receipt.
  std::optional<PrivateNameScope> private_names;
  bool operator==(const StoredReceipt&) const = default;
};

Json stored_receipt_to_json(const StoredReceipt& receipt);
std::optional<StoredReceipt> read_stored_receipt(const Json& value);

// "file" results only for file classes with action equal to the class's wire
// name; "command" for run_command; "command_start" for the two start classes;
// "stop" for stop_command; non-file results must carry the receipt's run id.
// Else "operation_receipt_class_mismatch".
Status check_safe_result_class(const StoredReceipt& receipt, const SafeReceiptResult& result);

// The public summary of a committed receipt (reply member "receipt").
struct ReceiptSummary {
  std::string operation_id;
  std::uint32_t receipt_version = 1;
  std::string request_digest;
  std::string result_digest;
  std::uint64_t sequence = 0;
  std::string device_key_id;
  std::string receipt_signature;
  bool operator==(const ReceiptSummary&) const = default;
};

// The summary of a committed receipt, or "operation_receipt_corrupt" when its
// result digest or signature is missing.
Result<ReceiptSummary> check_committed_receipt(const StoredReceipt& receipt);

// {"operationId", "receiptVersion", "requestDigest", "resultDigest",
// "sequence", "deviceKeyId", "receiptSignature"} in this order.
Json write_receipt_summary(const ReceiptSummary& summary);
// Appends "receipt": the summary, or null without one.
void write_receipt_field(Json& reply, const std::optional<ReceiptSummary>& summary);

struct StoreSnapshot {
  std::uint32_t schema_version = 1;
  std::uint64_t sequence = 0;
  std::map<std::string, StoredReceipt> receipts;  // by operation id
  bool operator==(const StoreSnapshot&) const = default;
};

Json store_snapshot_to_json(const StoreSnapshot& snapshot);
// Shape only; a receipt id that appears twice keeps its later value.
std::optional<StoreSnapshot> read_store_snapshot(const Json& value);

// The plaintext envelope of either store file: canonical JSON of
// {"hmac_sha256": mac, "payload": payload} where mac is the lowercase hex
// HMAC-SHA256 under the store key of "<label>\0<canonical payload>".
Result<std::string> envelope_mac(StoreKeyView key, std::string_view label, const Json& payload);
Result<std::string> authenticated_envelope_bytes(StoreKeyView key, std::string_view label,
                                                 const Json& payload);
// The same envelope over a payload given by its canonical bytes.
std::string authenticated_envelope_of_canonical(StoreKeyView key, std::string_view label,
                                                std::string_view canonical_payload);

// An envelope read back: its mac text and its payload value, not yet checked.
struct ReadEnvelope {
  std::string hmac_sha256;
  Json payload;
};
// Shape of {"hmac_sha256": text, "payload": object}, nothing else.
std::optional<ReadEnvelope> read_envelope(std::string_view plaintext);

// The receipt file's plaintext read back: envelope and StoreSnapshot shape.
struct AuthenticatedSnapshot {
  std::string hmac_sha256;
  StoreSnapshot payload;
};
std::optional<AuthenticatedSnapshot> read_authenticated_snapshot(std::string_view plaintext);
Result<std::string> authenticated_snapshot_bytes(StoreKeyView key, const StoreSnapshot& snapshot);

}  // namespace zarim
