#pragma once
// The durable records of the support audit: the stored form of an AuditEvent
// (lib/audit_event.h) with keyed references in place of workspace ids,
// resources and identifiers, the projection of event details to a fixed
// allowlist, the audit file's payload and its checks.
//
// Audit file plaintext (inside the encrypted envelope of protected_files.h):
// canonical JSON of {"hmac_sha256": <hex HMAC>, "payload": AuditSnapshot}
//   AuditSnapshot     {"schema_version": 1, "sequence": u64, "events": [StoredAuditEvent...]}
//   StoredAuditEvent  {"sequence", "id", "timestamp", "action", "workspaceRef"?,
//                      "resourceRef"?, "outcome", "durationMs", "details"}
// The HMAC covers "zarim-code/native-support-audit-store/v1" \0 canonical(payload).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/audit_event.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/receipts/digests.h"

namespace zarim {

inline constexpr std::size_t kMaxAuditEvents = 2000;
inline constexpr std::size_t kMaxAuditDetailsBytes = 2048;

inline constexpr std::string_view kAuditWorkspacePurpose = "audit-workspace";
inline constexpr std::string_view kAuditResourcePurpose = "audit-resource";
inline constexpr std::string_view kAuditDetailRefPurpose = "audit-detail-ref";

struct StoredAuditEvent {
  std::uint64_t sequence = 0;
  std::string id;
  std::string timestamp;
  std::string action;
  std::optional<std::string> workspace_ref;
  std::optional<std::string> resource_ref;
  std::string outcome;
  std::uint64_t duration_ms = 0;
  Json details = Json::object();
  bool operator==(const StoredAuditEvent&) const = default;
};

struct AuditSnapshot {
  std::uint32_t schema_version = 1;
  std::uint64_t sequence = 0;  // most recently given; never goes down
  std::vector<StoredAuditEvent> events;  // append order, oldest first
  bool operator==(const AuditSnapshot&) const = default;
};

// "hmac-sha256:" and the identity HMAC of `identity` under `purpose`.
Result<std::string> keyed_reference(StoreKeyView key, std::string_view purpose,
                                    std::string_view identity);
// Whether text is "hmac-sha256:" and 64 hex digits (either case).
bool is_keyed_reference(std::string_view text);

// The durable details of an event: allowlisted counters and flags, digests
// (lowercased), short codes, identifiers as keyed references ("runId" ->
// "runIdRef") and list lengths ("...Count"); everything else is dropped
// without error, and a non-object projects to {}. Fails only when a keyed
// reference cannot be computed.
Result<Json> project_audit_details(StoreKeyView key, const Json& details);

// The durable form of an event at the given sequence: keyed references and
// projected details.
Result<StoredAuditEvent> stored_audit_event(StoreKeyView key, const AuditEvent& event,
                                            std::uint64_t sequence);

// An object of at most 2048 canonical bytes whose every member is one the
// projection produces; else "native_audit_event_invalid".
Status validate_audit_details(const Json& details);

// The invariants of an audit payload (schema, count, ascending sequences,
// unique ids, identifier shapes, timestamps, references, details); the first
// failure in event order is returned.
Status validate_audit_snapshot(const AuditSnapshot& snapshot);

// The same checks of a snapshot whose events before `first` are known to pass
// them among themselves (they were checked when they were stored, and
// retention only takes events out): only the events from `first` on are
// checked, against every event before them. The same answer, without going
// over the stored events again at every append.
Status validate_audit_snapshot_from(const AuditSnapshot& snapshot, std::size_t first);

Json stored_audit_event_to_json(const StoredAuditEvent& event);
Json audit_snapshot_to_json(const AuditSnapshot& snapshot);
std::optional<AuditSnapshot> read_audit_snapshot(const Json& value);

// Canonical bytes of the snapshot's JSON form.
Result<std::string> audit_snapshot_canonical_bytes(const AuditSnapshot& snapshot);

// The audit file's plaintext read back: envelope and AuditSnapshot shape.
struct AuthenticatedAuditSnapshot {
  std::string hmac_sha256;
  AuditSnapshot payload;
};
std::optional<AuthenticatedAuditSnapshot> read_authenticated_audit_snapshot(std::string_view plaintext);
Result<std::string> authenticated_audit_snapshot_bytes(StoreKeyView key, const AuditSnapshot& snapshot);

// One event's canonical text, as it stands in its snapshot's canonical bytes;
// kept with the sequence and id of the event it was made from.
struct AuditEventText {
  std::uint64_t sequence = 0;
  std::string id;
  std::string text;
};
Result<AuditEventText> audit_event_text(const StoredAuditEvent& event);

// authenticated_audit_snapshot_bytes from the texts of the snapshot's events
// (`texts[i]` made from `snapshot.events[i]`): the same bytes, without
// writing the events again. The audit file is written whole at every append,
// while an event never changes once stored.
std::string authenticated_audit_snapshot_bytes(StoreKeyView key, const AuditSnapshot& snapshot,
                                               std::span<const AuditEventText> texts);

}  // namespace zarim
