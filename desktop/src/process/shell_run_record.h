#pragma once
// What the web interface sees of a shell run: the record both shell commands
// reply with, built for a fresh start or a replay from the plan, or for a
// status call from the run's registry record (live output redacted, result,
// completion time, start receipt).

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/src/lib/api_error.h"
#include "desktop/src/lib/audit_event.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/process/contained_process.h"
#include "desktop/src/process/run_phase.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/process/shell_run_plan.h"
#include "desktop/src/receipts/receipt_records.h"

namespace zarim {

struct ShellRunRecord {
  std::string run_id;
  ShellKind shell = ShellKind::kZsh;
  std::string command;
  std::string cwd;
  RunPhase phase = RunPhase::kRunning;
  bool is_error = false;
  UtcInstant started_at;
  std::optional<UtcInstant> completed_at;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  bool cancelled = false;
  std::uint64_t duration_ms = 0;
  std::optional<ApiError> error;
  std::string command_sha256;
  std::string action_sha256;
  std::string execution_boundary;
  std::optional<ReceiptSummary> receipt;
};

// The record's JSON object, members in their fixed order; the optional ones
// left out when absent.
Json shell_run_record_json(const ShellRunRecord& record);
// {"data": record, "audit": event}.
Json write_shell_run_record(const ShellRunRecord& record, const AuditEvent& audit);

// The record of a run just dispatched (or replayed): running, no output.
ShellRunRecord initial_shell_run_record(const ShellRunPlan& plan, const UtcInstant& started_at,
                                        const ReceiptSummary& receipt);

// How a finished process ended: its exit code (normal exit only), phase
// (stopped, timed_out, completed for exit 0, else failed) and flags. The
// captured output is not kept: readers take it from the live record.
ShellRunResult shell_run_result_of(const ProcessOutcome& outcome);

// The record of a registered run as a status call reports it: each shared
// cell read under its own mutex, one after the other, the live streams
// through the managed runs' redact_status_output; `now` ends the elapsed time
// while the run has no completion time.
ShellRunRecord project_shell_run(const ShellRun& run, const ReceiptSummary& receipt, const UtcInstant& now);

}  // namespace zarim
