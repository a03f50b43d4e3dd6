/*
 * Writes support audit events to the receipt store's audit file and lists them together with those
 * that could not be stored. An event is first offered to the durable store; if opening the store
 * or appending fails, a reduced copy goes to the in-memory AuditBuffer instead. A listing merges
 * both sources, newest first and one entry per id. store.audit and store.audit_texts are used
 * under audit_mutex, and an append replaces them only after the file write succeeded, so a failed
 * one leaves them as they were.
 */
#include "desktop/src/receipts/support_audit.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "desktop/src/lib/api_error.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/receipts/digests.h"

namespace zarim {
namespace {

std::optional<UtcInstant> audit_instant(const std::string& timestamp) {
  auto parsed = parse_rfc3339(timestamp);
  if (!parsed) return std::nullopt;
  return utc_instant(*parsed);
}

// Events older than 30 days, then the oldest beyond 2000, leave the front.
void apply_audit_retention(AuditSnapshot& pending, UtcInstant now) {
  const UtcInstant cutoff{now.seconds - kAuditRetentionSeconds, now.nanosecond};
  // Looks at every event, as timestamps need not rise with the sequence; the event just added can
  // go too if its own time is too old. One exactly at the cutoff stays, one whose timestamp does
  // not parse goes.
  std::erase_if(pending.events, [&](const StoredAuditEvent& e) {
    auto at = audit_instant(e.timestamp);
    return !at || *at < cutoff;
  });
  if (pending.events.size() > kMaxAuditEvents) {
    pending.events.erase(pending.events.begin(),
                         pending.events.begin() + static_cast<std::ptrdiff_t>(pending.events.size() - kMaxAuditEvents));
  }
}

AuditEvent from_stored(const StoredAuditEvent& stored) {
  AuditEvent e;
  e.id = stored.id;
  e.timestamp = stored.timestamp;
  e.action = stored.action;
  e.workspace_id = stored.workspace_ref;
  e.resource = stored.resource_ref;
  e.outcome = stored.outcome;
  e.duration_ms = stored.duration_ms;
  e.details = stored.details;
  e.durable = true;
  return e;
}

}  // namespace

Status append_durable_audit_event(ReceiptStore& store, const AuditEvent& event) {
  // Held through the file write, so two appends cannot both start from the same event list and
  // lose one of the new events.
  std::lock_guard lock(store.audit_mutex);
  AuditSnapshot pending;
  pending.schema_version = store.audit.schema_version;
  pending.sequence = next_audit_sequence(store);
  pending.events.reserve(store.audit.events.size() + 1);
  pending.events.assign(store.audit.events.begin(), store.audit.events.end());

  ZARIM_TRY(validate_opaque_identifier("auditEventId", event.id, 1, 128));
  ZARIM_TRY(validate_opaque_identifier("auditAction", event.action, 1, 96));
  ZARIM_TRY(validate_opaque_identifier("auditOutcome", event.outcome, 1, 64));
  if (!parse_rfc3339(event.timestamp)) {
    return new_api_error("native_audit_event_invalid", "The native audit event timestamp is invalid.");
  }
  // An empty workspace id or resource names nothing and gets no reference.
  AuditEvent source = event;
  if (source.workspace_id && source.workspace_id->empty()) source.workspace_id.reset();
  if (source.resource && source.resource->empty()) source.resource.reset();
  ZARIM_ASSIGN_OR_RETURN(StoredAuditEvent stored, stored_audit_event(store.hmac_key(), source, pending.sequence));
  ZARIM_TRY(validate_audit_details(stored.details));
  pending.events.push_back(std::move(stored));

  apply_audit_retention(pending, store.now());
  // The kept events passed these checks when they were stored; the new one
  // (the last, unless retention took it) is checked against them.
  const bool new_kept = !pending.events.empty() && pending.events.back().sequence == pending.sequence;
  // The second argument is the index of the new event: with 11 events and the new one last it is
  // 10. If retention took the new one, it is the size, past the last event.
  ZARIM_TRY(validate_audit_snapshot_from(pending, pending.events.size() - (new_kept ? 1 : 0)));

  // Every kept event is written again: its text is taken from the last
  // append's when there is one for it (texts and events both run in sequence
  // order), else made.
  std::vector<AuditEventText> texts;
  texts.reserve(pending.events.size());
  std::size_t known = 0;
  // known only moves forward, so the walk is linear. With texts 4, 5, 7 and events 5, 7, 8, text 4
  // is skipped, 5 and 7 are reused, and 8 finds no text left and is made.
  for (const StoredAuditEvent& e : pending.events) {
    while (known < store.audit_texts.size() && store.audit_texts[known].sequence < e.sequence) ++known;
    if (known < store.audit_texts.size() && store.audit_texts[known].sequence == e.sequence &&
        store.audit_texts[known].id == e.id) {
      texts.push_back(store.audit_texts[known]);
    } else {
      ZARIM_ASSIGN_OR_RETURN(AuditEventText text, audit_event_text(e));
      texts.push_back(std::move(text));
    }
  }

  std::string envelope;
  // Drops the oldest event and tries again until the envelope fits. Event and text go together,
  // since texts[i] must belong to events[i]. A last event that is still too large is an error, and
  // nothing is written.
  for (;;) {
    envelope = authenticated_audit_snapshot_bytes(store.hmac_key(), pending, texts);
    if (envelope.size() <= kMaxAuditEnvelopeBytes) break;
    if (pending.events.size() < 2) {
      return new_api_error("native_audit_store_full",
                           "One native support event exceeded the durable audit size bound.");
    }
    pending.events.erase(pending.events.begin());
    texts.erase(texts.begin());
  }
  ZARIM_TRY(store.files().write_audit_file(envelope, pending.sequence));
  store.audit = std::move(pending);
  store.audit_texts = std::move(texts);
  return ok_status();
}

// Leaves out workspace id and resource and puts the failure's code in place of the details, so the
// buffer keeps none of those raw values.
AuditEvent reduced_audit_event(const AuditEvent& event, const std::string& code) {
  AuditEvent reduced;
  reduced.id = event.id;
  reduced.timestamp = event.timestamp;
  reduced.action = event.action;
  reduced.outcome = event.outcome;
  reduced.duration_ms = event.duration_ms;
  reduced.details = Json{{"auditPersistenceCode", code}};
  reduced.durable = false;
  return reduced;
}

std::vector<AuditEvent> merged_audit_events(ReceiptStore* store, const AuditBuffer& buffer, std::size_t limit) {
  std::vector<AuditEvent> merged;
  if (store != nullptr && limit > 0) {
    std::lock_guard lock(store->audit_mutex);
    const auto& events = store->audit.events;
    const std::size_t take = std::min(limit, events.size());
    // Taken from the back, newest first. The sort below is stable, so among equal timestamps
    // stored events stay ahead of buffered ones.
    for (std::size_t i = 0; i < take; ++i) merged.push_back(from_stored(events[events.size() - 1 - i]));
  }
  std::deque<AuditEvent> buffered = buffer.snapshot();
  for (auto it = buffered.rbegin(); it != buffered.rend(); ++it) merged.push_back(std::move(*it));

  // Byte-wise descending; of two texts where one is a prefix, the longer first.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const AuditEvent& a, const AuditEvent& b) { return a.timestamp > b.timestamp; });
  std::unordered_set<std::string> seen;
  std::vector<AuditEvent> out;
  // The first entry of an id wins, so of two with the same id and timestamp the stored one is
  // kept. The limit counts distinct ids, and a limit of 0 returns nothing.
  for (auto& e : merged) {
    if (out.size() == limit) break;
    if (seen.insert(e.id).second) out.push_back(std::move(e));
  }
  return out;
}

namespace {

Result<std::shared_ptr<ReceiptStore>> store_of(const std::shared_ptr<ReceiptStoreSlot>& slot) {
  if (!slot) {
    return new_api_error("operation_receipts_unavailable", "Durable native operation receipts are not initialized.");
  }
  return ensure_receipt_store(slot);
}

}  // namespace

AuditEvent record_audit_event(AuditBuffer& buffer, const std::shared_ptr<ReceiptStoreSlot>& slot,
                              AuditEvent event) {
  // The lambda gives the macro a Status to return; the function itself returns an AuditEvent and
  // reports failure through durable.
  Status appended = [&]() -> Status {
    ZARIM_ASSIGN_OR_RETURN(std::shared_ptr<ReceiptStore> store, store_of(slot));
    return append_durable_audit_event(*store, event);
  }();
  // The audit lock is released here, before the buffer's is taken.
  event.durable = appended.ok();
  if (!appended.ok()) buffer.push(reduced_audit_event(event, appended.error().code));
  // The callback gets the full event with durable set, even when just the reduced copy was
  // buffered.
  if (buffer.on_recorded) buffer.on_recorded(event);
  return event;
}

std::vector<AuditEvent> audit_events_snapshot(const AuditBuffer& buffer,
                                              const std::shared_ptr<ReceiptStoreSlot>& slot,
                                              std::size_t limit) {
  auto store = store_of(slot);
  // A store that cannot be opened is not an error here: the listing then holds buffered events
  // only. The local result keeps the shared_ptr alive during the merge.
  return merged_audit_events(store.ok() ? store.value().get() : nullptr, buffer, limit);
}

}  // namespace zarim
