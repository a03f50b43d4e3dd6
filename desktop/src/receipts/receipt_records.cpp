/*
 * Turns receipts, their results and whole store snapshots into JSON and back, and checks results
 * before they are recorded. On the way out, a snapshot becomes a JSON object, then canonical text,
 * then an envelope that carries an HMAC over that text. On the way in, the envelope is parsed
 * first, then the snapshot, then each receipt with its nested result and private names; one
 * malformed part rejects the whole. The readers take no key and do not compare the HMAC: they
 * return it beside the contents for the caller to check. Writers and readers must change together,
 * since most records refuse members they do not know.
 */
#include "desktop/src/receipts/receipt_records.h"

#include <array>

#include "desktop/src/receipts/stored_json.h"

namespace zarim {

namespace {

// Indexed by the numeric value of OperationClass, so the order must follow the enum. The names are
// written into stored receipts and compared with a file result's action; renaming one makes
// existing receipts unreadable.
constexpr std::array<std::string_view, 11> kClassNames = {
    "write_file",  "import_artifact", "apply_full_file_change", "create_directory",
    "delete_file", "delete_empty_directory", "move_path", "run_command",
    "start_managed_command", "start_shell_command", "stop_command"};

// Indexed by the numeric value of ReceiptState, under the same rule: the order follows the enum,
// and the text is part of the stored form.
constexpr std::array<std::string_view, 5> kStateNames = {"prepared", "approved", "committed",
                                                         "failed", "ambiguous"};

// Leaves an absent value out instead of writing null, so absence has one form in the canonical
// bytes that are authenticated.
void put_optional(Json& out, const char* name, const std::optional<std::string>& v) {
  if (v) out[name] = *v;
}

std::optional<UtcInstant> read_instant(const std::string& text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return utc_instant(*parsed);
}

// Absence is valid, but a value that is present must pass the full check; an empty string does not
// count as absent.
Status check_optional_sha(std::string_view field, const std::optional<std::string>& v) {
  if (!v) return ok_status();
  return validate_sha256_hex(field, *v);
}

// One error serves both a wrong class and a wrong run id, so callers cannot tell the two apart by
// its code.
ApiError class_mismatch() {
  return new_api_error("operation_receipt_class_mismatch",
                       "The safe result projection does not match its durable operation class or run.");
}

}  // namespace

// Indexes without a range check, so the value must be a declared enumerator. Values read from
// storage come through parse_operation_class, which yields nothing else.
std::string_view operation_class_wire_name(OperationClass c) {
  return kClassNames[static_cast<std::size_t>(c)];
}

// An exact, case-sensitive search whose index is cast back to the enum: "move_path" is found at
// index 6 and becomes the class with value 6. An unknown name gives nullopt, which makes
// read_stored_receipt refuse the receipt.
std::optional<OperationClass> parse_operation_class(std::string_view wire_name) {
  for (std::size_t i = 0; i < kClassNames.size(); ++i)
    if (kClassNames[i] == wire_name) return static_cast<OperationClass>(i);
  return std::nullopt;
}

// Relies on the file classes coming first in the enum and ending with kMovePath. A new file class
// has to go before that point, with its name at the same place in kClassNames; added at the end,
// it would not count as a file class.
bool is_file_operation_class(OperationClass c) { return c <= OperationClass::kMovePath; }

// The classes that start a process. kStopCommand is left out because it acts on a run that another
// receipt started.
bool is_process_operation_class(OperationClass c) {
  return c == OperationClass::kRunCommand || c == OperationClass::kStartManagedCommand ||
         c == OperationClass::kStartShellCommand;
}

std::string_view receipt_state_wire_name(ReceiptState s) {
  return kStateNames[static_cast<std::size_t>(s)];
}

std::optional<ReceiptState> parse_receipt_state(std::string_view wire_name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i)
    if (kStateNames[i] == wire_name) return static_cast<ReceiptState>(i);
  return std::nullopt;
}

