/*
 * Decides whether a message of the runner link may be acted on or written, and which error code
 * refuses it. validate_runner_message picks the rules by message type. A command has its content
 * checked and is then tied to the frame and session; a response is tied first, then passes through
 * its envelope, its result by kind and a digest recomputed from that result. No state is kept
 * between calls, and checking stops at the first failure, so moving a check can change the code a
 * bad record gets.
 */
#include "native/browser_link/contract_validation.h"

#include <limits>
#include <string>
#include <unordered_set>

#include "desktop/src/lib/crypto.h"
#include "native/browser_link/contract_json_writer.h"
#include "native/browser_link/text_checks.h"

namespace zarim::browser_link {

namespace {


// Zero bytes stand for an unset value: hello digests, relay credentials and screenshot digests
// must not be all zero, while an accepted or failed response must have an all-zero result_sha256.
bool all_zero(const Bytes32& bytes) {
  for (const auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Text that redaction would alter is refused, not rewritten, so a sender has to redact before it
// counts bytes and computes the digest.
bool unchanged_by_redaction(std::string_view text) { return redact_secret_text(text) == text; }

// Compares before adding, so the sum cannot wrap round to a small value that would pass the size
// limit. With total at max - 3 and n = 5, total exceeds max - 5 and the answer is max.
std::uint64_t saturating_add(std::uint64_t total, std::uint64_t n) {
  return total > std::numeric_limits<std::uint64_t>::max() - n
             ? std::numeric_limits<std::uint64_t>::max()
             : total + n;
}

// A status result's session status against its envelope.
BrowserErrorCode validate_status_result(const SessionStatus& status, bool is_stopped_result,
                                        const BrowserResponseEnvelope& envelope) {
  // An origin that does not parse is kInvalid; one that parses but is not spelled in its canonical
  // form is kSessionMismatch below.
  const auto origin = parse_loopback_origin(status.origin);
  if (!origin) return kInvalid;
  // All of these answer kSessionMismatch, even a malformed run id, navigation generation 0 or a
  // snapshot marked active outside kReady.
  if (status.session_id != envelope.session_id ||
      status.workspace_generation != envelope.workspace_generation ||
      !is_contract_id(status.managed_run_id, 8, 128) || status.origin != origin->canonical ||
      status.navigation_generation == 0 ||
      (status.snapshot_active && status.phase != SessionPhase::kReady)) {
    return BrowserErrorCode::kSessionMismatch;
  }
  // A stopped result needs phase kStopped, and a started or status result must not have it.
  if (is_stopped_result != (status.phase == SessionPhase::kStopped)) {
    return BrowserErrorCode::kInvalidTransition;
  }
  return kOk;
}

// Each std::get relies on safe_result_kind naming the alternative the variant holds; a wrong kind
// would throw. Only the three status kinds can answer anything besides kOk and kInvalid.
BrowserErrorCode validate_result_by_kind(const BrowserSafeResult& result,
                                         const BrowserResponseEnvelope& envelope) {
  switch (safe_result_kind(result)) {
    case SafeResultKind::kStarted:
      return validate_status_result(std::get<StartedResult>(result).status, false, envelope);
    case SafeResultKind::kStatus:
      return validate_status_result(std::get<StatusResult>(result).status, false, envelope);
    case SafeResultKind::kStopped:
      return validate_status_result(std::get<StoppedResult>(result).status, true, envelope);
    case SafeResultKind::kSnapshot:
      return validate_snapshot_projection(std::get<SnapshotResult>(result).snapshot) == kOk
                 ? kOk
                 : kInvalid;
    case SafeResultKind::kInteraction: {
      const auto& i = std::get<InteractionResult>(result);
      const bool ok = (i.command == BrowserCommandKind::kClick ||
                       i.command == BrowserCommandKind::kFill) &&
                      i.navigation_generation != 0 && i.action_sequence != 0;
      return ok ? kOk : kInvalid;
    }
    case SafeResultKind::kScreenshotMetadata: {
      const auto& m = std::get<ScreenshotMetadataResult>(result).metadata;
      // The limit of 0x180000 (1,572,864) bytes leaves 524,288 bytes of the largest frame payload,
      // ample for the 4-byte length and the metadata JSON sent ahead of the image.
      const bool ok = is_contract_id(m.binary_transfer_id) && m.width >= 1 && m.width <= 1600 &&
                      m.height >= 1 && m.height <= 1200 && m.byte_length >= 1 &&
                      m.byte_length <= 0x180000 && !all_zero(m.content_sha256);
      return ok ? kOk : kInvalid;
    }
    case SafeResultKind::kOperationFailed:
      // Built by the application from failed responses; never on the wire.
      return kInvalid;
  }
  // A kind without a case above ends here and is refused.
  return kInvalid;
}

}  // namespace

// Only commands and responses are compared with the three binding arguments; hello and fatal
// messages ignore them.
BrowserErrorCode validate_runner_message(const Message& message, std::uint64_t frame_sequence,
                                         std::string_view session_id,
                                         std::uint64_t workspace_generation) {
  switch (message_type(message)) {
    case MessageType::kRunnerHello: {
      const auto& hello = std::get<RunnerHello>(message);
      return hello.process_id != 0 && hello.parent_process_id != 0 && !all_zero(hello.image_sha256)
                 ? kOk
                 : kInvalid;
    }
    case MessageType::kCommand: {
      const auto& envelope = std::get<BrowserCommandEnvelope>(message);
      // Content comes before binding, so a command with protocol 3 and a wrong sequence is
      // kInvalid, not kSessionMismatch.
      if (validate_command_envelope(envelope) != kOk) return kInvalid;
      if (envelope.sequence != frame_sequence || envelope.session_id != session_id ||
          envelope.workspace_generation != workspace_generation) {
        return BrowserErrorCode::kSessionMismatch;
      }
      return kOk;
    }
    case MessageType::kResponse: {
      const auto& envelope = std::get<BrowserResponseEnvelope>(message);
      // Here binding comes first, the reverse of a command. Later checks compare a status with
      // this envelope, so by then the envelope's own session and generation are already known to
      // match.
      if (envelope.sequence != frame_sequence || envelope.session_id != session_id ||
          envelope.workspace_generation != workspace_generation) {
        return BrowserErrorCode::kSessionMismatch;
      }
      return validate_response_envelope(envelope);
    }
    case MessageType::kFatal:
      return is_error_code_text(std::get<FatalError>(message).code) ? kOk : kInvalid;
  }
  return kInvalid;
}

// Checks the envelope by itself; whether it belongs to the current frame and session is left to
// validate_runner_message. Any failure inside the command is reported as kInvalid.
BrowserErrorCode validate_command_envelope(const BrowserCommandEnvelope& envelope) {
  const bool ok = envelope.protocol_version == 2 && is_contract_id(envelope.operation_id) &&
                  is_contract_id(envelope.session_id) && envelope.workspace_generation != 0 &&
                  envelope.sequence != 0 && validate_browser_command(envelope.command) == kOk;
  return ok ? kOk : kInvalid;
}

BrowserErrorCode validate_browser_command(const BrowserCommand& command) {
  if (const auto* start = std::get_if<StartCommand>(&command)) {
    // A relay is optional, but one that is present needs both a port and a credential. The origin
    // of a start command is not examined here.
    const bool relay_ok =
        !start->relay || (start->relay->port != 0 && !all_zero(start->relay->credential));
    const bool ok = relay_ok && is_contract_id(start->managed_run_id, 8, 128) &&
                    start->viewport_width >= 640 && start->viewport_width <= 1920 &&
                    start->viewport_height >= 480 && start->viewport_height <= 1440;
    return ok ? kOk : kInvalid;
  }
  if (const auto* click = std::get_if<ClickCommand>(&command)) {
    return is_contract_id(click->snapshot_id) && is_contract_id(click->node_id) ? kOk : kInvalid;
  }
  if (const auto* fill = std::get_if<FillCommand>(&command)) {
    // The size is counted in bytes, not characters. An empty value is allowed, since a fill may
    // clear a field.
    const bool ok = is_contract_id(fill->snapshot_id) && is_contract_id(fill->node_id) &&
                    fill->value.size() <= 16384 &&
                    fill->value.find('\0') == std::string::npos;
    return ok ? kOk : kInvalid;
  }
  // The remaining commands have no fields checked here. A variant left without a value by an
  // exception matches no get_if above, so it is caught here.
  return command.valueless_by_exception() ? kInvalid : kOk;
}

BrowserErrorCode validate_response_envelope(const BrowserResponseEnvelope& envelope) {
  if (!is_contract_id(envelope.operation_id) || !is_contract_id(envelope.session_id) ||
      envelope.workspace_generation == 0 || envelope.sequence == 0 ||
      (envelope.error_code && !is_error_code_text(*envelope.error_code))) {
    return kInvalid;
  }
  switch (envelope.state) {
    case BrowserResponseState::kAccepted:
      // An accepted response announces no outcome yet, so a result, an error code or a digest
      // contradicts its state.
      return !envelope.result && !envelope.error_code && all_zero(envelope.result_sha256) ? kOk
                                                                                          : kInvalid;
    case BrowserResponseState::kFailed:
      return !envelope.result && envelope.error_code && all_zero(envelope.result_sha256) ? kOk
                                                                                         : kInvalid;
    case BrowserResponseState::kCompleted:
    case BrowserResponseState::kStopped:
      break;
    default:
      return kInvalid;
  }
  if (!envelope.result) return kInvalid;
  const BrowserSafeResult& result = *envelope.result;
  // The code is passed on unchanged, which is how kSessionMismatch and kInvalidTransition leave
  // this function. It also wins over the error_code check that follows.
  if (const auto code = validate_result_by_kind(result, envelope); code != kOk) return code;
  if (envelope.error_code) return kInvalid;
  // The digest is taken over JSON written again from the parsed result, so both programs' writers
  // must produce identical bytes.
  const auto digest = safe_result_digest(result);
  if (const auto* failure = std::get_if<BrowserErrorCode>(&digest)) return *failure;
  if (std::get<Bytes32>(digest) != envelope.result_sha256) return kInvalid;
  const bool stopped_result = safe_result_kind(result) == SafeResultKind::kStopped;
  // State kStopped and a stopped result require each other: a completed response with a stopped
  // result fails, and so does a stopped response with a status result.
  if ((envelope.state == BrowserResponseState::kStopped) != stopped_result) return kInvalid;
  return kOk;
}

BrowserErrorCode validate_snapshot_projection(const SnapshotProjection& p) {
  if (!is_contract_id(p.snapshot_id)) return kInvalid;
  if (p.title.size() > 512 || !unchanged_by_redaction(p.title)) return kInvalid;
  if (!is_valid_url_path(p.path)) return kInvalid;
  // Bounding the counts first limits the work of the loops and the size of the reserve below.
  if (p.nodes.size() > 2000 || p.diagnostics.size() > 100 || p.failed_requests.size() > 100 ||
      p.total_utf8_bytes > 0x80000) {
    return kInvalid;
  }
  std::uint64_t total = saturating_add(p.title.size(), p.path.size());
  // The views point into p's nodes, which stay unchanged while the set lives.
  std::unordered_set<std::string_view> node_ids;
  node_ids.reserve(p.nodes.size());
  for (const SnapshotNode& n : p.nodes) {
    if (n.depth > 32 || n.role.size() > 128 || n.name.size() > 2048 || n.text.size() > 2048 ||
        !unchanged_by_redaction(n.role) || !unchanged_by_redaction(n.name) ||
        !unchanged_by_redaction(n.text)) {
      return kInvalid;
    }
    // insert reports false for an id already seen. Nodes without an id skip this, so several may
    // lack one.
    if (n.node_id && (!is_contract_id(*n.node_id) || !node_ids.insert(*n.node_id).second)) {
      return kInvalid;
    }
    total = saturating_add(total, n.role.size());
    total = saturating_add(total, n.name.size());
    total = saturating_add(total, n.text.size());
    if (n.node_id) total = saturating_add(total, n.node_id->size());
  }
  for (const SnapshotDiagnostic& d : p.diagnostics) {
    // Only the normalized spelling passes: "warn" and "Info" are refused rather than corrected.
    if (d.level != normalize_console_level(d.level) || d.message.size() > 2048 ||
        !unchanged_by_redaction(d.message)) {
      return kInvalid;
    }
    total = saturating_add(total, d.level.size());
    total = saturating_add(total, d.message.size());
  }
  for (const SnapshotFailedRequest& r : p.failed_requests) {
    if (r.method != normalize_http_method(r.method) || !is_valid_url_path(r.path)) return kInvalid;
    total = saturating_add(total, r.method.size());
    total = saturating_add(total, r.path.size());
  }
  // The sender's total must equal the recount exactly. snapshot_id, depths and counts are not part
  // of it.
  if (total > 0x80000 || total != p.total_utf8_bytes) return kInvalid;
  return kOk;
}

std::variant<Bytes32, BrowserErrorCode> safe_result_digest(const BrowserSafeResult& result) {
  static constexpr std::string_view kLabel = "zarim-code/browser-safe-result/v1";
  SecretBytes json;
  if (!append_safe_result_json(json, result)) return BrowserErrorCode::kSerializationFailed;
  return labelled_length_prefixed_digest(kLabel, std::span<const std::uint8_t>(json.data(), json.size()));
}

Bytes32 labelled_length_prefixed_digest(std::string_view label, std::span<const std::uint8_t> bytes) {
  std::uint8_t length[8];
  std::uint64_t n = bytes.size();
  // Low byte first whatever the host's byte order: a length of 300 (0x012C) starts 2C 01, then six
  // zero bytes.
  for (auto& b : length) {
    b = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
  Sha256Stream digest;
  digest.update(label);
  // The explicit length 1 matters: built from the literal alone, the view would be empty and the
  // separator would vanish from the digest.
  digest.update(std::string_view("\0", 1));
  digest.update(std::span<const std::uint8_t>(length, sizeof length));
  digest.update(bytes);
  return digest.finish();
}

}  // namespace zarim::browser_link
