#pragma once
// The record of a managed background run as the start and status replies
// show it, projected from its registry entry: live output read through the
// secret check, the outcome (running, an error, or a finished result) and the
// start receipt.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/process/run_registries.h"

namespace zarim {

// A stream as a status reply shows it: exactly "[REDACTED]" once a secret was
// seen in it, else its tail (invalid UTF-8 replaced) with secrets redacted.
std::string redact_status_output(std::string_view bytes, bool secret);

// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction
// digits that are exact.
std::string rfc3339_utc_offset(const UtcInstant& t);

// Whole milliseconds from `from` to `to`; 0 when negative.
std::uint64_t millis_between(const UtcInstant& from, const UtcInstant& to);

// The "data" record of a run that has just been dispatched (and of a replayed
// start): running, no output, durationMs 0.
Json dispatched_managed_run_json(const ManagedRunEntry& entry, const std::optional<ReceiptSummary>& receipt);

// The "data" record of a status request, read from the entry's slots one
// after another (outcome, completedAt, live output), each under its own lock.
Json managed_run_status_json(const ManagedRunEntry& entry, const ReceiptSummary& receipt,
                             UtcInstant now = utc_now());

// The phase and isError a status reply shows for the entry's outcome.
struct ManagedRunState {
  RunPhase phase = RunPhase::kRunning;
  bool is_error = false;
};
ManagedRunState managed_run_state(const std::optional<ManagedRunOutcome>& outcome);

}  // namespace zarim