// Writes a "kind" member for each alternative, which read_safe_result uses to choose the type
// again. The two functions must agree on both the tags and the member names.
Json safe_result_to_json(const SafeReceiptResult& result) {
  Json out = Json::object();
  std::visit(
      [&out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, FileReceiptResult>) {
          out["kind"] = "file";
          out["action"] = r.action;
          out["action_sha256"] = r.action_sha256;
          put_optional(out, "expected_sha256", r.expected_sha256);
          put_optional(out, "previous_sha256", r.previous_sha256);
          put_optional(out, "result_sha256", r.result_sha256);
          put_optional(out, "source_identity_hmac", r.source_identity_hmac);
          put_optional(out, "destination_identity_hmac", r.destination_identity_hmac);
          // Tests whether a value is present, not whether it is nonzero: a write of 0 bytes is
          // stored as 0. The same holds for an exit code of 0 below.
          if (r.bytes_written) out["bytes_written"] = *r.bytes_written;
          out["created"] = r.created;
        } else if constexpr (std::is_same_v<T, CommandReceiptResult>) {
          out["kind"] = "command";
          out["run_id"] = r.run_id;
          out["command_sha256"] = r.command_sha256;
          out["action_sha256"] = r.action_sha256;
          out["phase"] = r.phase;
          if (r.exit_code) out["exit_code"] = *r.exit_code;
          out["timed_out"] = r.timed_out;
          out["cancelled"] = r.cancelled;
          out["duration_ms"] = r.duration_ms;
          out["output_result_sha256"] = r.output_result_sha256;
        } else if constexpr (std::is_same_v<T, CommandStartReceiptResult>) {
          out["kind"] = "command_start";
          out["run_id"] = r.run_id;
          out["command_sha256"] = r.command_sha256;
          out["action_sha256"] = r.action_sha256;
          out["phase"] = r.phase;
        } else {
          // Reached for StopReceiptResult, the one alternative left. A new alternative needs its
          // own branch above, or it would be compiled against these members.
          out["kind"] = "stop";
          out["run_id"] = r.run_id;
          out["stop_requested"] = r.stop_requested;
          out["original_start_request_digest"] = r.original_start_request_digest;
        }
      },
      result);
  return out;
}

// Reads the tag first and then the members that belong to it. Unknown members are ignored here,
// unlike in the receipt around it, and they are dropped: writing the result again does not bring
// them back.
std::optional<SafeReceiptResult> read_safe_result(const Json& value) {
  using U = RecordReader::Unknown;
  // This reader is asked for the tag alone, so it has to tolerate the other members. A second
  // reader then collects the errors of the chosen type.
  RecordReader head(value, {}, U::kIgnore);
  const std::string kind = head.text("kind");
  if (!head.ok()) return std::nullopt;
  RecordReader r(value, {}, U::kIgnore);
  SafeReceiptResult out;
  if (kind == "file") {
    FileReceiptResult f;
    f.action = r.text("action");
    f.action_sha256 = r.text("action_sha256");
    f.expected_sha256 = r.optional_text("expected_sha256");
    f.previous_sha256 = r.optional_text("previous_sha256");
    f.result_sha256 = r.optional_text("result_sha256");
    f.source_identity_hmac = r.optional_text("source_identity_hmac");
    f.destination_identity_hmac = r.optional_text("destination_identity_hmac");
    f.bytes_written = r.optional_u64("bytes_written");
    f.created = r.boolean("created");
    out = std::move(f);
  } else if (kind == "command") {
    CommandReceiptResult c;
    c.run_id = r.text("run_id");
    c.command_sha256 = r.text("command_sha256");
    c.action_sha256 = r.text("action_sha256");
    c.phase = r.text("phase");
    c.exit_code = r.optional_i32("exit_code");
    c.timed_out = r.boolean("timed_out");
    c.cancelled = r.boolean("cancelled");
    c.duration_ms = r.u64("duration_ms");
    c.output_result_sha256 = r.text("output_result_sha256");
    out = std::move(c);
  } else if (kind == "command_start") {
    CommandStartReceiptResult c;
    c.run_id = r.text("run_id");
    c.command_sha256 = r.text("command_sha256");
    c.action_sha256 = r.text("action_sha256");
    c.phase = r.text("phase");
    out = std::move(c);
  } else if (kind == "stop") {
    StopReceiptResult s;
    s.run_id = r.text("run_id");
    s.stop_requested = r.boolean("stop_requested");
    s.original_start_request_digest = r.text("original_start_request_digest");
    out = std::move(s);
  } else {
    // An unknown tag is refused and not taken for one of the known kinds, so a receipt with such a
    // result does not load.
    return std::nullopt;
  }
  // Errors gather in the reader while the members are read, so this one check covers whichever
  // branch ran. Until it passes, the values copied into out must not be used.
  if (!r.ok()) return std::nullopt;
  return out;
}

