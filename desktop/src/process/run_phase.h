#pragma once
// RunPhase: the phase of a process run, shared by preset runs, managed runs
// and shell runs and stored in their receipts as its text.

#include <string_view>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"

namespace zarim {

struct ProcessOutcome;

enum class RunPhase { kRunning = 0, kCompleted = 1, kFailed = 2, kTimedOut = 3, kStopped = 4 };

// "running", "completed", "failed", "timed_out", "stopped".
std::string_view run_phase_name(RunPhase phase);
// The five texts exactly; else operation_receipt_corrupt "A committed command
// receipt contains an invalid terminal phase.".
Result<RunPhase> parse_run_phase(std::string_view text);
Json run_phase_value(RunPhase phase);
// Appends the member "phase".
void write_run_phase_entry(Json& object, RunPhase phase);

// Of a finished run: stopped, else timed_out, else failed without a normal
// exit, else completed for exit code 0, else failed.
RunPhase run_phase_of(const ProcessOutcome& outcome);
// failed, timed_out and stopped.
bool is_error_phase(RunPhase phase);

}  // namespace zarim
