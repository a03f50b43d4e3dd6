/*
 * Turns a command body's result into the call's answer, either bare or with an audit event. The
 * audited path settles the details, records the event and only then answers, so the page never
 * hears of an outcome before it was recorded.
 */
#include "desktop/src/api/command_frame.h"

#include "desktop/src/lib/audit_event.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/lib/time.h"

namespace zarim {

void answer_bare(Call& call, const Result<Json>& result) {
  if (result.ok()) {
    call.resolver.resolve(result.value());
  } else {
    call.resolver.reject(result.error());
  }
}

void answer_audited(Call& call, std::string_view action,
                    std::chrono::steady_clock::time_point started, AuditedOutcome outcome) {
  if (!outcome.result.ok() && !outcome.record) {
    call.resolver.reject(outcome.result.error());
    return;
  }
  bool success = outcome.result.ok();
  Json details;
  if (outcome.details) {
    details = std::move(*outcome.details);
  } else if (success) {
    details = Json::object();
  } else {
    // Only the error code goes into the event by default; the rejection carries the full error.
    details = Json{{"code", outcome.result.error().code}};
  }
  AuditEvent event = new_audit_event(action, outcome.workspace_id, outcome.resource,
                                     success ? "success" : "error", elapsed_millis(started),
                                     std::move(details));
  const AppState& s = call.app.state;
  // The event that recording returns replaces the one built above, and the reply's audit field is
  // written from it.
  event = record_audit_event(*s.audit_buffer, s.receipt_store, std::move(event));
  if (!success) {
    call.resolver.reject(outcome.result.error());
    return;
  }
  Json reply = Json::object();
  reply["data"] = std::move(outcome.result).value();
  write_audit_field(reply, event);
  call.resolver.resolve(reply);
}

}  // namespace zarim