// Checks a result by itself: first the size of its canonical form, then the format of each
// identifier and digest. Whether it fits a particular receipt is decided separately by
// check_safe_result_class, so a caller that records a result needs both.
Status validate_safe_result(const SafeReceiptResult& result) {
  ZARIM_ASSIGN_OR_RETURN(std::string bytes, canonical_json_bytes(safe_result_to_json(result)));
  // The bound applies to the canonical bytes, the form used for storage, and is inclusive: a
  // result of exactly kMaxSafeResultBytes passes.
  if (bytes.size() > kMaxSafeResultBytes) {
    return new_api_error("receipt_result_too_large",
                         "The safe durable result projection exceeded its fixed bound.");
  }
  if (const auto* f = std::get_if<FileReceiptResult>(&result)) {
    // Checks the form of the action, 1 to 64 characters; that it names the right operation is left
    // to check_safe_result_class.
    ZARIM_TRY(validate_opaque_identifier("fileAction", f->action, 1, 64));
    ZARIM_TRY(validate_sha256_hex("actionSha256", f->action_sha256));
    ZARIM_TRY(check_optional_sha("expectedSha256", f->expected_sha256));
    ZARIM_TRY(check_optional_sha("previousSha256", f->previous_sha256));
    ZARIM_TRY(check_optional_sha("resultSha256", f->result_sha256));
    ZARIM_TRY(check_optional_sha("sourceIdentityHmac", f->source_identity_hmac));
    ZARIM_TRY(check_optional_sha("destinationIdentityHmac", f->destination_identity_hmac));
  } else if (const auto* c = std::get_if<CommandReceiptResult>(&result)) {
    ZARIM_TRY(validate_opaque_identifier("runId", c->run_id, 1, 128));
    ZARIM_TRY(validate_sha256_hex("commandSha256", c->command_sha256));
    ZARIM_TRY(validate_sha256_hex("actionSha256", c->action_sha256));
    ZARIM_TRY(validate_opaque_identifier("commandPhase", c->phase, 1, 32));
    // A finished command has to say how it ended. A phase of "running" passes the identifier check
    // above but is refused here, because this kind of result records a completed run.
    if (c->phase != "completed" && c->phase != "failed" && c->phase != "stopped" &&
        c->phase != "timed_out") {
      return new_api_error("receipt_result_invalid",
                           "A finite command receipt must contain a terminal phase.");
    }
    ZARIM_TRY(validate_sha256_hex("outputResultSha256", c->output_result_sha256));
  } else if (const auto* s = std::get_if<CommandStartReceiptResult>(&result)) {
    ZARIM_TRY(validate_opaque_identifier("runId", s->run_id, 1, 128));
    ZARIM_TRY(validate_sha256_hex("commandSha256", s->command_sha256));
    ZARIM_TRY(validate_sha256_hex("actionSha256", s->action_sha256));
    ZARIM_TRY(validate_opaque_identifier("commandPhase", s->phase, 1, 32));
    // The opposite rule for a start: its receipt is committed when the process is under way, so a
    // terminal phase such as "completed" is refused.
    if (s->phase != "running") {
      return new_api_error("receipt_result_invalid",
                           "A command-start receipt must contain the running dispatch phase.");
    }
  } else {
    // The three other alternatives were ruled out above, so std::get cannot throw. stop_requested
    // is not checked, and both of its values are accepted.
    const auto& stop = std::get<StopReceiptResult>(result);
    ZARIM_TRY(validate_opaque_identifier("runId", stop.run_id, 1, 128));
    ZARIM_TRY(validate_sha256_hex("originalStartRequestDigest", stop.original_start_request_digest));
  }
  return ok_status();
}

