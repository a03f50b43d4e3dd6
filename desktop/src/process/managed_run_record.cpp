/*
 * Builds the JSON record of one managed run from its registry entry. Both entry points end in the
 * same writer: a fresh dispatch passes it default fields, while a status request first fills them
 * from the entry's outcome slot, completion slot and live output. The live text always goes
 * through the secret check before it reaches the record, and the outcome decides phase, error
 * flag, exit details and duration.
 */
#include "desktop/src/process/managed_run_record.h"

#include "desktop/src/security/secret_pattern.h"

namespace zarim {

namespace {

// The part of the record that changes while a run goes on. The defaults describe a run with no
// outcome yet, and a dispatch reply is built from them untouched, so changing a default changes
// that reply.
struct RecordFields {
  RunPhase phase = RunPhase::kRunning;
  bool is_error = false;
  std::optional<UtcInstant> completed_at;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::optional<int> exit_code;
  bool timed_out = false;
  bool cancelled = false;
  std::uint64_t duration_ms = 0;
  std::optional<ApiError> error;
};

// Members without a value are left out rather than written as null: completedAt, exitCode, error
// and the receipt appear only when their optional holds something.
Json record_json(const ManagedRunEntry& entry, const RecordFields& f, const std::optional<ReceiptSummary>& receipt) {
  Json argv = Json::array();
  for (const auto& arg : entry.argv) argv.push_back(arg);
  Json out = Json::object();
  out["runId"] = entry.run_id;
  out["presetId"] = entry.preset_id;
  out["display"] = entry.display;
  out["program"] = entry.program;
  out["argv"] = std::move(argv);
  out["cwd"] = entry.cwd;
  write_run_phase_entry(out, f.phase);
  out["isError"] = f.is_error;
  out["startedAt"] = rfc3339_utc_offset(entry.started_at);
  if (f.completed_at) out["completedAt"] = rfc3339_utc_offset(*f.completed_at);
  out["stdout"] = f.stdout_text;
  out["stderr"] = f.stderr_text;
  out["stdoutTruncated"] = f.stdout_truncated;
  out["stderrTruncated"] = f.stderr_truncated;
  if (f.exit_code) out["exitCode"] = *f.exit_code;
  out["timedOut"] = f.timed_out;
  out["cancelled"] = f.cancelled;
  out["durationMs"] = f.duration_ms;
  if (f.error) out["error"] = api_error_to_json(*f.error);
  out["commandSha256"] = entry.command_sha256;
  out["actionSha256"] = entry.action_sha256;
  out["permissionMode"] = std::string(permission_mode_name(entry.permission_mode));
  out["executionBoundary"] = std::string(execution_boundary_text(entry.permission_mode));
  if (receipt) write_receipt_field(out, receipt);
  return out;
}

}  // namespace

std::string redact_status_output(std::string_view bytes, bool secret) {
  // The flag wins over pattern matching: once it is set, no part of the tail is returned, even if
  // the bytes still kept would match no pattern.
  if (secret) return "[REDACTED]";
  return redact_secrets(bytes);
}

std::string rfc3339_utc_offset(const UtcInstant& t) {
  std::string text = rfc3339_shortest(t);
  // Only a trailing Z is replaced, so 12:00:00.500Z becomes 12:00:00.500+00:00 and text ending in
  // anything else, or empty, passes through as it is.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

std::uint64_t millis_between(const UtcInstant& from, const UtcInstant& to) {
  if (to <= from) return 0;
  const std::int64_t seconds = to.seconds - from.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(to.nanosecond) - static_cast<std::int64_t>(from.nanosecond);
  // Division truncates toward zero, so a negative nanosecond difference with a remainder needs one
  // more taken off to round down. From 1 s + 1 ns to 2 s gives 1000 + 0 - 1 = 999, not 1000.
  const std::int64_t millis = seconds * 1000 + nanos / 1000000 - (nanos < 0 && nanos % 1000000 != 0 ? 1 : 0);
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// No outcome means still running without error; a result reports its own phase; the remaining
// alternative, an error, counts as failed.
ManagedRunState managed_run_state(const std::optional<ManagedRunOutcome>& outcome) {
  if (!outcome) return {};
  if (const auto* result = std::get_if<CommandRunResult>(&*outcome)) return {result->phase, result->is_error()};
  return {RunPhase::kFailed, true};
}

Json dispatched_managed_run_json(const ManagedRunEntry& entry, const std::optional<ReceiptSummary>& receipt) {
  return record_json(entry, RecordFields{}, receipt);
}

Json managed_run_status_json(const ManagedRunEntry& entry, const ReceiptSummary& receipt, UtcInstant now) {
  const std::optional<ManagedRunOutcome> outcome = entry.outcome->get();
  const std::optional<UtcInstant> completed_at = entry.completed_at->get();
  RecordFields f;
  {
    // One lock covers both streams, so each tail is read together with its own secret and
    // truncated flags.
    std::lock_guard lock(entry.live_output->mutex);
    const LiveStreamOutput& out = entry.live_output->stdout_stream;
    const LiveStreamOutput& err = entry.live_output->stderr_stream;
    f.stdout_text = redact_status_output(out.tail, out.secret);
    f.stderr_text = redact_status_output(err.tail, err.secret);
    f.stdout_truncated = out.truncated;
    f.stderr_truncated = err.truncated;
  }
  // The clock stops at the completion time once there is one; until then each request measures up
  // to now.
  const std::uint64_t elapsed = millis_between(entry.started_at, completed_at.value_or(now));
  f.completed_at = completed_at;
  f.duration_ms = elapsed;
  const ManagedRunState state = managed_run_state(outcome);
  f.phase = state.phase;
  f.is_error = state.is_error;
  if (outcome) {
    if (const auto* result = std::get_if<CommandRunResult>(&*outcome)) {
      f.exit_code = result->exit_code;
      f.timed_out = result->timed_out;
      f.cancelled = result->cancelled;
      // Either source may have cut the stream, so a flag already set by the live tail is never
      // cleared here.
      f.stdout_truncated = f.stdout_truncated || result->stdout_truncated;
      f.stderr_truncated = f.stderr_truncated || result->stderr_truncated;
      // A finished result brings its own duration, which replaces the elapsed time; a run that
      // ended in an error keeps the elapsed time.
      f.duration_ms = result->duration_ms;
    } else {
      f.error = std::get<ApiError>(*outcome);
    }
  }
  return record_json(entry, f, receipt);
}

}  // namespace zarim
