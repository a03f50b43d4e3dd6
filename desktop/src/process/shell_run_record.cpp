/*
 * Builds the flat record of a shell run and turns it into reply JSON. A record comes either from a
 * plan, for a run that has only just started, or from a registered run, whose shared cells and
 * live streams are combined at the moment of the call. A finished process is first condensed into
 * a ShellRunResult without any output text, which is why the projection takes flags and exit code
 * from that result but the text from the live streams.
 */
#include "desktop/src/process/shell_run_record.h"

#include "desktop/src/process/managed_run_record.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

Json shell_run_record_json(const ShellRunRecord& r) {
  Json out = Json::object();
  out["runId"] = r.run_id;
  out["shell"] = std::string(shell_kind_wire_name(r.shell));
  out["command"] = r.command;
  out["cwd"] = r.cwd;
  write_run_phase_entry(out, r.phase);
  out["isError"] = r.is_error;
  out["startedAt"] = rfc3339_utc_offset(r.started_at);
  if (r.completed_at) out["completedAt"] = rfc3339_utc_offset(*r.completed_at);
  out["stdout"] = r.stdout_text;
  out["stderr"] = r.stderr_text;
  out["stdoutTruncated"] = r.stdout_truncated;
  out["stderrTruncated"] = r.stderr_truncated;
  if (r.exit_code) out["exitCode"] = *r.exit_code;
  out["timedOut"] = r.timed_out;
  out["cancelled"] = r.cancelled;
  out["durationMs"] = r.duration_ms;
  if (r.error) out["error"] = api_error_to_json(*r.error);
  out["commandSha256"] = r.command_sha256;
  out["actionSha256"] = r.action_sha256;
  out["executionBoundary"] = r.execution_boundary;
  if (r.receipt) write_receipt_field(out, r.receipt);
  return out;
}

Json write_shell_run_record(const ShellRunRecord& record, const AuditEvent& audit) {
  Json reply = Json::object();
  reply["data"] = shell_run_record_json(record);
  write_audit_field(reply, audit);
  return reply;
}

ShellRunRecord initial_shell_run_record(const ShellRunPlan& plan, const UtcInstant& started_at,
                                        const ReceiptSummary& receipt) {
  ShellRunRecord r;
  r.run_id = plan.run_id;
  r.shell = plan.shell;
  r.command = plan.command;
  r.cwd = plan.cwd_text();
  r.phase = RunPhase::kRunning;
  r.started_at = started_at;
  r.command_sha256 = plan.command_sha256;
  r.action_sha256 = plan.action_sha256;
  r.execution_boundary = std::string(shell_execution_boundary(plan.permission_mode));
  r.receipt = receipt;
  return r;
}

ShellRunResult shell_run_result_of(const ProcessOutcome& outcome) {
  ShellRunResult r;
  // When the process has no exit code to give, the field stays empty, and the record JSON then has
  // no exitCode member at all.
  if (auto code = outcome.exit_code()) r.exit_code = static_cast<std::int32_t>(*code);
  r.phase = run_phase_of(outcome);
  // Derived from the phase set on the line above, so the two assignments have to stay in this
  // order.
  r.is_error = is_error_phase(r.phase);
  r.timed_out = outcome.timed_out;
  r.cancelled = outcome.cancelled;
  r.duration_ms = outcome.duration_ms;
  r.stdout_truncated = outcome.stdout_truncated;
  r.stderr_truncated = outcome.stderr_truncated;
  return r;
}

ShellRunRecord project_shell_run(const ShellRun& run, const ReceiptSummary& receipt, const UtcInstant& now) {
  // The cells are read one after the other, not as one snapshot. A run that ends between these two
  // reads can show no result but a completion time; it is still reported as running, without
  // completedAt, while its elapsed time already ends at that completion time.
  const std::optional<ShellRunOutcome> result = run.result->get();
  const std::optional<UtcInstant> completed_at = run.completed_at->get();
  std::string stdout_text, stderr_text;
  bool live_stdout_truncated = false, live_stderr_truncated = false;
  {
    // One lock spans both streams, so each tail and its truncated flag belong to the same moment;
    // the texts are copied out and the record is built after the lock is released.
    std::lock_guard lock(run.live_output->mutex);
    const LiveStreamOutput& out = run.live_output->stdout_stream;
    const LiveStreamOutput& err = run.live_output->stderr_stream;
    stdout_text = redact_status_output(utf8_lossy(out.tail), out.secret);
    stderr_text = redact_status_output(utf8_lossy(err.tail), err.secret);
    live_stdout_truncated = run.live_output->stdout_stream.truncated;
    live_stderr_truncated = run.live_output->stderr_stream.truncated;
  }

  ShellRunRecord r;
  r.run_id = run.run_id;
  r.shell = run.shell;
  r.command = run.command;
  r.cwd = run.cwd;
  r.started_at = run.started_at;
  r.stdout_text = std::move(stdout_text);
  r.stderr_text = std::move(stderr_text);
  r.stdout_truncated = live_stdout_truncated;
  r.stderr_truncated = live_stderr_truncated;
  r.command_sha256 = run.command_sha256;
  r.action_sha256 = run.action_sha256;
  r.execution_boundary = run.execution_boundary;
  r.receipt = receipt;
  // With a start at 10:00:00 and no completion time, a call at 10:00:05 gives 5000; once the run
  // has completed at 10:00:03, later calls keep giving 3000.
  const std::uint64_t elapsed = millis_between(run.started_at, completed_at.value_or(now));

  if (!result) {
    r.phase = RunPhase::kRunning;
    r.duration_ms = elapsed;
    return r;
  }
  // An ApiError stands in place of a process result, so exit code, timedOut and cancelled keep
  // their defaults, while any output and truncation seen live are still reported.
  if (const auto* error = std::get_if<ApiError>(&*result)) {
    r.phase = RunPhase::kFailed;
    r.is_error = true;
    r.duration_ms = elapsed;
    r.completed_at = completed_at;
    r.error = *error;
    return r;
  }
  const auto& finished = std::get<ShellRunResult>(*result);
  r.phase = finished.phase;
  r.is_error = finished.is_error;
  r.exit_code = finished.exit_code;
  r.timed_out = finished.timed_out;
  r.cancelled = finished.cancelled;
  // The duration measured for the process itself replaces the elapsed time computed above.
  r.duration_ms = finished.duration_ms;
  // Either source may have cut the output: a result saying false with a live flag of true still
  // reports true.
  r.stdout_truncated = finished.stdout_truncated || live_stdout_truncated;
  r.stderr_truncated = finished.stderr_truncated || live_stderr_truncated;
  r.completed_at = completed_at;
  return r;
}

}  // namespace zarim