// Ties a result to the receipt it is meant for by class and, for commands, by run id. For example,
// a file result with the action "move_path" is refused for a write_file receipt even though both
// are file operations. It changes nothing, so a refusal leaves the receipt as it was.
Status check_safe_result_class(const StoredReceipt& receipt, const SafeReceiptResult& result) {
  const OperationClass c = receipt.operation_class;
  if (const auto* f = std::get_if<FileReceiptResult>(&result)) {
    if (!is_file_operation_class(c) || f->action != operation_class_wire_name(c)) return class_mismatch();
    return ok_status();
  }
  const std::string* run_id = nullptr;
  if (const auto* cmd = std::get_if<CommandReceiptResult>(&result)) {
    if (c != OperationClass::kRunCommand) return class_mismatch();
    run_id = &cmd->run_id;
  } else if (const auto* start = std::get_if<CommandStartReceiptResult>(&result)) {
    // Both start classes share one result type, so the result alone does not tell a managed start
    // from a shell start.
    if (c != OperationClass::kStartManagedCommand && c != OperationClass::kStartShellCommand)
      return class_mismatch();
    run_id = &start->run_id;
  } else {
    if (c != OperationClass::kStopCommand) return class_mismatch();
    run_id = &std::get<StopReceiptResult>(result).run_id;
  }
  // A command receipt without a run id is a mismatch too; the test for presence must come first,
  // since the value is read right after it.
  if (!receipt.run_id || *receipt.run_id != *run_id) return class_mismatch();
  return ok_status();
}

// The optional members keep "not looked" apart from "looked and found nothing": an absent list is
// left out, while an empty one is written as [].
Json private_name_scope_to_json(const PrivateNameScope& scope) {
  Json out = Json::object();
  out["directory"] = scope.directory;
  out["target"] = scope.target;
  out["pid"] = scope.pid;
  if (scope.found) out["found"] = *scope.found;
  if (scope.target_present) out["target_present"] = *scope.target_present;
  return out;
}

// Rebuilds the scope and refuses unknown members, so a member added to the writer must be added to
// this list as well.
std::optional<PrivateNameScope> read_private_name_scope(const Json& value) {
  RecordReader r(value, {"directory", "target", "pid", "found", "target_present"}, RecordReader::Unknown::kRefuse);
  PrivateNameScope out;
  out.directory = r.text("directory");
  out.target = r.text("target");
  out.pid = r.u64("pid");
  if (const Json* found = r.optional_value("found")) {
    if (!found->is_array()) return std::nullopt;
    // Creates the list before the loop so that an empty array is read back as an empty list, and
    // not as absent.
    out.found.emplace();
    for (const Json& name : *found) {
      if (!name.is_string()) return std::nullopt;
      out.found->push_back(name.get<std::string>());
    }
  }
  if (const Json* present = r.optional_value("target_present")) {
    if (!present->is_boolean()) return std::nullopt;
    out.target_present = present->get<bool>();
  }
  if (!r.ok()) return std::nullopt;
  return out;
}

// Absent optional members are left out, which is the form read_stored_receipt expects. Each member
// written here must appear in that function's list of known names, or the receipt could be written
// but not loaded again.
Json stored_receipt_to_json(const StoredReceipt& r) {
  Json out = Json::object();
  out["operation_id"] = r.operation_id;
  out["operation_class"] = operation_class_wire_name(r.operation_class);
  out["workspace_id"] = r.workspace_id;
  put_optional(out, "run_id", r.run_id);
  out["request_digest"] = r.request_digest;
  out["state"] = receipt_state_wire_name(r.state);
  out["sequence"] = r.sequence;
  out["created_at"] = rfc3339_shortest(r.created_at);
  out["updated_at"] = rfc3339_shortest(r.updated_at);
  put_optional(out, "error_code", r.error_code);
  if (r.safe_result) out["safe_result"] = safe_result_to_json(*r.safe_result);
  put_optional(out, "result_digest", r.result_digest);
  put_optional(out, "receipt_signature", r.receipt_signature);
  out["device_key_id"] = r.device_key_id;
  out["active_reference"] = r.active_reference;
  if (r.private_names) out["private_names"] = private_name_scope_to_json(*r.private_names);
  return out;
}

