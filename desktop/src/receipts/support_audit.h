#pragma once
// The support audit over the durable receipt store: appending one event to the
// encrypted audit file (keyed references, projected details, retention, size
// bound) and the merged newest-first view of the durable audit and the
// in-memory buffer of events the store could not take.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "desktop/src/lib/audit_event.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

inline constexpr std::int64_t kAuditRetentionSeconds = 2'592'000;  // 30 days

// Appends the event under the store's audit lock and rewrites audit.aesgcm.
// The store's audit state and sequence change only when the write succeeded.
Status append_durable_audit_event(ReceiptStore& store, const AuditEvent& event);

// The event as the buffer keeps it after a failed append: no workspace id or
// resource, details {"auditPersistenceCode": code}, not durable.
AuditEvent reduced_audit_event(const AuditEvent& event, const std::string& code);

// The store's last `limit` events, newest first, merged with every buffered
// event, sorted by timestamp descending (stable), ids deduplicated, cut to
// `limit`. A null store contributes nothing. Never fails.
std::vector<AuditEvent> merged_audit_events(ReceiptStore* store, const AuditBuffer& buffer,
                                            std::size_t limit);

// Appends the event to the durable audit; when the store cannot take it (still
// opening, failed to open, or the append failed), keeps the reduced copy in
// the buffer. Returns the caller's event unchanged but for "durable". Never
// fails: an audited command's outcome never depends on its audit. The slot is
// shared because its first use starts the store's opening thread, which
// keeps it alive.
AuditEvent record_audit_event(AuditBuffer& buffer, const std::shared_ptr<ReceiptStoreSlot>& slot,
                              AuditEvent event);

// The merged newest-first view of the durable audit (when the store can be
// had now) and the buffer, at most `limit` events. Never fails.
std::vector<AuditEvent> audit_events_snapshot(const AuditBuffer& buffer,
                                              const std::shared_ptr<ReceiptStoreSlot>& slot,
                                              std::size_t limit);

}  // namespace zarim
