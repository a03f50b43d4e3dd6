#include "native/browser_link/contract_json_writer.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unicode.h"

namespace zarim::browser_link {

namespace {

// One pass into one buffer. Every append step returns whether the value had a
// form; the first failure ends the record.
class JsonWriter {
 public:
  explicit JsonWriter(SecretBytes& out) : out_(out) {}

  void raw(std::string_view text) { out_.append(text.data(), text.size()); }
  void byte(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }

  bool string(std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    byte('"');
    append_json_string_body(text, [this](std::string_view part) { raw(part); });
    byte('"');
    return true;
  }

  void unsigned_number(std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  void boolean(bool value) { raw(value ? "true" : "false"); }

  void bytes32(const Bytes32& value) {
    byte('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) byte(',');
      unsigned_number(value[i]);
    }
    byte(']');
  }

  bool enumeration(std::string_view name) {
    if (name.empty()) return false;
    return string(name);
  }

  // Member names are fixed ASCII literals: written without the escape scan.
  void key(std::string_view name, bool first = false) {
    if (!first) byte(',');
    byte('"');
    raw(name);
    raw("\":");
  }

  bool optional_string(const std::optional<std::string>& value) {
    if (!value) {
      raw("null");
      return true;
    }
    return string(*value);
  }

  bool origin(const LoopbackOrigin& o) {
    byte('{');
    key("canonical", true);
    if (!string(o.canonical)) return false;
    key("port");
    unsigned_number(o.port);
    byte('}');
    return true;
  }

  void relay(const std::optional<BrowserRelayAuthority>& r) {
    if (!r) {
      raw("null");
      return;
    }
    byte('{');
    key("port", true);
    unsigned_number(r->port);
    key("credential");
    bytes32(r->credential);
    byte('}');
  }

  bool command(const BrowserCommand& c) {
    byte('{');
    key("kind", true);
    if (!enumeration(command_kind_name(command_kind(c)))) return false;
    bool ok = true;
    if (const auto* start = std::get_if<StartCommand>(&c)) {
      key("origin");
      ok = origin(start->origin);
      if (!ok) return false;
      key("relay");
      relay(start->relay);
      key("managed_run_id");
      if (!string(start->managed_run_id)) return false;
      key("viewport_width");
      unsigned_number(start->viewport_width);
      key("viewport_height");
      unsigned_number(start->viewport_height);
    } else if (const auto* click = std::get_if<ClickCommand>(&c)) {
      key("snapshot_id");
      if (!string(click->snapshot_id)) return false;
      key("node_id");
      if (!string(click->node_id)) return false;
    } else if (const auto* fill = std::get_if<FillCommand>(&c)) {
      key("snapshot_id");
      if (!string(fill->snapshot_id)) return false;
      key("node_id");
      if (!string(fill->node_id)) return false;
      key("value");
      if (!string(fill->value)) return false;
    }
    byte('}');
    return ok;
  }

  bool command_envelope(const BrowserCommandEnvelope& e) {
    byte('{');
    key("protocol_version", true);
    unsigned_number(e.protocol_version);
    key("operation_id");
    if (!string(e.operation_id)) return false;
    key("session_id");
    if (!string(e.session_id)) return false;
    key("workspace_generation");
    unsigned_number(e.workspace_generation);
    key("sequence");
    unsigned_number(e.sequence);
    key("command");
    if (!command(e.command)) return false;
    byte('}');
    return true;
  }

  // The member "status" and its object, inside an object already open.
  bool session_status_member(const SessionStatus& s) {
    key("status");
    byte('{');
    key("sessionId", true);
    if (!string(s.session_id)) return false;
    key("workspaceGeneration");
    unsigned_number(s.workspace_generation);
    key("managedRunId");
    if (!string(s.managed_run_id)) return false;
    key("origin");
    if (!string(s.origin)) return false;
    key("phase");
    if (!enumeration(session_phase_name(s.phase))) return false;
    key("navigationGeneration");
    unsigned_number(s.navigation_generation);
    key("actionSequence");
    unsigned_number(s.action_sequence);
    key("snapshotActive");
    boolean(s.snapshot_active);
    byte('}');
    return true;
  }

  bool snapshot(const SnapshotProjection& p) {
    byte('{');
    key("snapshotId", true);
    if (!string(p.snapshot_id)) return false;
    key("title");
    if (!string(p.title)) return false;
    key("path");
    if (!string(p.path)) return false;
    key("nodes");
    byte('[');
    for (std::size_t i = 0; i < p.nodes.size(); ++i) {
      const SnapshotNode& n = p.nodes[i];
      if (i != 0) byte(',');
      byte('{');
      key("nodeId", true);
      if (!optional_string(n.node_id)) return false;
      key("role");
      if (!string(n.role)) return false;
      key("name");
      if (!string(n.name)) return false;
      key("text");
      if (!string(n.text)) return false;
      key("depth");
      unsigned_number(n.depth);
      key("enabled");
      boolean(n.enabled);
      byte('}');
    }
    byte(']');
    key("diagnostics");
    byte('[');
    for (std::size_t i = 0; i < p.diagnostics.size(); ++i) {
      if (i != 0) byte(',');
      byte('{');
      key("level", true);
      if (!string(p.diagnostics[i].level)) return false;
      key("message");
      if (!string(p.diagnostics[i].message)) return false;
      byte('}');
    }
    byte(']');
    key("failedRequests");
    byte('[');
    for (std::size_t i = 0; i < p.failed_requests.size(); ++i) {
      const SnapshotFailedRequest& r = p.failed_requests[i];
      if (i != 0) byte(',');
      byte('{');
      key("method", true);
      if (!string(r.method)) return false;
      key("path");
      if (!string(r.path)) return false;
      key("status");
      unsigned_number(r.status);
      byte('}');
    }
    byte(']');
    key("omittedPasswordOrFileNodes");
    unsigned_number(p.omitted_password_or_file_nodes);
    key("omittedHiddenOrDeepNodes");
    unsigned_number(p.omitted_hidden_or_deep_nodes);
    key("truncated");
    boolean(p.truncated);
    key("totalUtf8Bytes");
    unsigned_number(p.total_utf8_bytes);
    byte('}');
    return true;
  }

  // The six metadata members, inside an object already open; `first` when
  // nothing precedes them.
  bool metadata_members(const ScreenshotBinaryMetadata& m, bool first) {
    key("binary_transfer_id", first);
    if (!string(m.binary_transfer_id)) return false;
    key("format");
    if (!enumeration(screenshot_format_name(m.format))) return false;
    key("width");
    unsigned_number(m.width);
    key("height");
    unsigned_number(m.height);
    key("byte_length");
    unsigned_number(m.byte_length);
    key("content_sha256");
    bytes32(m.content_sha256);
    return true;
  }

  bool screenshot_metadata(const ScreenshotBinaryMetadata& m) {
    byte('{');
    if (!metadata_members(m, true)) return false;
    byte('}');
    return true;
  }

  bool safe_result(const BrowserSafeResult& r) {
    static constexpr std::string_view kKinds[] = {
        "started", "status", "snapshot", "interaction", "screenshot_metadata", "stopped",
        "operation_failed"};
    byte('{');
    key("kind", true);
    if (!string(kKinds[r.index()])) return false;
    switch (safe_result_kind(r)) {
      case SafeResultKind::kStarted:
        if (!session_status_member(std::get<StartedResult>(r).status)) return false;
        break;
      case SafeResultKind::kStatus:
        if (!session_status_member(std::get<StatusResult>(r).status)) return false;
        break;
      case SafeResultKind::kStopped:
        if (!session_status_member(std::get<StoppedResult>(r).status)) return false;
        break;
      case SafeResultKind::kSnapshot:
        key("snapshot");
        if (!snapshot(std::get<SnapshotResult>(r).snapshot)) return false;
        break;
      case SafeResultKind::kInteraction: {
        const auto& i = std::get<InteractionResult>(r);
        key("command");
        if (!enumeration(command_kind_name(i.command))) return false;
        key("navigation_generation");
        unsigned_number(i.navigation_generation);
        key("action_sequence");
        unsigned_number(i.action_sequence);
        break;
      }
      case SafeResultKind::kScreenshotMetadata:
        if (!metadata_members(std::get<ScreenshotMetadataResult>(r).metadata, false)) return false;
        break;
      case SafeResultKind::kOperationFailed:
        key("code");
        if (!string(std::get<OperationFailedResult>(r).code)) return false;
        break;
    }
    byte('}');
    return true;
  }

  bool response_envelope(const BrowserResponseEnvelope& e) {
    byte('{');
    key("operation_id", true);
    if (!string(e.operation_id)) return false;
    key("session_id");
    if (!string(e.session_id)) return false;
    key("workspace_generation");
    unsigned_number(e.workspace_generation);
    key("sequence");
    unsigned_number(e.sequence);
    key("state");
    if (!enumeration(response_state_name(e.state))) return false;
    key("result_sha256");
    bytes32(e.result_sha256);
    key("result");
    if (e.result) {
      if (!safe_result(*e.result)) return false;
    } else {
      raw("null");
    }
    key("error_code");
    if (!optional_string(e.error_code)) return false;
    byte('}');
    return true;
  }

  bool message(const Message& m) {
    static constexpr std::string_view kTypes[] = {"runner_hello", "command", "response", "fatal"};
    byte('{');
    key("type", true);
    if (!string(kTypes[m.index()])) return false;
    key("payload");
    switch (message_type(m)) {
      case MessageType::kRunnerHello: {
        const auto& h = std::get<RunnerHello>(m);
        byte('{');
        key("process_id", true);
        unsigned_number(h.process_id);
        key("parent_process_id");
        unsigned_number(h.parent_process_id);
        key("image_sha256");
        bytes32(h.image_sha256);
        byte('}');
        break;
      }
      case MessageType::kCommand:
        if (!command_envelope(std::get<BrowserCommandEnvelope>(m))) return false;
        break;
      case MessageType::kResponse:
        if (!response_envelope(std::get<BrowserResponseEnvelope>(m))) return false;
        break;
      case MessageType::kFatal:
        byte('{');
        key("code", true);
        if (!string(std::get<FatalError>(m).code)) return false;
        byte('}');
        break;
    }
    byte('}');
    return true;
  }

 private:
  SecretBytes& out_;
};

template <class Record, class Append>
std::optional<std::string> whole_text(const Record& record, Append append) {
  SecretBytes out;
  if (!append(out, record)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

bool append_message_json(SecretBytes& out, const Message& message) {
  return !message.valueless_by_exception() && JsonWriter(out).message(message);
}

bool append_command_envelope_json(SecretBytes& out, const BrowserCommandEnvelope& envelope) {
  return !envelope.command.valueless_by_exception() && JsonWriter(out).command_envelope(envelope);
}

bool append_safe_result_json(SecretBytes& out, const BrowserSafeResult& result) {
  return !result.valueless_by_exception() && JsonWriter(out).safe_result(result);
}

bool append_screenshot_metadata_json(SecretBytes& out, const ScreenshotBinaryMetadata& metadata) {
  return JsonWriter(out).screenshot_metadata(metadata);
}

std::optional<std::string> write_message_json(const Message& message) {
  return whole_text(message, append_message_json);
}
std::optional<std::string> write_command_envelope_json(const BrowserCommandEnvelope& envelope) {
  return whole_text(envelope, append_command_envelope_json);
}
std::optional<std::string> write_safe_result_json(const BrowserSafeResult& result) {
  return whole_text(result, append_safe_result_json);
}
std::optional<std::string> write_screenshot_metadata_json(const ScreenshotBinaryMetadata& metadata) {
  return whole_text(metadata, append_screenshot_metadata_json);
}

}  // namespace zarim::browser_link