// Reads the plain members through one reader, which gathers their errors, and the nested parts
// through their own functions. It checks shape and not consistency: a committed receipt without a
// signature is read here and caught by check_committed_receipt.
std::optional<StoredReceipt> read_stored_receipt(const Json& value) {
  RecordReader r(value,
                 {"operation_id", "operation_class", "workspace_id", "run_id", "request_digest", "state",
                  "sequence", "created_at", "updated_at", "error_code", "safe_result", "result_digest",
                  "receipt_signature", "device_key_id", "active_reference", "private_names"},
                 RecordReader::Unknown::kRefuse);
  StoredReceipt out;
  out.operation_id = r.text("operation_id");
  // Class, state and both times stay optional until the final check, since a missing or wrong
  // member may have produced text that cannot be parsed.
  auto cls = parse_operation_class(r.text("operation_class"));
  out.workspace_id = r.text("workspace_id");
  out.run_id = r.optional_text("run_id");
  out.request_digest = r.text("request_digest");
  auto state = parse_receipt_state(r.text("state"));
  out.sequence = r.u64("sequence");
  auto created = read_instant(r.text("created_at"));
  auto updated = read_instant(r.text("updated_at"));
  out.error_code = r.optional_text("error_code");
  // An absent result is normal, for example before the commit, but one that is present and
  // malformed rejects the receipt instead of being treated as absent.
  if (const Json* safe = r.optional_value("safe_result")) {
    out.safe_result = read_safe_result(*safe);
    if (!out.safe_result) return std::nullopt;
  }
  out.result_digest = r.optional_text("result_digest");
  out.receipt_signature = r.optional_text("receipt_signature");
  out.device_key_id = r.text("device_key_id");
  out.active_reference = r.boolean("active_reference");
  if (const Json* scope = r.optional_value("private_names")) {
    out.private_names = read_private_name_scope(*scope);
    if (!out.private_names) return std::nullopt;
  }
  // Has to come before the four dereferences below, which would be undefined for an empty
  // optional.
  if (!r.ok() || !cls || !state || !created || !updated) return std::nullopt;
  out.operation_class = *cls;
  out.state = *state;
  out.created_at = *created;
  out.updated_at = *updated;
  return out;
}

// Builds the summary given to callers from a receipt that they already know to be committed; the
// state is not looked at here. It checks that the digest and the signature are present but does
// not verify the signature.
Result<ReceiptSummary> check_committed_receipt(const StoredReceipt& receipt) {
  if (!receipt.result_digest) {
    return new_api_error("operation_receipt_corrupt", "A committed receipt is missing its result digest.");
  }
  if (!receipt.receipt_signature) {
    return new_api_error("operation_receipt_corrupt",
                         "A committed receipt is missing its device signature.");
  }
  ReceiptSummary s;
  s.operation_id = receipt.operation_id;
  // The version is not stored with the receipt; it is fixed here for each summary.
  s.receipt_version = 1;
  s.request_digest = receipt.request_digest;
  s.result_digest = *receipt.result_digest;
  s.sequence = receipt.sequence;
  s.device_key_id = receipt.device_key_id;
  s.receipt_signature = *receipt.receipt_signature;
  return s;
}

// Replies use camelCase names, while stored records use snake_case, so this form cannot be read
// back by the readers above.
Json write_receipt_summary(const ReceiptSummary& s) {
  Json out = Json::object();
  out["operationId"] = s.operation_id;
  out["receiptVersion"] = s.receipt_version;
  out["requestDigest"] = s.request_digest;
  out["resultDigest"] = s.result_digest;
  out["sequence"] = s.sequence;
  out["deviceKeyId"] = s.device_key_id;
  out["receiptSignature"] = s.receipt_signature;
  return out;
}

// The member is set in both cases: null tells the recipient that there is no receipt, and a value
// already in the reply is replaced.
void write_receipt_field(Json& reply, const std::optional<ReceiptSummary>& summary) {
  reply["receipt"] = summary ? write_receipt_summary(*summary) : Json(nullptr);
}

Json store_snapshot_to_json(const StoreSnapshot& snapshot) {
  Json receipts = Json::object();
  // The ids come from a map, so each is new: appending skips the ordered
  // object's linear search for an existing member, which made writing a store
  // of n receipts take n^2 key comparisons.
  auto& members = receipts.get_ref<Json::object_t&>();
  // The reference points into the object that is moved into the result below, so members may be
  // added through it only before that move. Reserving first avoids moving the receipts already
  // written as the list grows.
  members.reserve(snapshot.receipts.size());
  for (const auto& [id, receipt] : snapshot.receipts) members.emplace_back(id, stored_receipt_to_json(receipt));
  Json out = Json::object();
  out["schema_version"] = snapshot.schema_version;
  out["sequence"] = snapshot.sequence;
  out["receipts"] = std::move(receipts);
  return out;
}

