/*
 * Creates audit events and writes them as JSON into a command's reply. new_audit_event stamps the
 * id and time at the moment of the call, so the caller measures the duration beforehand and passes
 * it in.
 */
#include "desktop/src/lib/audit_event.h"

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/time.h"

namespace zarim {

AuditEvent new_audit_event(std::string_view action, std::optional<std::string> workspace_id,
                           std::optional<std::string> resource, std::string_view outcome,
                           std::uint64_t duration_ms, Json details) {
  AuditEvent e;
  e.id = uuid_v4();
  e.timestamp = now_rfc3339_millis();
  e.action = std::string(action);
  e.workspace_id = std::move(workspace_id);
  e.resource = std::move(resource);
  e.outcome = std::string(outcome);
  e.duration_ms = duration_ms;
  e.details = std::move(details);
  e.durable = false;
  return e;
}

Json serialize_audit_event(const AuditEvent& e) {
  Json out = Json::object();
  out["id"] = e.id;
  out["timestamp"] = e.timestamp;
  out["action"] = e.action;
  // An absent value leaves its member out, while details is written even when null.
  if (e.workspace_id) out["workspaceId"] = *e.workspace_id;
  if (e.resource) out["resource"] = *e.resource;
  out["outcome"] = e.outcome;
  out["durationMs"] = e.duration_ms;
  out["details"] = e.details;
  out["durable"] = e.durable;
  return out;
}

void write_audit_field(Json& reply, const AuditEvent& event) {
  // Assigning by key replaces an "audit" member that is already there.
  reply["audit"] = serialize_audit_event(event);
}

}  // namespace zarim
