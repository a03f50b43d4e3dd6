#pragma once
// AuditEvent: what an audited command did, as its reply and the support audit
// carry it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"

namespace zarim {

struct AuditEvent {
  std::string id;
  std::string timestamp;
  std::string action;
  std::optional<std::string> workspace_id;
  std::optional<std::string> resource;
  std::string outcome;
  std::uint64_t duration_ms = 0;
  Json details;
  bool durable = false;
};

// A fresh event: random UUID v4, the current time, "durable" false.
AuditEvent new_audit_event(std::string_view action, std::optional<std::string> workspace_id,
                           std::optional<std::string> resource, std::string_view outcome,
                           std::uint64_t duration_ms, Json details);

// The event's JSON object, members in their fixed order; "workspaceId" and
// "resource" only when present.
Json serialize_audit_event(const AuditEvent& event);

// Appends the member "audit" to a reply object after its "data" member.
void write_audit_field(Json& reply, const AuditEvent& event);

}  // namespace zarim
