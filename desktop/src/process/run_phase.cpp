/*
 * Converts a run phase to and from the text kept in receipts, and derives the phase of a finished
 * process from its outcome. Both directions share one name table, so a text written here parses
 * back to the same phase.
 */
#include "desktop/src/process/run_phase.h"

#include <array>

#include "desktop/src/process/contained_process.h"

namespace zarim {

namespace {
// The position is the enumerator's value: kTimedOut is 3 and kNames[3] is "timed_out". Reordering
// one side alone would change what stored receipts mean.
constexpr std::array<std::string_view, 5> kNames = {"running", "completed", "failed", "timed_out", "stopped"};
}  // namespace

std::string_view run_phase_name(RunPhase phase) { return kNames[static_cast<std::size_t>(phase)]; }

Result<RunPhase> parse_run_phase(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<RunPhase>(i);
  }
  return new_api_error("operation_receipt_corrupt", "A committed command receipt contains an invalid terminal phase.");
}

Json run_phase_value(RunPhase phase) { return std::string(run_phase_name(phase)); }

void write_run_phase_entry(Json& object, RunPhase phase) { object["phase"] = run_phase_value(phase); }

RunPhase run_phase_of(const ProcessOutcome& outcome) {
  // Cancellation is tested first, so an outcome with both flags set counts as stopped, whatever
  // its exit code.
  if (outcome.cancelled) return RunPhase::kStopped;
  if (outcome.timed_out) return RunPhase::kTimedOut;
  const std::optional<int> code = outcome.exit_code();
  if (!code) return RunPhase::kFailed;
  return *code == 0 ? RunPhase::kCompleted : RunPhase::kFailed;
}

bool is_error_phase(RunPhase phase) {
  return phase == RunPhase::kFailed || phase == RunPhase::kTimedOut || phase == RunPhase::kStopped;
}

}  // namespace zarim
