/*
 * Turns audit events into records that hold no raw workspace, resource or run identifiers, and
 * moves those records to and from the authenticated text of the audit store. An event is first
 * projected: details are filtered by fixed name lists and identifiers become keyed HMAC
 * references. Validation then applies the same lists to the stored names, so projection and
 * validation have to change together. Snapshots are written as canonical JSON in an HMAC envelope,
 * either from the structs or by joining event texts made earlier. Reading checks shape alone;
 * sequence, identity and content rules belong to the validation functions.
 */
#include "desktop/src/receipts/audit_records.h"

#include <algorithm>
#include <array>
#include <set>

#include "desktop/src/lib/time.h"
#include "desktop/src/receipts/receipt_records.h"
#include "desktop/src/receipts/stored_json.h"

namespace zarim {

namespace {

constexpr std::string_view kRefPrefix = "hmac-sha256:";

// Keep the array length equal to the number of names. A length that is too large still compiles
// and fills the rest with empty views, and listed() would then accept a member whose name is
// empty.
constexpr std::array<std::string_view, 35> kCounterKeys = {
    "files",          "bytes",           "empty",           "clean",
    "closed",         "stored",          "events",          "revoked",
    "entries",        "matches",         "created",         "commits",
    "presets",        "isError",         "present",         "deleted",
    "selected",       "exitCode",        "timedOut",        "replayed",
    "truncated",      "recovered",       "recursive",       "overwrite",
    "available",      "cancelled",       "filesScanned",    "bytesWritten",
    "stopRequested",  "isGitRepository", "stdoutTruncated", "stderrTruncated",
    "stoppedProcesses", "destinationAbsent", "nativeApprovalRequired"};

constexpr std::array<std::string_view, 7> kCodeKeys = {"code",      "kind",      "phase",
                                                       "shell",     "riskLevel", "operation",
                                                       "permissionMode"};

constexpr std::array<std::string_view, 4> kIdentifierKeys = {"runId", "grantId", "presetId",
                                                             "missionId"};
// These are the kIdentifierKeys names with "Ref" appended, as project_audit_details writes them. A
// name added to one list needs its partner in the other, or validation refuses what projection
// produced.
constexpr std::array<std::string_view, 4> kIdentifierRefKeys = {"runIdRef", "grantIdRef",
                                                                "presetIdRef", "missionIdRef"};

constexpr std::array<std::string_view, 2> kListKeys = {"allowedOperationClasses",
                                                       "allowedCommandPresetIds"};
// The stored names of kListKeys, with "Count" appended, kept in step for the same reason.
constexpr std::array<std::string_view, 2> kListCountKeys = {"allowedOperationClassesCount",
                                                            "allowedCommandPresetIdsCount"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// The match is case-sensitive: "sha256" and "manifestSha256" pass, while "manifestsha256" does
// not.
bool is_digest_key(std::string_view key) { return key == "sha256" || key.ends_with("Sha256"); }

bool is_hex64(std::string_view text) { return validate_sha256_hex("", text).ok(); }

bool is_code_text(std::string_view text) {
  return validate_opaque_identifier("", text, 1, 96).ok();
}

// Works on A to Z by arithmetic, so the result does not depend on the locale and other bytes stay
// as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

ApiError audit_corrupt(std::string_view message) {
  return new_api_error("native_audit_store_corrupt", message);
}

}  // namespace

// The purpose enters the HMAC along with the identity, so one string used as both a workspace id
// and a resource gives two unrelated references.
Result<std::string> keyed_reference(StoreKeyView key, std::string_view purpose,
                                    std::string_view identity) {
  ZARIM_ASSIGN_OR_RETURN(std::string mac, identity_hmac(key, purpose, identity));
  return std::string(kRefPrefix) + mac;
}

bool is_keyed_reference(std::string_view text) {
  // The prefix test has to come first: substr throws when its start lies past the end, as it would
  // for a text shorter than the 12-character prefix. A match is 12 + 64 = 76 characters long.
  return text.starts_with(kRefPrefix) && is_hex64(text.substr(kRefPrefix.size()));
}

// Each member takes the first branch whose name list matches, and a value of the wrong type is
// dropped there without trying later branches. Running this on its own output loses data, since
// "runIdRef" and the "Count" names are not input names.
Result<Json> project_audit_details(StoreKeyView key, const Json& details) {
  Json out = Json::object();
  if (!details.is_object()) return out;
  std::vector<std::pair<std::string, const Json*>> members;
  // The pointers refer into details, which therefore has to stay unchanged until the loop below is
  // done.
  for (auto it = details.begin(); it != details.end(); ++it) members.emplace_back(it.key(), &it.value());
  // A stable sort keeps members of equal name in their original order, so the last acceptable
  // value wins in the assignments below.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : members) {
    if (listed(kCounterKeys, name)) {
      if (value->is_boolean() || value->is_number()) out[name] = *value;
    } else if (is_digest_key(name)) {
      if (value->is_string() && is_hex64(value->get_ref<const std::string&>()))
        out[name] = ascii_lower(value->get<std::string>());
    } else if (listed(kCodeKeys, name)) {
      if (value->is_string() && is_code_text(value->get_ref<const std::string&>())) out[name] = *value;
    } else if (listed(kIdentifierKeys, name)) {
      if (value->is_string() && !value->get_ref<const std::string&>().empty()) {
        // The member name and a zero byte go in front of the value, so "abc" as runId is hashed as
        // runId\0abc and gets a different reference from "abc" as grantId.
        std::string identity = name;
        identity.push_back('\0');
        identity += value->get_ref<const std::string&>();
        ZARIM_ASSIGN_OR_RETURN(std::string ref, keyed_reference(key, kAuditDetailRefPurpose, identity));
        out[name + "Ref"] = std::move(ref);
      }
    } else if (listed(kListKeys, name)) {
      // The length alone is kept: a three-element allowedOperationClasses becomes
      // allowedOperationClassesCount 3, and its elements are not stored.
      if (value->is_array()) out[name + "Count"] = static_cast<std::uint64_t>(value->size());
    }
  }
  return canonicalize_json(out);
}

// Makes no checks of its own; the id, action, outcome and timestamp are copied as given, and
// validate_audit_snapshot_from is what tests them. An absent workspace or resource stays absent,
// whereas a present one goes through keyed_reference even if empty.
Result<StoredAuditEvent> stored_audit_event(StoreKeyView key, const AuditEvent& event,
                                            std::uint64_t sequence) {
  StoredAuditEvent out;
  out.sequence = sequence;
  out.id = event.id;
  out.timestamp = event.timestamp;
  out.action = event.action;
  if (event.workspace_id) {
    ZARIM_ASSIGN_OR_RETURN(out.workspace_ref,
                           keyed_reference(key, kAuditWorkspacePurpose, *event.workspace_id));
  }
  if (event.resource) {
    ZARIM_ASSIGN_OR_RETURN(out.resource_ref, keyed_reference(key, kAuditResourcePurpose, *event.resource));
  }
  out.outcome = event.outcome;
  out.duration_ms = event.duration_ms;
  ZARIM_ASSIGN_OR_RETURN(out.details, project_audit_details(key, event.details));
  return out;
}

Status validate_audit_details(const Json& details) {
  const ApiError too_large = new_api_error("native_audit_event_invalid",
                                           "The native audit detail projection exceeded its safe bound.");
  if (!details.is_object()) return too_large;
  ZARIM_ASSIGN_OR_RETURN(std::string bytes, canonical_json_bytes(details));
  // The limit is on canonical bytes, so whitespace and member order in the source do not count.
  // Exactly kMaxAuditDetailsBytes still passes.
  if (bytes.size() > kMaxAuditDetailsBytes) return too_large;
  if (!has_unique_members(details)) {
    return new_api_error("native_audit_event_invalid",
                         "The native audit detail projection contains an unsupported field.");
  }
  for (auto it = details.begin(); it != details.end(); ++it) {
    const std::string& name = it.key();
    const Json& v = it.value();
    bool ok = false;
    if (listed(kCounterKeys, name)) {
      ok = v.is_boolean() || v.is_number();
    } else if (is_digest_key(name)) {
      ok = v.is_string() && is_hex64(v.get_ref<const std::string&>());
    } else if (listed(kCodeKeys, name)) {
      // A raw identifier such as "runId" matches no branch in this chain and leaves ok false, so
      // details that skipped the projection are refused.
      ok = v.is_string() && is_code_text(v.get_ref<const std::string&>());
    } else if (listed(kIdentifierRefKeys, name)) {
      ok = v.is_string() && is_keyed_reference(v.get_ref<const std::string&>());
    } else if (listed(kListCountKeys, name)) {
      ok = v.is_number();
    }
    if (!ok) {
      return new_api_error("native_audit_event_invalid",
                           "The native audit detail projection contains an unsupported field.");
    }
  }
  return ok_status();
}

Status validate_audit_snapshot(const AuditSnapshot& snapshot) { return validate_audit_snapshot_from(snapshot, 0); }

// The caller vouches for the events before first; a wrong value there lets unchecked events
// through. Sequences may have gaps: with a snapshot sequence of 9, events 3 and 7 pass, while 7
// followed by 7, or an event at 10, fails.
Status validate_audit_snapshot_from(const AuditSnapshot& snapshot, std::size_t first) {
  if (snapshot.schema_version != 1 || snapshot.events.size() > kMaxAuditEvents) {
    return new_api_error("native_audit_store_version",
                         "The durable native support audit schema is unsupported.");
  }
  // Clamping makes a first beyond the end mean that no event is left to check, and keeps the first
  // - 1 index in range.
  first = std::min(first, snapshot.events.size());
  // Starting from 0 means the oldest event needs a sequence of at least 1.
  std::uint64_t previous = first > 0 ? snapshot.events[first - 1].sequence : 0;
  std::set<std::string_view> ids;
  // Earlier ids are still collected, so a new event that reuses one of them is caught. The set
  // holds views into the snapshot's own strings, which outlive it here.
  for (std::size_t i = 0; i < first; ++i) ids.insert(snapshot.events[i].id);
  for (std::size_t i = first; i < snapshot.events.size(); ++i) {
    const StoredAuditEvent& e = snapshot.events[i];
    if (e.sequence <= previous || e.sequence > snapshot.sequence || !ids.insert(e.id).second) {
      return audit_corrupt("The durable native support audit has an invalid sequence or identity.");
    }
    previous = e.sequence;
    ZARIM_TRY(validate_opaque_identifier("auditEventId", e.id, 1, 128));
    ZARIM_TRY(validate_opaque_identifier("auditAction", e.action, 1, 96));
    ZARIM_TRY(validate_opaque_identifier("auditOutcome", e.outcome, 1, 64));
    if (!parse_rfc3339(e.timestamp)) {
      return audit_corrupt("The durable native support audit has an invalid timestamp.");
    }
    if ((e.workspace_ref && !is_keyed_reference(*e.workspace_ref)) ||
        (e.resource_ref && !is_keyed_reference(*e.resource_ref))) {
      return audit_corrupt("The durable native support audit contains an invalid identity reference.");
    }
    ZARIM_TRY(validate_audit_details(e.details));
  }
  return ok_status();
}

// Absent references are left out instead of written as null. The member names have to match the
// list in read_audit_snapshot, which asks its reader to refuse unknown members.
Json stored_audit_event_to_json(const StoredAuditEvent& e) {
  Json out = Json::object();
  out["sequence"] = e.sequence;
  out["id"] = e.id;
  out["timestamp"] = e.timestamp;
  out["action"] = e.action;
  if (e.workspace_ref) out["workspaceRef"] = *e.workspace_ref;
  if (e.resource_ref) out["resourceRef"] = *e.resource_ref;
  out["outcome"] = e.outcome;
  out["durationMs"] = e.duration_ms;
  out["details"] = e.details;
  return out;
}

Json audit_snapshot_to_json(const AuditSnapshot& snapshot) {
  Json events = Json::array();
  for (const auto& e : snapshot.events) events.push_back(stored_audit_event_to_json(e));
  Json out = Json::object();
  out["schema_version"] = snapshot.schema_version;
  out["sequence"] = snapshot.sequence;
  out["events"] = std::move(events);
  return out;
}

// Yields nullopt if the snapshot or a single event has the wrong shape, so no partial list is
// returned. The schema version is read but not compared with 1; that is left to
// validate_audit_snapshot.
std::optional<AuditSnapshot> read_audit_snapshot(const Json& value) {
  RecordReader r(value, {"schema_version", "sequence", "events"}, RecordReader::Unknown::kRefuse);
  AuditSnapshot out;
  out.schema_version = r.u32("schema_version");
  out.sequence = r.u64("sequence");
  const Json& events = r.array("events");
  // Field errors gather in the reader, so this test has to come before anything read from it is
  // relied on.
  if (!r.ok()) return std::nullopt;
  out.events.reserve(events.size());
  for (const Json& item : events) {
    RecordReader e(item,
                   {"sequence", "id", "timestamp", "action", "workspaceRef", "resourceRef", "outcome",
                    "durationMs", "details"},
                   RecordReader::Unknown::kRefuse);
    StoredAuditEvent event;
    event.sequence = e.u64("sequence");
    event.id = e.text("id");
    event.timestamp = e.text("timestamp");
    event.action = e.text("action");
    event.workspace_ref = e.optional_text("workspaceRef");
    event.resource_ref = e.optional_text("resourceRef");
    event.outcome = e.text("outcome");
    event.duration_ms = e.u64("durationMs");
    event.details = e.object("details");
    if (!e.ok()) return std::nullopt;
    out.events.push_back(std::move(event));
  }
  return out;
}

Result<std::string> audit_snapshot_canonical_bytes(const AuditSnapshot& snapshot) {
  return canonical_json_bytes(audit_snapshot_to_json(snapshot));
}

// Takes no key, so the HMAC is handed back beside the payload without being compared; a caller
// that needs authenticity has to do that itself.
std::optional<AuthenticatedAuditSnapshot> read_authenticated_audit_snapshot(std::string_view plaintext) {
  auto envelope = read_envelope(plaintext);
  if (!envelope) return std::nullopt;
  auto snapshot = read_audit_snapshot(envelope->payload);
  if (!snapshot) return std::nullopt;
  return AuthenticatedAuditSnapshot{std::move(envelope->hmac_sha256), std::move(*snapshot)};
}

Result<std::string> authenticated_audit_snapshot_bytes(StoreKeyView key, const AuditSnapshot& snapshot) {
  return authenticated_envelope_bytes(key, kAuditStoreLabel, audit_snapshot_to_json(snapshot));
}

// Goes through stored_audit_event_to_json, as the whole-snapshot writer does, which is what lets
// the text be spliced into a payload byte for byte.
Result<AuditEventText> audit_event_text(const StoredAuditEvent& event) {
  ZARIM_ASSIGN_OR_RETURN(std::string text, canonical_json_bytes(stored_audit_event_to_json(event)));
  return AuditEventText{event.sequence, event.id, std::move(text)};
}

// Reads just the two numbers from snapshot and takes the events entirely from texts, without
// comparing the two. The caller has to keep them equal in length and order, or the HMAC will cover
// events that differ from the snapshot's.
std::string authenticated_audit_snapshot_bytes(StoreKeyView key, const AuditSnapshot& snapshot,
                                               std::span<const AuditEventText> texts) {
  // The canonical text of audit_snapshot_to_json: its three members sort as
  // "events", "schema_version", "sequence", and its numbers are unsigned
  // decimals.
  std::size_t size = 64;
  // The fixed text takes 43 bytes, a one-digit version 1 and the longest 64-bit sequence 20, which
  // makes 64; the extra byte per event covers its comma.
  for (const AuditEventText& t : texts) size += t.text.size() + 1;
  std::string payload;
  payload.reserve(size);
  payload += "{\"events\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) payload += ',';
    payload += texts[i].text;
  }
  // Two events A and B at sequence 7 give {"events":[A,B],"schema_version":1,"sequence":7}. A
  // member added to audit_snapshot_to_json has to be added here too, at its sorted place.
  payload += "],\"schema_version\":";
  payload += std::to_string(snapshot.schema_version);
  payload += ",\"sequence\":";
  payload += std::to_string(snapshot.sequence);
  payload += '}';
  return authenticated_envelope_of_canonical(key, kAuditStoreLabel, payload);
}

}  // namespace zarim