// All or nothing: a single unreadable receipt rejects the snapshot, so a caller never gets a store
// with receipts silently missing. The schema version is returned as read, for the caller to judge.
std::optional<StoreSnapshot> read_store_snapshot(const Json& value) {
  RecordReader r(value, {"schema_version", "sequence", "receipts"}, RecordReader::Unknown::kRefuse);
  StoreSnapshot out;
  out.schema_version = r.u32("schema_version");
  out.sequence = r.u64("sequence");
  const Json& receipts = r.object("receipts");
  // Checked before the loop, because the object returned for "receipts" is meaningful only if the
  // member was there with the right type.
  if (!r.ok()) return std::nullopt;
  for (auto it = receipts.begin(); it != receipts.end(); ++it) {
    auto receipt = read_stored_receipt(it.value());
    if (!receipt) return std::nullopt;
    out.receipts.insert_or_assign(it.key(), std::move(*receipt));
  }
  return out;
}

// Computes the value that belongs in hmac_sha256 for a payload. A reader can call it on a parsed
// payload and compare the result with the stored one, because both sides work on canonical bytes;
// key and label must be the ones used for writing.
Result<std::string> envelope_mac(StoreKeyView key, std::string_view label, const Json& payload) {
  ZARIM_ASSIGN_OR_RETURN(std::string bytes, canonical_json_bytes(payload));
  return domain_hmac_hex(key, label, bytes);
}

// Makes the payload canonical and leaves the rest to the function below. That conversion is the
// one step here that can return an error.
Result<std::string> authenticated_envelope_bytes(StoreKeyView key, std::string_view label,
                                                 const Json& payload) {
  ZARIM_ASSIGN_OR_RETURN(std::string canonical_payload, canonical_json_bytes(payload));
  return authenticated_envelope_of_canonical(key, label, canonical_payload);
}

// Expects text that is already canonical and does not check it. With any other text the HMAC would
// cover different bytes from those envelope_mac produces after parsing, and the comparison would
// fail.
std::string authenticated_envelope_of_canonical(StoreKeyView key, std::string_view label,
                                                std::string_view canonical_payload) {
  const std::string mac = domain_hmac_hex(key, label, canonical_payload);
  // The canonical text of {"hmac_sha256": mac, "payload": payload}: the keys
  // sort in this order and the mac is plain hex, so the payload's canonical
  // bytes are reused instead of written a second time.
  std::string out;
  // The 96 covers the frame: 16 characters before the HMAC, its 64 hex digits, 12 up to the
  // payload and 1 closing brace make 93, so the text is built without growing the buffer.
  out.reserve(canonical_payload.size() + 96);
  out += "{\"hmac_sha256\":\"";
  out += mac;
  out += "\",\"payload\":";
  out += canonical_payload;
  out += "}";
  return out;
}

// Splits an envelope into its HMAC and payload. Success means that the shape is right and says
// nothing of whether the HMAC matches; that takes the key.
std::optional<ReadEnvelope> read_envelope(std::string_view plaintext) {
  auto value = parse_stored_json(plaintext);
  if (!value) return std::nullopt;
  RecordReader r(*value, {"hmac_sha256", "payload"}, RecordReader::Unknown::kRefuse);
  ReadEnvelope out;
  out.hmac_sha256 = r.text("hmac_sha256");
  // Called for its check alone: it records an error if the payload is missing or not an object.
  // After that the payload can be moved out, and operator[] cannot insert a null member. The move
  // has to follow the check, since it empties the value the reader looks at.
  r.object("payload");
  if (!r.ok()) return std::nullopt;
  out.payload = std::move((*value)["payload"]);  // members are unique: this is the one read
  return out;
}

// Despite its name, the result has not been authenticated yet: it pairs the HMAC found in the text
// with the parsed snapshot so that the caller can compare them before relying on the contents.
std::optional<AuthenticatedSnapshot> read_authenticated_snapshot(std::string_view plaintext) {
  auto envelope = read_envelope(plaintext);
  if (!envelope) return std::nullopt;
  auto snapshot = read_store_snapshot(envelope->payload);
  if (!snapshot) return std::nullopt;
  return AuthenticatedSnapshot{std::move(envelope->hmac_sha256), std::move(*snapshot)};
}

// Fixes the label for receipt snapshots. Whoever checks the HMAC must use the same label, and an
// envelope made under another one will not match.
Result<std::string> authenticated_snapshot_bytes(StoreKeyView key, const StoreSnapshot& snapshot) {
  return authenticated_envelope_bytes(key, kReceiptStoreLabel, store_snapshot_to_json(snapshot));
}

}  // namespace zarim
