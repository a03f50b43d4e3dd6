/*
 * Runs the commands sent to one browser session and builds the reply to each. handle_host_command
 * takes a response number, then goes one of two ways: with no session, a start command can create
 * one; with a session, the command is checked against its receipts, its sequence number and the
 * session phase before any page work runs. A new operation gets a pending receipt first, then
 * do_command drives host.page, then the receipt is completed with the result's digest and the
 * result is stored so a repeat can be answered without doing the work again. The state shared
 * between these steps lives in RunnerHostState and its RunnerSession. Refusals come in two kinds:
 * plain errors, which record no result, and soft failures, which are recorded and replayed like a
 * result.
 */
#include "native/zarim-browser-runner/host/host_commands.h"

#include <algorithm>
#include <limits>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/secret_buffer.h"
#include "native/browser_link/contract_json_writer.h"
#include "native/browser_link/contract_validation.h"
#include "native/browser_link/text_checks.h"
#include "native/zarim-browser-runner/host/page_work.h"

namespace zarim::browser_runner {
namespace {

using browser_link::BrowserCommandEnvelope;
using browser_link::BrowserCommandKind;
using browser_link::BrowserResponseState;
using browser_link::BrowserSafeResult;
using browser_link::SessionPhase;
using browser_link::kOk;
// The counters here are compared with this limit before they go up, so none wraps to zero. The
// response number simply stays at the limit, while the command, navigation and action counters
// refuse the operation instead.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Both names go to answer_soft_failure, which returns kProtocolMismatch for a name that
// is_soft_failure_code does not accept.
constexpr std::string_view kInvalidTransitionName = "BROWSER_INVALID_TRANSITION";
constexpr std::string_view kRequestInvalidName = "BROWSER_REQUEST_INVALID";

// An all-zero digest counts as no digest, so callers refuse to complete a receipt with one.
bool is_zero(const Bytes32& digest) {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

// Carries only the binding, the response number and the error name, with no result or digest. It
// changes no session state, so a receipt that is pending when this is returned stays pending.
HostReply plain_error(const BrowserCommandEnvelope& envelope, std::uint64_t sequence, BrowserErrorCode code) {
  HostReply reply;
  auto& r = reply.response;
  r.operation_id = envelope.operation_id;
  r.session_id = envelope.session_id;
  r.workspace_generation = envelope.workspace_generation;
  r.sequence = sequence;
  r.state = BrowserResponseState::kFailed;
  r.error_code = std::string(browser_link::browser_error_name(code));
  return reply;
}

// The envelope of an answered command; a screenshot takes the next sequence
// number too.
HostReply answer(RunnerHostState& host, const BrowserCommandEnvelope& envelope, std::uint64_t sequence,
                 const BrowserSafeResult& result, const Bytes32& digest,
                 const std::optional<ScreenshotTransfer>& screenshot) {
  HostReply reply;
  auto& r = reply.response;
  r.operation_id = envelope.operation_id;
  r.session_id = envelope.session_id;
  r.workspace_generation = envelope.workspace_generation;
  r.sequence = sequence;
  // A recorded failure goes out as its code alone, without result or digest. Fresh soft failures
  // and replayed ones both pass through here, so the two replies have the same form.
  if (const auto* failed = std::get_if<browser_link::OperationFailedResult>(&result)) {
    if (!browser_link::is_soft_failure_code(failed->code)) {
      return plain_error(envelope, sequence, BrowserErrorCode::kProtocolMismatch);
    }
    r.state = BrowserResponseState::kFailed;
    r.error_code = failed->code;
    return reply;
  }
  r.state = std::holds_alternative<browser_link::StoppedResult>(result) ? BrowserResponseState::kStopped
                                                                        : BrowserResponseState::kCompleted;
  r.result_sha256 = digest;
  r.result = browser_link::clone_safe_result(result);
  if (screenshot) {
    reply.screenshot = screenshot;
    // The caller already took one number for the reply itself. With a reply numbered 7, the
    // counter stands at 8 on entry and 9 on return, so the next reply is numbered 9.
    if (host.next_response_sequence != kMax) ++host.next_response_sequence;
  }
  return reply;
}

// Recording a soft failure can itself fail. The code from that failure then replaces the soft one,
// and the caller gets a plain error.
HostReply answer_or_plain(std::variant<HostReply, BrowserErrorCode> soft, const BrowserCommandEnvelope& envelope,
                          std::uint64_t sequence) {
  if (auto* reply = std::get_if<HostReply>(&soft)) return std::move(*reply);
  return plain_error(envelope, sequence, std::get<BrowserErrorCode>(soft));
}

// Both parts must match, so a command made for the same session id but another workspace
// generation is refused.
bool same_binding(const RunnerSession& session, const BrowserCommandEnvelope& envelope) {
  return envelope.session_id == session.session_id && envelope.workspace_generation == session.workspace_generation;
}

// A new operation's receipt: the sequence must be the next one.
BrowserErrorCode create_receipt(RunnerSession& session, const BrowserCommandEnvelope& envelope,
                                const Bytes32& request_digest) {
  if (envelope.sequence != session.next_sequence) return BrowserErrorCode::kReplayRejected;
  // Room is made before the insert, so the store does not grow past kMaxReceipts. The error
  // returns come before the new receipt is written and before next_sequence moves, so a refused
  // operation leaves neither behind.
  if (const auto code = evict_completed_receipt(session); code != kOk) return code;
  if (session.next_sequence == kMax) return BrowserErrorCode::kReplayRejected;
  // An empty result digest marks the receipt as pending. complete_receipt fills it in later, and
  // until then the receipt cannot be evicted.
  session.receipts[envelope.operation_id] =
      BrowserOperationReceipt{std::nullopt, browser_link::command_kind(envelope.command), request_digest};
  session.receipt_order.push_back(envelope.operation_id);
  ++session.next_sequence;
  return kOk;
}

// What a command yields before its receipt is finished. The screenshot travels beside the result
// because only the result is digested, and both are stored for replays.
struct WorkDone {
  BrowserSafeResult result;
  std::optional<ScreenshotTransfer> screenshot;
};

// The snapshot id is made here and handed to the page. The targets stay in the host for
// find_action_target, while the session records the projection that check_session_transition later
// tests clicks and fills against, so the two must be replaced together.
std::variant<WorkDone, BrowserErrorCode> capture_page_snapshot(RunnerHostState& host) {
  if (!host.page || !host.page->has_webview() || !host.page_ready->load(std::memory_order_acquire)) {
    return BrowserErrorCode::kInvalidTransition;
  }
  auto id = new_runner_random_id("browser-snapshot");
  if (const auto* code = std::get_if<BrowserErrorCode>(&id)) return *code;
  auto capture = host.page->capture(host, std::get<std::string>(id));
  if (const auto* code = std::get_if<BrowserErrorCode>(&capture)) return *code;
  auto& page = std::get<PageCapture>(capture);
  host.action_targets = std::move(page.targets);
  host.host_snapshot_id = page.projection.snapshot_id;
  // This has to run before the return, which moves the projection away.
  if (const auto code = record_active_snapshot(*host.session, page.projection); code != kOk) return code;
  return WorkDone{browser_link::SnapshotResult{std::move(page.projection)}, std::nullopt};
}

std::variant<WorkDone, BrowserErrorCode> capture_page_screenshot(RunnerHostState& host) {
  if (!host.page || !host.page->has_webview() || !host.page_ready->load(std::memory_order_acquire)) {
    return BrowserErrorCode::kInvalidTransition;
  }
  auto id = new_runner_random_id("browser-binary");
  if (const auto* code = std::get_if<BrowserErrorCode>(&id)) return *code;
  auto shot = host.page->screenshot(host, std::get<std::string>(id));
  if (const auto* code = std::get_if<BrowserErrorCode>(&shot)) return *code;
  auto& transfer = std::get<ScreenshotTransfer>(shot);
  // Braced initialisers are evaluated left to right, so the metadata is copied into the result
  // before the transfer is moved from. Swapping the two members of WorkDone would break this.
  return WorkDone{browser_link::ScreenshotMetadataResult{transfer.metadata}, std::move(transfer)};
}

// Shared by click and fill; only a fill passes a value. The status was copied before the work, so
// its counters are the ones from before this action.
std::variant<WorkDone, BrowserErrorCode> perform_action(RunnerHostState& host, const browser_link::SessionStatus& status,
                                                        BrowserCommandKind kind, const std::string& snapshot_id,
                                                        const std::string& node_id,
                                                        const std::optional<std::string>& value) {
  auto target = find_action_target(host, snapshot_id, node_id);
  if (const auto* code = std::get_if<BrowserErrorCode>(&target)) return *code;
  const auto& t = std::get<ActionTarget>(target);
  // A fill aimed at a target that takes no text is refused before the page is touched. The caller
  // turns this code into a soft failure.
  if (value && !t.fillable) return BrowserErrorCode::kInvalidTransition;
  // Checked before acting, because once the page has changed the action could no longer be
  // counted.
  if (status.action_sequence == kMax) return BrowserErrorCode::kInvalidTransition;
  if (const auto code = host.page->act(host, snapshot_id, node_id, t, status.navigation_generation,
                                       status.action_sequence, value);
      code != kOk) {
    return code;
  }
  // An action uses up the snapshot it was chosen from. The host half is dropped here, and
  // finish_operation_receipt drops the session half, so another click or fill needs a new snapshot
  // first.
  host.action_targets.clear();
  host.host_snapshot_id.reset();
  // Reports the count as it will be once finish_operation_receipt has raised it. If the status
  // says 4, the result says 5 and the session moves from 4 to 5 afterwards.
  return WorkDone{browser_link::InteractionResult{kind, status.navigation_generation, status.action_sequence + 1},
                  std::nullopt};
}

std::variant<WorkDone, BrowserErrorCode> do_command(RunnerHostState& host, const BrowserCommandEnvelope& envelope,
                                                    const browser_link::SessionStatus& status) {
  switch (browser_link::command_kind(envelope.command)) {
    case BrowserCommandKind::kStatus:
      return WorkDone{browser_link::StatusResult{status}, std::nullopt};
    case BrowserCommandKind::kSnapshot:
      return capture_page_snapshot(host);
    case BrowserCommandKind::kScreenshot:
      return capture_page_screenshot(host);
    case BrowserCommandKind::kClick: {
      const auto& click = std::get<browser_link::ClickCommand>(envelope.command);
      return perform_action(host, status, BrowserCommandKind::kClick, click.snapshot_id, click.node_id, std::nullopt);
    }
    case BrowserCommandKind::kFill: {
      const auto& fill = std::get<browser_link::FillCommand>(envelope.command);
      return perform_action(host, status, BrowserCommandKind::kFill, fill.snapshot_id, fill.node_id, fill.value);
    }
    // Only the copied status is marked stopped here. The session itself changes phase in
    // finish_operation_receipt, after the result has a digest and its receipt is completed.
    case BrowserCommandKind::kStop: {
      teardown_webview(host);
      auto stopped = status;
      stopped.phase = SessionPhase::kStopped;
      stopped.snapshot_active = false;
      return WorkDone{browser_link::StoppedResult{std::move(stopped)}, std::nullopt};
    }
    // A start is handled only while there is no session, so one that gets this far is an invalid
    // transition.
    case BrowserCommandKind::kStart:
      break;
  }
  return BrowserErrorCode::kInvalidTransition;
}

// The session is built in a local record and moved into the host either when the start has failed
// or when its receipt is complete. Requests refused before start_webview leave the host without a
// session, so another start can still be tried.
HostReply handle_without_session(RunnerHostState& host, const BrowserCommandEnvelope& envelope,
                                 std::uint64_t sequence) {
  if (browser_link::validate_command_envelope(envelope) != kOk) {
    return plain_error(envelope, sequence, BrowserErrorCode::kRequestInvalid);
  }
  const auto* start = std::get_if<browser_link::StartCommand>(&envelope.command);
  if (start == nullptr) return plain_error(envelope, sequence, BrowserErrorCode::kInvalidTransition);
  if (envelope.sequence != 1) return plain_error(envelope, sequence, BrowserErrorCode::kReplayRejected);
  const auto request_digest = operation_request_digest(envelope);
  if (const auto* code = std::get_if<BrowserErrorCode>(&request_digest)) return plain_error(envelope, sequence, *code);

  RunnerSession record;
  record.session_id = envelope.session_id;
  record.workspace_generation = envelope.workspace_generation;
  record.managed_run_id = start->managed_run_id;
  record.origin = start->origin;
  // The start gets a receipt like other operations, so a repeat of it is recognised once the
  // session exists.
  record.receipts[envelope.operation_id] =
      BrowserOperationReceipt{std::nullopt, BrowserCommandKind::kStart, std::get<Bytes32>(request_digest)};
  record.receipt_order.push_back(envelope.operation_id);

  // A failed start still leaves a session behind, in phase kFailed and with the start's receipt
  // pending. Repeating the same start is then answered with kReplayRejected instead of running
  // again, and a stop is still allowed.
  if (const auto code = start_webview(host, *start); code != kOk) {
    record.phase = SessionPhase::kFailed;
    record.active_snapshot.reset();
    host.session = std::move(record);
    return plain_error(envelope, sequence, code);
  }
  auto status = build_session_status(record);
  // The record is still in its starting phase here, as the check below requires, so the ready
  // phase is set on the copy that goes into the result.
  status.phase = SessionPhase::kReady;
  const BrowserSafeResult result = browser_link::StartedResult{std::move(status)};
  const auto digest = browser_link::safe_result_digest(result);
  if (const auto* code = std::get_if<BrowserErrorCode>(&digest)) return plain_error(envelope, sequence, *code);
  const auto& result_digest = std::get<Bytes32>(digest);
  if (record.phase != SessionPhase::kStarting || is_zero(result_digest)) {
    return plain_error(envelope, sequence, BrowserErrorCode::kInvalidTransition);
  }
  if (const auto code = complete_receipt(record.receipts, envelope.operation_id, BrowserCommandKind::kStart,
                                         result_digest);
      code != kOk) {
    return plain_error(envelope, sequence, code);
  }
  record.phase = SessionPhase::kReady;
  // The result is recorded after the move, and the reply is built last. From here on, commands go
  // to handle_with_session.
  host.session = std::move(record);
  if (const auto code = record_completed_operation(host, envelope.operation_id,
                                                   CompletedOperation{browser_link::clone_safe_result(result), {}});
      code != kOk) {
    return plain_error(envelope, sequence, code);
  }
  return answer(host, envelope, sequence, result, result_digest, std::nullopt);
}

HostReply handle_with_session(RunnerHostState& host, const BrowserCommandEnvelope& envelope, std::uint64_t sequence) {
  RunnerSession& session = *host.session;
  // The exchange reads and clears the flag in one step, so a navigation is counted once. It comes
  // before the other checks so that a click or fill based on a snapshot from before the navigation
  // is refused, and so that the status built later has the new generation.
  if (host.navigation_flag->exchange(false, std::memory_order_acq_rel)) {
    if (session.phase != SessionPhase::kReady || session.navigation_generation == kMax) {
      return plain_error(envelope, sequence, BrowserErrorCode::kInvalidTransition);
    }
    ++session.navigation_generation;
    session.active_snapshot.reset();
  }
  if (browser_link::validate_command_envelope(envelope) != kOk) {
    return plain_error(envelope, sequence, BrowserErrorCode::kRequestInvalid);
  }
  if (!same_binding(session, envelope)) return plain_error(envelope, sequence, BrowserErrorCode::kSessionMismatch);
  const auto request = operation_request_digest(envelope);
  if (const auto* code = std::get_if<BrowserErrorCode>(&request)) return plain_error(envelope, sequence, *code);
  const Bytes32& request_digest = std::get<Bytes32>(request);

  // Repeats are looked up before the sequence check because accepting an operation moved the
  // counter on. If it was accepted at 5, next_sequence is now 6, and a resend numbered 5 would
  // fail that check. The same id with a different request is a conflict.
  if (const auto receipt = session.receipts.find(envelope.operation_id); receipt != session.receipts.end()) {
    if (receipt->second.request_digest != request_digest) {
      return plain_error(envelope, sequence, BrowserErrorCode::kOperationConflict);
    }
    // A pending receipt means the operation was accepted but has no recorded result, so it is
    // neither run again nor answered as done.
    if (!receipt->second.completed()) return plain_error(envelope, sequence, BrowserErrorCode::kReplayRejected);
    const auto stored = host.completed.entries.find(envelope.operation_id);
    // Receipts and stored results are evicted separately, so a completed receipt can outlive its
    // result. The repeat is then rejected, as there is nothing left to send.
    if (stored == host.completed.entries.end()) {
      return plain_error(envelope, sequence, BrowserErrorCode::kReplayRejected);
    }
    const auto digest = browser_link::safe_result_digest(stored->second.result);
    if (const auto* code = std::get_if<BrowserErrorCode>(&digest)) return plain_error(envelope, sequence, *code);
    // The stored result is digested again and must match the digest in the receipt before it is
    // sent.
    if (std::get<Bytes32>(digest) != *receipt->second.result_digest) {
      return plain_error(envelope, sequence, BrowserErrorCode::kOperationConflict);
    }
    // A replay carries the stored result under a new response number, and a stored screenshot
    // takes a second one again.
    return answer(host, envelope, sequence, stored->second.result, std::get<Bytes32>(digest),
                  stored->second.screenshot);
  }
  if (envelope.sequence != session.next_sequence) {
    return plain_error(envelope, sequence, BrowserErrorCode::kReplayRejected);
  }
  // A refused transition is recorded as a soft failure if the session is ready, which uses up the
  // operation's sequence number and drops the active snapshot. No page work is done.
  if (check_session_transition(session, envelope.command) != kOk) {
    return answer_or_plain(answer_soft_failure(host, envelope, kInvalidTransitionName, sequence), envelope, sequence);
  }
  // The receipt must exist before the work starts, since finish_operation_receipt and
  // answer_soft_failure look it up by operation id.
  if (const auto code = create_receipt(session, envelope, request_digest); code != kOk) {
    return plain_error(envelope, sequence, code);
  }
  // Taken before the work, so actions and results build on the counters as they were when the
  // command was accepted.
  const auto status = build_session_status(session);
  auto work = do_command(host, envelope, status);
  if (const auto* code = std::get_if<BrowserErrorCode>(&work)) {
    // These two codes complete the pending receipt as a soft failure, so a repeat gets the same
    // failure back. Other codes fall through to a plain error and leave the receipt pending, and a
    // repeat then gets kReplayRejected.
    if (*code == BrowserErrorCode::kRequestInvalid) {
      return answer_or_plain(answer_soft_failure(host, envelope, kRequestInvalidName, sequence), envelope, sequence);
    }
    if (*code == BrowserErrorCode::kInvalidTransition) {
      return answer_or_plain(answer_soft_failure(host, envelope, kInvalidTransitionName, sequence), envelope,
                             sequence);
    }
    return plain_error(envelope, sequence, *code);
  }
  auto& done = std::get<WorkDone>(work);
  const auto digest = browser_link::safe_result_digest(done.result);
  if (const auto* code = std::get_if<BrowserErrorCode>(&digest)) return plain_error(envelope, sequence, *code);
  const Bytes32& result_digest = std::get<Bytes32>(digest);
  // Completes the receipt and moves the session on: the action count for a click or fill, the
  // phase for a stop. The result is stored only after this succeeds.
  if (const auto code = finish_operation_receipt(*host.session, envelope.operation_id, result_digest); code != kOk) {
    return plain_error(envelope, sequence, code);
  }
  // The result is cloned and the screenshot copied because the reply below still needs both.
  if (const auto code = record_completed_operation(
          host, envelope.operation_id, CompletedOperation{browser_link::clone_safe_result(done.result), done.screenshot});
      code != kOk) {
    return plain_error(envelope, sequence, code);
  }
  return answer(host, envelope, sequence, done.result, result_digest, done.screenshot);
}

}  // namespace

HostReply handle_host_command(RunnerHostState& host, const BrowserCommandEnvelope& envelope) {
  // The number is taken before anything is checked, so error replies use one up too.
  const std::uint64_t sequence = host.next_response_sequence;
  if (host.next_response_sequence != kMax) ++host.next_response_sequence;
  if (!host.session) return handle_without_session(host, envelope, sequence);
  return handle_with_session(host, envelope, sequence);
}

// True for a stop command even when its reply is an error, and also for a reply whose state is
// stopped.
bool reply_ends_session(const BrowserCommandEnvelope& envelope, const HostReply& reply) {
  return browser_link::command_kind(envelope.command) == BrowserCommandKind::kStop ||
         reply.response.state == BrowserResponseState::kStopped;
}

// Decides by phase alone, except for clicks and fills. Status is allowed in any phase, and stop in
// any but kStopped, so a session whose start failed can still be stopped.
BrowserErrorCode check_session_transition(const RunnerSession& session, const browser_link::BrowserCommand& command) {
  const bool ready = session.phase == SessionPhase::kReady;
  bool allowed = false;
  switch (browser_link::command_kind(command)) {
    case BrowserCommandKind::kStart:
      allowed = false;
      break;
    case BrowserCommandKind::kStatus:
      allowed = true;
      break;
    case BrowserCommandKind::kSnapshot:
    case BrowserCommandKind::kScreenshot:
      allowed = ready;
      break;
    case BrowserCommandKind::kClick:
    case BrowserCommandKind::kFill: {
      // The pair holds references into the command, so neither id is copied. They stay valid
      // because the command outlives this call.
      const auto& [snapshot_id, node_id] =
          std::holds_alternative<browser_link::ClickCommand>(command)
              ? std::pair<const std::string&, const std::string&>(std::get<browser_link::ClickCommand>(command).snapshot_id,
                                                                  std::get<browser_link::ClickCommand>(command).node_id)
              : std::pair<const std::string&, const std::string&>(std::get<browser_link::FillCommand>(command).snapshot_id,
                                                                  std::get<browser_link::FillCommand>(command).node_id);
      const auto& active = session.active_snapshot;
      // The snapshot must be the active one, taken at the current navigation and action counts,
      // and must contain the node. One taken at navigation 2 and action 4 no longer serves once
      // either count has moved.
      allowed = ready && active && active->snapshot_id == snapshot_id &&
                active->navigation_generation == session.navigation_generation &&
                active->action_sequence == session.action_sequence && active->node_ids.contains(node_id);
      break;
    }
    case BrowserCommandKind::kStop:
      allowed = session.phase != SessionPhase::kStopped;
      break;
  }
  return allowed ? kOk : BrowserErrorCode::kInvalidTransition;
}

// The digest covers the whole envelope as JSON, so a repeated operation matches its receipt only
// if it serialises to the same bytes. Changing the label or the JSON form would make requests stop
// matching digests made before.
std::variant<Bytes32, BrowserErrorCode> operation_request_digest(const BrowserCommandEnvelope& envelope) {
  static constexpr std::string_view kLabel = "zarim-code/browser-operation/v1";
  SecretBytes json;
  if (!browser_link::append_command_envelope_json(json, envelope)) return BrowserErrorCode::kSerializationFailed;
  return browser_link::labelled_length_prefixed_digest(kLabel,
                                                       std::span<const std::uint8_t>(json.data(), json.size()));
}

// Records a failure as the operation's final result. It is reached either before a receipt exists,
// when the transition is refused, or after the page work has failed with the receipt still
// pending; both cases end with a completed receipt and a stored result.
std::variant<HostReply, BrowserErrorCode> answer_soft_failure(RunnerHostState& host,
                                                              const BrowserCommandEnvelope& envelope,
                                                              std::string_view code_name,
                                                              std::uint64_t response_sequence) {
  if (!browser_link::is_soft_failure_code(code_name)) return BrowserErrorCode::kProtocolMismatch;
  const BrowserSafeResult result = browser_link::OperationFailedResult{std::string(code_name)};
  if (!host.session) return BrowserErrorCode::kProtocolMismatch;
  RunnerSession& session = *host.session;
  const auto digest = browser_link::safe_result_digest(result);
  if (const auto* code = std::get_if<BrowserErrorCode>(&digest)) return *code;
  const Bytes32& result_digest = std::get<Bytes32>(digest);
  if (browser_link::validate_command_envelope(envelope) != kOk) return BrowserErrorCode::kRequestInvalid;
  // Soft failures are recorded only in a ready session. A snapshot asked for after a stop
  // therefore ends as a plain kProtocolMismatch, with no receipt made and next_sequence unchanged.
  if (session.phase != SessionPhase::kReady || is_zero(result_digest)) return BrowserErrorCode::kProtocolMismatch;
  if (!same_binding(session, envelope)) return BrowserErrorCode::kSessionMismatch;
  const auto request = operation_request_digest(envelope);
  if (const auto* code = std::get_if<BrowserErrorCode>(&request)) return *code;
  const Bytes32& request_digest = std::get<Bytes32>(request);
  // After failed page work the receipt is already there and must be for the same request and still
  // pending. Otherwise create_receipt makes it now, which also checks the sequence number and
  // moves it on.
  if (const auto receipt = session.receipts.find(envelope.operation_id); receipt != session.receipts.end()) {
    if (receipt->second.request_digest != request_digest ||
        receipt->second.kind != browser_link::command_kind(envelope.command)) {
      return BrowserErrorCode::kOperationConflict;
    }
    if (receipt->second.completed()) return BrowserErrorCode::kReplayRejected;
  } else if (const auto code = create_receipt(session, envelope, request_digest); code != kOk) {
    return code;
  }
  if (const auto code = complete_receipt(session.receipts, envelope.operation_id,
                                         browser_link::command_kind(envelope.command), result_digest);
      code != kOk) {
    return code;
  }
  // The failure also ends the active snapshot, so the client must take a new one before its next
  // click or fill.
  session.active_snapshot.reset();
  if (const auto code = record_completed_operation(host, envelope.operation_id,
                                                   CompletedOperation{browser_link::clone_safe_result(result), {}});
      code != kOk) {
    return code;
  }
  return answer(host, envelope, response_sequence, result, result_digest, std::nullopt);
}

// Completing a receipt twice with the same digest succeeds and changes nothing; a different digest
// or command kind is a conflict. The first recorded result therefore stands.
BrowserErrorCode complete_receipt(std::map<std::string, BrowserOperationReceipt>& receipts,
                                  const std::string& operation_id, BrowserCommandKind kind,
                                  const Bytes32& result_digest) {
  const auto it = receipts.find(operation_id);
  if (it == receipts.end()) return BrowserErrorCode::kRequestInvalid;
  if (it->second.kind != kind) return BrowserErrorCode::kOperationConflict;
  if (it->second.completed()) {
    return *it->second.result_digest == result_digest ? kOk : BrowserErrorCode::kOperationConflict;
  }
  it->second.result_digest = result_digest;
  return kOk;
}

// The command kind is read from the receipt, not passed in, so the session changes by what was
// accepted. A snapshot, screenshot or status completes its receipt and leaves the counters and
// phase alone.
BrowserErrorCode finish_operation_receipt(RunnerSession& session, const std::string& operation_id,
                                          const Bytes32& result_digest) {
  if (is_zero(result_digest)) return BrowserErrorCode::kRequestInvalid;
  const auto it = session.receipts.find(operation_id);
  if (it == session.receipts.end()) return BrowserErrorCode::kRequestInvalid;
  const BrowserCommandKind kind = it->second.kind;
  if (const auto code = complete_receipt(session.receipts, operation_id, kind, result_digest); code != kOk) {
    return code;
  }
  switch (kind) {
    case BrowserCommandKind::kClick:
    case BrowserCommandKind::kFill:
      if (session.action_sequence == kMax) return BrowserErrorCode::kInvalidTransition;
      ++session.action_sequence;
      session.active_snapshot.reset();
      break;
    case BrowserCommandKind::kStop:
      session.phase = SessionPhase::kStopped;
      session.active_snapshot.reset();
      break;
    default:
      break;
  }
  return kOk;
}

// Evicts the oldest completed receipts until there is room for one more. Pending ones are passed
// over: with A pending and B and C completed, in that order, B goes first. If all are pending, the
// store is full and the new operation is refused.
BrowserErrorCode evict_completed_receipt(RunnerSession& session) {
  while (session.receipts.size() >= kMaxReceipts) {
    const auto oldest = std::find_if(session.receipt_order.begin(), session.receipt_order.end(),
                                     [&](const std::string& id) {
                                       const auto it = session.receipts.find(id);
                                       return it != session.receipts.end() && it->second.completed();
                                     });
    if (oldest == session.receipt_order.end()) return BrowserErrorCode::kReceiptStoreFull;
    // The map entry goes first because the id is read through the iterator, which the next line
    // invalidates.
    session.receipts.erase(*oldest);
    session.receipt_order.erase(oldest);
  }
  return kOk;
}

// Keeps the results that replays are answered from, dropping the oldest first once the table is
// full. A second entry for the same id is refused, which keeps the order queue and the map in
// step.
BrowserErrorCode record_completed_operation(RunnerHostState& host, const std::string& operation_id,
                                            CompletedOperation entry) {
  auto& table = host.completed;
  if (table.entries.contains(operation_id)) return BrowserErrorCode::kOperationConflict;
  while (table.entries.size() >= kMaxCompletedOperations) {
    if (table.order.empty()) return BrowserErrorCode::kReceiptStoreFull;
    // Erase before popping, since the key is read from the front of the queue.
    table.entries.erase(table.order.front());
    table.order.pop_front();
  }
  table.order.push_back(operation_id);
  table.entries.emplace(operation_id, std::move(entry));
  return kOk;
}

// The checks run before the page is asked to do anything, and the host fields are set only once
// the page has started. A start is refused while a webview or proxy is still there.
BrowserErrorCode start_webview(RunnerHostState& host, const browser_link::StartCommand& start) {
  if (start.relay) return BrowserErrorCode::kInvalidTransition;
  if (!host.page || host.page->has_webview() || host.page->has_proxy()) return BrowserErrorCode::kInvalidTransition;
  if (start.origin.port == 0 || host.origin_pgid == 0) return BrowserErrorCode::kRequestInvalid;
  // The origin's port must belong to the process group the host holds for it; otherwise the page
  // is not started.
  if (!host.origin_owned(start.origin.port, static_cast<pid_t>(host.origin_pgid))) {
    return BrowserErrorCode::kAuthenticationFailed;
  }
  const std::string port = std::to_string(start.origin.port);
  const HostOrigins origins{start.origin.canonical, start.origin.port, "http://127.0.0.1:" + port,
                            "ws://127.0.0.1:" + port};
  if (const auto code = host.page->start(host, origins, start.viewport_width, start.viewport_height); code != kOk) {
    return code;
  }
  host.origins = origins;
  host.viewport_width = start.viewport_width;
  host.viewport_height = start.viewport_height;
  // Clears a navigation flagged while the page was starting, so the first command after the start
  // does not count it as a new one.
  host.navigation_flag->store(false, std::memory_order_release);
  return kOk;
}

// The page is torn down first, while the host still holds its origins and targets. Works without a
// page too, and leaves the session's phase and receipts to the caller.
void teardown_webview(RunnerHostState& host) {
  if (host.page) host.page->teardown(host);
  host.page_ready->store(false, std::memory_order_release);
  host.action_targets.clear();
  host.host_snapshot_id.reset();
  host.origins.reset();
  host.viewport_width = 0;
  host.viewport_height = 0;
}

}  // namespace zarim::browser_runner
