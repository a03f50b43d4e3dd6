/*
 * Turns contract records into JSON by appending straight to a byte buffer, without building a tree
 * first. Each append function puts a temporary JsonWriter over the caller's buffer, while the
 * write functions go through whole_text, which supplies a fresh buffer and copies it out. Inside
 * the writer, control descends from message through an envelope to its command or result and ends
 * in the string, number and byte steps. A false from any step passes straight up, and nothing
 * already appended is taken back. The order of the calls is the order of the members, so moving
 * one changes the bytes that get hashed.
 */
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

  // Checks the whole text before the opening quote, so a refused text adds nothing of its own. The
  // key written before it stays in the buffer.
  bool string(std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    byte('"');
    // The escaper hands over the body in pieces, which are appended as they come; the quotes are
    // added here.
    append_json_string_body(text, [this](std::string_view part) { raw(part); });
    byte('"');
    return true;
  }

  void unsigned_number(std::uint64_t value) {
    // The largest u64, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out of
    // room. It writes no terminator, hence the length taken from the end pointer.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  void boolean(bool value) { raw(value ? "true" : "false"); }

  void bytes32(const Bytes32& value) {
    byte('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) byte(',');
      // The byte widens to u64 and so prints as a number, not a character: bytes 0, 10, 255 start
      // the array as [0,10,255.
      unsigned_number(value[i]);
    }
    byte(']');
  }

  // The name functions return an empty view for a value outside their table; this turns that into
  // a failure instead of writing "".
  bool enumeration(std::string_view name) {
    if (name.empty()) return false;
    return string(name);
  }

  // Member names are fixed ASCII literals: written without the escape scan.
  void key(std::string_view name, bool first = false) {
    // The comma goes before a name, not after a value, so `first` must be true for the opening
    // member of an object and for no other. Two calls, "a" with first and then "b", frame their
    // values as "a":1,"b":2.
    if (!first) byte(',');
    byte('"');
    raw(name);
    raw("\":");
  }

  bool string_member(std::string_view name, std::string_view value, bool first = false) {
    key(name, first);
    return string(value);
  }
  void number_member(std::string_view name, std::uint64_t value, bool first = false) {
    key(name, first);
    unsigned_number(value);
  }
  void bool_member(std::string_view name, bool value, bool first = false) {
    key(name, first);
    boolean(value);
  }

  // Absent and empty stay distinct: nullopt gives null, an empty string gives "".
  bool optional_string(const std::optional<std::string>& value) {
    if (!value) {
      raw("null");
      return true;
    }
    return string(*value);
  }

  bool origin(const LoopbackOrigin& o) {
    byte('{');
    if (!string_member("canonical", o.canonical, true)) return false;
    number_member("port", o.port);
    byte('}');
    return true;
  }

  // Returns nothing because a port and 32 bytes have no failing form. The credential lands in the
  // output as readable decimal numbers, so the buffer is as secret as the record.
  void relay(const std::optional<BrowserRelayAuthority>& r) {
    if (!r) {
      raw("null");
      return;
    }
    byte('{');
    number_member("port", r->port, true);
    key("credential");
    bytes32(r->credential);
    byte('}');
  }

  bool command(const BrowserCommand& c) {
    byte('{');
    key("kind", true);
    // The kind comes from the variant's index. A valueless command has index variant_npos, which
    // narrows to 255, finds no name and fails here.
    if (!enumeration(command_kind_name(command_kind(c)))) return false;
    bool ok = true;
    // Only start, click and fill carry members. The other four kinds match no branch and end as,
    // for example, {"kind":"status"}.
    if (const auto* start = std::get_if<StartCommand>(&c)) {
      key("origin");
      ok = origin(start->origin);
      if (!ok) return false;
      key("relay");
      relay(start->relay);
      if (!string_member("managed_run_id", start->managed_run_id)) return false;
      number_member("viewport_width", start->viewport_width);
      number_member("viewport_height", start->viewport_height);
    } else if (const auto* click = std::get_if<ClickCommand>(&c)) {
      if (!string_member("snapshot_id", click->snapshot_id)) return false;
      if (!string_member("node_id", click->node_id)) return false;
    } else if (const auto* fill = std::get_if<FillCommand>(&c)) {
      if (!string_member("snapshot_id", fill->snapshot_id)) return false;
      if (!string_member("node_id", fill->node_id)) return false;
      if (!string_member("value", fill->value)) return false;
    }
    byte('}');
    return ok;
  }

  bool command_envelope(const BrowserCommandEnvelope& e) {
    byte('{');
    number_member("protocol_version", e.protocol_version, true);
    if (!string_member("operation_id", e.operation_id)) return false;
    if (!string_member("session_id", e.session_id)) return false;
    number_member("workspace_generation", e.workspace_generation);
    number_member("sequence", e.sequence);
    key("command");
    if (!command(e.command)) return false;
    byte('}');
    return true;
  }

  // The member "status" and its object, inside an object already open.
  bool session_status_member(const SessionStatus& s) {
    // Members in this object are camelCase while the envelopes use snake_case. Both spellings are
    // part of the hashed bytes, so they cannot be unified on one side alone.
    key("status");
    byte('{');
    if (!string_member("sessionId", s.session_id, true)) return false;
    number_member("workspaceGeneration", s.workspace_generation);
    if (!string_member("managedRunId", s.managed_run_id)) return false;
    if (!string_member("origin", s.origin)) return false;
    key("phase");
    if (!enumeration(session_phase_name(s.phase))) return false;
    number_member("navigationGeneration", s.navigation_generation);
    number_member("actionSequence", s.action_sequence);
    bool_member("snapshotActive", s.snapshot_active);
    byte('}');
    return true;
  }

  bool snapshot(const SnapshotProjection& p) {
    byte('{');
    if (!string_member("snapshotId", p.snapshot_id, true)) return false;
    if (!string_member("title", p.title)) return false;
    if (!string_member("path", p.path)) return false;
    key("nodes");
    byte('[');
    // The separator precedes each element except the one at index 0, so an empty list comes out as
    // [] and no comma trails. The two lists below work the same way.
    for (std::size_t i = 0; i < p.nodes.size(); ++i) {
      const SnapshotNode& n = p.nodes[i];
      if (i != 0) byte(',');
      byte('{');
      key("nodeId", true);
      if (!optional_string(n.node_id)) return false;
      if (!string_member("role", n.role)) return false;
      if (!string_member("name", n.name)) return false;
      if (!string_member("text", n.text)) return false;
      number_member("depth", n.depth);
      bool_member("enabled", n.enabled);
      byte('}');
    }
    byte(']');
    key("diagnostics");
    byte('[');
    for (std::size_t i = 0; i < p.diagnostics.size(); ++i) {
      if (i != 0) byte(',');
      byte('{');
      if (!string_member("level", p.diagnostics[i].level, true)) return false;
      if (!string_member("message", p.diagnostics[i].message)) return false;
      byte('}');
    }
    byte(']');
    key("failedRequests");
    byte('[');
    for (std::size_t i = 0; i < p.failed_requests.size(); ++i) {
      const SnapshotFailedRequest& r = p.failed_requests[i];
      if (i != 0) byte(',');
      byte('{');
      if (!string_member("method", r.method, true)) return false;
      if (!string_member("path", r.path)) return false;
      number_member("status", r.status);
      byte('}');
    }
    byte(']');
    number_member("omittedPasswordOrFileNodes", p.omitted_password_or_file_nodes);
    number_member("omittedHiddenOrDeepNodes", p.omitted_hidden_or_deep_nodes);
    bool_member("truncated", p.truncated);
    key("totalUtf8Bytes");
    unsigned_number(p.total_utf8_bytes);
    byte('}');
    return true;
  }

  // The six metadata members, inside an object already open; `first` when
  // nothing precedes them.
  bool metadata_members(const ScreenshotBinaryMetadata& m, bool first) {
    // `first` is false when safe_result calls this, because "kind" is already written, and true
    // for the standalone object of screenshot_metadata, which has no "kind".
    key("binary_transfer_id", first);
    if (!string(m.binary_transfer_id)) return false;
    key("format");
    if (!enumeration(screenshot_format_name(m.format))) return false;
    number_member("width", m.width);
    number_member("height", m.height);
    number_member("byte_length", m.byte_length);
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
    // Indexed by the variant's position, so the names must keep the order of the alternatives in
    // BrowserSafeResult. Index 3, InteractionResult, gives "interaction".
    static constexpr std::string_view kKinds[] = {
        "started", "status", "snapshot", "interaction", "screenshot_metadata", "stopped",
        "operation_failed"};
    byte('{');
    if (!string_member("kind", kKinds[r.index()], true)) return false;
    switch (safe_result_kind(r)) {
      case SafeResultKind::kStarted:
        // The three status results differ only in "kind"; each nests the same object, as in
        // {"kind":"started","status":{"sessionId":...}}.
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
        // Here "command" is just the kind's name as a string, whereas in a command envelope the
        // same key holds an object.
        key("command");
        if (!enumeration(command_kind_name(i.command))) return false;
        number_member("navigation_generation", i.navigation_generation);
        number_member("action_sequence", i.action_sequence);
        break;
      }
      case SafeResultKind::kScreenshotMetadata:
        // Metadata members sit directly beside "kind", unlike a snapshot, which is nested under
        // its own key.
        if (!metadata_members(std::get<ScreenshotMetadataResult>(r).metadata, false)) return false;
        break;
      case SafeResultKind::kOperationFailed:
        if (!string_member("code", std::get<OperationFailedResult>(r).code)) return false;
        break;
    }
    byte('}');
    return true;
  }

  bool response_envelope(const BrowserResponseEnvelope& e) {
    byte('{');
    if (!string_member("operation_id", e.operation_id, true)) return false;
    if (!string_member("session_id", e.session_id)) return false;
    number_member("workspace_generation", e.workspace_generation);
    number_member("sequence", e.sequence);
    key("state");
    if (!enumeration(response_state_name(e.state))) return false;
    key("result_sha256");
    // The digest is copied from the record, not computed here, so it must be filled in before the
    // envelope is written.
    bytes32(e.result_sha256);
    key("result");
    // "result" and "error_code" are both written whatever the state is, with null for the absent
    // one; their agreement with the state is not checked here.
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
    // Follows the order of the alternatives in Message: index 1, BrowserCommandEnvelope, gives
    // "command".
    static constexpr std::string_view kTypes[] = {"runner_hello", "command", "response", "fatal"};
    byte('{');
    if (!string_member("type", kTypes[m.index()], true)) return false;
    key("payload");
    // Each case writes one complete payload object; the brace after the switch closes the outer
    // message.
    switch (message_type(m)) {
      case MessageType::kRunnerHello: {
        const auto& h = std::get<RunnerHello>(m);
        byte('{');
        number_member("process_id", h.process_id, true);
        number_member("parent_process_id", h.parent_process_id);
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
        if (!string_member("code", std::get<FatalError>(m).code, true)) return false;
        byte('}');
        break;
    }
    byte('}');
    return true;
  }

 private:
  // Borrowed, not owned: the buffer must outlive the writer.
  SecretBytes& out_;
};

// Passes a fresh buffer to the given append function and drops it on failure, so no partial text
// reaches the caller.
template <class Record, class Append>
std::optional<std::string> whole_text(const Record& record, Append append) {
  SecretBytes out;
  if (!append(out, record)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

// The valueless test must come first: message indexes kTypes with the variant's index, which is
// variant_npos when no alternative is held. A refusal here leaves `out` untouched.
bool append_message_json(SecretBytes& out, const Message& message) {
  return !message.valueless_by_exception() && JsonWriter(out).message(message);
}

// Refuses a valueless command before the opening brace, so that case appends nothing.
bool append_command_envelope_json(SecretBytes& out, const BrowserCommandEnvelope& envelope) {
  return !envelope.command.valueless_by_exception() && JsonWriter(out).command_envelope(envelope);
}

// safe_result indexes kKinds by the variant's index, so a valueless result has to be turned away
// beforehand.
bool append_safe_result_json(SecretBytes& out, const BrowserSafeResult& result) {
  return !result.valueless_by_exception() && JsonWriter(out).safe_result(result);
}

// This record holds no variant, so there is no valueless state to test.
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
