/*
 * Turns JSON text into the contract's typed records and refuses the whole text at the first
 * mismatch. Both entry points at the end parse with repeated names kept, then pass the root down
 * through functions that each own one object shape. Such a function sorts the object's members
 * into a Members table by the order of its name list and converts them by index, so the list and
 * the index numbers must change together. The table points into the parsed tree, which the entry
 * point keeps alive until the record holds its own copies. A failure travels up as false or
 * nullopt without a reason.
 */
#include "native/browser_link/contract_json_reader.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "desktop/src/lib/json.h"

namespace zarim::browser_link {

namespace {

// The members of one object picked out by their declared names. Unknown names
// refuse the object unless the record skips them; a repeated declared name
// always refuses it.
template <std::size_t N>
class Members {
 public:
  // Files each member under the index of its declared name, whatever its order in the text. Slots
  // are not cleared first, so one table serves one object: a second call would take names found
  // earlier for repeats.
  bool collect(const Json& object, const std::array<std::string_view, N>& names, bool skip_unknown) {
    if (!object.is_object()) return false;
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string& name = it.key();
      // N is one past the last slot and stands for "not declared" until the search finds a match.
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
          index = i;
          break;
        }
      }
      if (index == N) {
        if (skip_unknown) continue;
        return false;
      }
      // A repeat shows up as a slot already filled. This works because the entry points parse with
      // duplicates kept; a parser that folded them would leave one member and nothing to notice.
      if (found_[index] != nullptr) return false;
      found_[index] = &it.value();
    }
    return true;
  }

  // Null means the member was missing. The readers below that take a pointer check for null
  // themselves, so a slot can be passed on without a test.
  const Json* operator[](std::size_t i) const { return found_[i]; }

  // The first `count` declared members are all present.
  bool all_present(std::size_t count = N) const {
    // Counting from the front means optional members must stand last in a name list. A list of six
    // with count 4 leaves slots 4 and 5 free to be empty.
    for (std::size_t i = 0; i < count; ++i) {
      if (found_[i] == nullptr) return false;
    }
    return true;
  }

 private:
  // The braces set every slot to null, which collect and all_present rely on. The pointers are
  // borrowed from the object given to collect and must not outlive it.
  std::array<const Json*, N> found_{};
};

// A missing member is refused like a wrong type. An empty string is a valid text here.
bool read_text(const Json* value, std::string& out) {
  if (value == nullptr || !value->is_string()) return false;
  // The reference avoids a temporary string; the assignment then copies, so the record does not
  // depend on the parsed tree.
  out = value->get_ref<const std::string&>();
  return true;
}

// Missing and JSON null both give an empty optional. A value of another type is refused, not
// treated as absent.
bool read_optional_text(const Json* value, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) {
    out.reset();
    return true;
  }
  std::string text;
  if (!read_text(value, text)) return false;
  out = std::move(text);
  return true;
}

// The type test comes before the conversion, so -1 and 7.0 are refused rather than converted. The
// value is then held at 64 bits and compared with the limit of T: a port of 65536 is above 65535
// and is refused, where a bare cast would wrap it to 0.
template <class T>
bool read_unsigned(const Json* value, T& out) {
  if (value == nullptr || !value->is_number_unsigned()) return false;
  const auto number = value->get<std::uint64_t>();
  if (number > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(number);
  return true;
}

bool read_bool(const Json* value, bool& out) {
  if (value == nullptr || !value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

bool read_bytes32(const Json* value, Bytes32& out) {
  // The exact size is checked before the loop, so the index stays inside both arrays.
  if (value == nullptr || !value->is_array() || value->size() != out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The element type sets the limit, so 255 passes and 256 is refused. A refusal midway leaves
    // the earlier bytes written in out, and callers drop the record.
    if (!read_unsigned(&(*value)[i], out[i])) return false;
  }
  return true;
}

// The position in the table becomes the enumeration value, so the table must list names in the
// order of the enumerators, starting at 0. Inserting a name in the middle without the same change
// in the enumeration would silently shift every later value. The comparison is exact, including
// case.
template <class E, std::size_t N>
bool read_name(const Json* value, const std::string_view (&names)[N], E& out) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

// Indexed by MessageType: "command" is at position 1, so it reads as the enumerator with value 1.
constexpr std::string_view kMessageTypes[] = {"runner_hello", "command", "response", "fatal"};
// Indexed by SafeResultKind, under the same order rule.
constexpr std::string_view kResultKinds[] = {"started",     "status",
                                              "snapshot",    "interaction",
                                              "screenshot_metadata", "stopped",
                                              "operation_failed"};

// "kind" of a tagged union: present exactly once, one of the variant names.
template <std::size_t N>
std::optional<std::size_t> read_kind(const Json& object, const std::string_view (&names)[N]) {
  // The kind must be known before a variant's name list can be chosen, so this pass looks at that
  // one member and leaves the others to the variant's own collect.
  if (!object.is_object()) return std::nullopt;
  const Json* kind = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() != "kind") continue;
    // The repeat is refused here because the commands without members never reach a collect that
    // would catch it.
    if (kind != nullptr) return std::nullopt;
    kind = &it.value();
  }
  // With size_t as the target type, read_name hands back the plain table index. A missing kind is
  // still null here and is refused by the same call.
  std::size_t index = 0;
  if (!read_name(kind, names, index)) return std::nullopt;
  return index;
}

// Undeclared members are skipped, but a repeated "canonical" or "port" is still refused by
// collect.
bool read_origin(const Json* value, LoopbackOrigin& out) {
  Members<2> m;
  if (value == nullptr || !m.collect(*value, {"canonical", "port"}, true) || !m.all_present()) {
    return false;
  }
  return read_text(m[0], out.canonical) && read_unsigned(m[1], out.port);
}

// Missing and null both mean no relay. A relay that is present must be complete.
bool read_relay(const Json* value, std::optional<BrowserRelayAuthority>& out) {
  if (value == nullptr || value->is_null()) {
    out.reset();
    return true;
  }
  Members<2> m;
  if (!m.collect(*value, {"port", "credential"}, false) || !m.all_present()) return false;
  // Filled locally and assigned at the end, so out never receives a port without its credential.
  BrowserRelayAuthority relay;
  if (!read_unsigned(m[0], relay.port) || !read_bytes32(m[1], relay.credential)) return false;
  out = relay;
  return true;
}

// Reads the object twice: once for its kind, then again with the name list of that kind.
std::optional<BrowserCommand> read_command(const Json* value) {
  if (value == nullptr) return std::nullopt;
  const auto kind = read_kind(*value, kCommandKinds);
  if (!kind) return std::nullopt;
  // The index is within kCommandKinds, so the cast is right as long as that table follows the
  // order of BrowserCommandKind.
  switch (static_cast<BrowserCommandKind>(*kind)) {
    case BrowserCommandKind::kStart: {
      Members<6> m;
      // The four required members come first. "kind" was already checked by read_kind and is
      // listed only so that collect does not refuse it; "relay" is last because it may be missing.
      if (!m.collect(*value,
                     {"managed_run_id", "viewport_width", "viewport_height", "origin", "kind",
                      "relay"},
                     false) ||
          !m.all_present(4)) {
        return std::nullopt;
      }
      StartCommand c;
      if (!read_text(m[0], c.managed_run_id) || !read_unsigned(m[1], c.viewport_width) ||
          !read_unsigned(m[2], c.viewport_height) || !read_origin(m[3], c.origin) ||
          !read_relay(m[5], c.relay)) {
        return std::nullopt;
      }
      return BrowserCommand(std::move(c));
    }
    // These four variants collect nothing, so further members are ignored:
    // {"kind":"stop","extra":1} reads as a plain stop.
    case BrowserCommandKind::kStatus: return BrowserCommand(StatusCommand{});
    case BrowserCommandKind::kSnapshot: return BrowserCommand(SnapshotCommand{});
    case BrowserCommandKind::kScreenshot: return BrowserCommand(ScreenshotCommand{});
    case BrowserCommandKind::kStop: return BrowserCommand(StopCommand{});
    case BrowserCommandKind::kClick: {
      Members<3> m;
      // Slot 2 is never read. Without "kind" in the list the strict collect would refuse every
      // click.
      if (!m.collect(*value, {"snapshot_id", "node_id", "kind"}, false) || !m.all_present()) {
        return std::nullopt;
      }
      ClickCommand c;
      if (!read_text(m[0], c.snapshot_id) || !read_text(m[1], c.node_id)) return std::nullopt;
      return BrowserCommand(std::move(c));
    }
    case BrowserCommandKind::kFill: {
      Members<4> m;
      if (!m.collect(*value, {"snapshot_id", "node_id", "value", "kind"}, false) ||
          !m.all_present()) {
        return std::nullopt;
      }
      FillCommand c;
      if (!read_text(m[0], c.snapshot_id) || !read_text(m[1], c.node_id) ||
          !read_text(m[2], c.value)) {
        return std::nullopt;
      }
      return BrowserCommand(std::move(c));
    }
  }
  // Reached only if the index matches no case above, for example after a name is added to the
  // table without a case here.
  return std::nullopt;
}

// Checks shape and integer width only. Whether the version, sequence or generation suits the
// session is not decided here.
std::optional<BrowserCommandEnvelope> read_command_envelope(const Json& value) {
  Members<6> m;
  if (!m.collect(value,
                 {"protocol_version", "operation_id", "session_id", "workspace_generation",
                  "sequence", "command"},
                 false) ||
      !m.all_present()) {
    return std::nullopt;
  }
  BrowserCommandEnvelope e;
  if (!read_unsigned(m[0], e.protocol_version) || !read_text(m[1], e.operation_id) ||
      !read_text(m[2], e.session_id) || !read_unsigned(m[3], e.workspace_generation) ||
      !read_unsigned(m[4], e.sequence)) {
    return std::nullopt;
  }
  auto command = read_command(m[5]);
  if (!command) return std::nullopt;
  e.command = std::move(*command);
  return e;
}

// These names are camelCase while the envelopes use snake_case, and matching is exact, so
// "session_id" is refused here. The chain stops at the first failure and may leave out partly
// filled.
bool read_session_status(const Json* value, SessionStatus& out) {
  Members<8> m;
  if (value == nullptr ||
      !m.collect(*value,
                 {"sessionId", "workspaceGeneration", "managedRunId", "origin", "phase",
                  "navigationGeneration", "actionSequence", "snapshotActive"},
                 false) ||
      !m.all_present()) {
    return false;
  }
  return read_text(m[0], out.session_id) && read_unsigned(m[1], out.workspace_generation) &&
         read_text(m[2], out.managed_run_id) && read_text(m[3], out.origin) &&
         read_name(m[4], kSessionPhases, out.phase) &&
         read_unsigned(m[5], out.navigation_generation) &&
         read_unsigned(m[6], out.action_sequence) && read_bool(m[7], out.snapshot_active);
}

// Reads every element of an array with `read_one`; false on the first refusal.
template <class T, class ReadOne>
bool read_list(const Json* value, std::vector<T>& out, ReadOne read_one) {
  if (value == nullptr || !value->is_array()) return false;
  out.clear();
  out.reserve(value->size());
  for (const Json& element : *value) {
    // A fresh item for each element keeps an optional field of one element from carrying over into
    // the next.
    T item;
    if (!read_one(element, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// "nodeId" stands last because it is the one optional member; missing or null leaves node_id
// empty.
bool read_node(const Json& value, SnapshotNode& out) {
  Members<6> m;
  if (!m.collect(value, {"role", "name", "text", "depth", "enabled", "nodeId"}, false) ||
      !m.all_present(5)) {
    return false;
  }
  return read_text(m[0], out.role) && read_text(m[1], out.name) && read_text(m[2], out.text) &&
         read_unsigned(m[3], out.depth) && read_bool(m[4], out.enabled) &&
         read_optional_text(m[5], out.node_id);
}

// The level is kept as text and is not matched against a table of names.
bool read_diagnostic(const Json& value, SnapshotDiagnostic& out) {
  Members<2> m;
  if (!m.collect(value, {"level", "message"}, false) || !m.all_present()) return false;
  return read_text(m[0], out.level) && read_text(m[1], out.message);
}

bool read_failed_request(const Json& value, SnapshotFailedRequest& out) {
  Members<3> m;
  if (!m.collect(value, {"method", "path", "status"}, false) || !m.all_present()) return false;
  return read_text(m[0], out.method) && read_text(m[1], out.path) &&
         read_unsigned(m[2], out.status);
}

// All ten members are required, though the three lists may be empty. The byte total is taken as
// sent, not recomputed from the texts.
bool read_snapshot(const Json* value, SnapshotProjection& out) {
  Members<10> m;
  if (value == nullptr ||
      !m.collect(*value,
                 {"snapshotId", "title", "path", "nodes", "diagnostics", "failedRequests",
                  "omittedPasswordOrFileNodes", "omittedHiddenOrDeepNodes", "truncated",
                  "totalUtf8Bytes"},
                 false) ||
      !m.all_present()) {
    return false;
  }
  return read_text(m[0], out.snapshot_id) && read_text(m[1], out.title) &&
         read_text(m[2], out.path) && read_list(m[3], out.nodes, read_node) &&
         read_list(m[4], out.diagnostics, read_diagnostic) &&
         read_list(m[5], out.failed_requests, read_failed_request) &&
         read_unsigned(m[6], out.omitted_password_or_file_nodes) &&
         read_unsigned(m[7], out.omitted_hidden_or_deep_nodes) && read_bool(m[8], out.truncated) &&
         read_unsigned(m[9], out.total_utf8_bytes);
}

// The six metadata members, alone or beside a variant's "kind".
template <std::size_t N>
bool read_metadata_members(const Json& value, const std::array<std::string_view, N>& names,
                           ScreenshotBinaryMetadata& out) {
  // N is 6 for metadata alone and 7 for the result variant. Both lists must begin with the same
  // six names in the same order, since the indexes below serve both.
  Members<N> m;
  if (!m.collect(value, names, false) || !m.all_present(6)) return false;
  return read_text(m[0], out.binary_transfer_id) && read_name(m[1], kScreenshotFormats, out.format) &&
         read_unsigned(m[2], out.width) && read_unsigned(m[3], out.height) &&
         read_unsigned(m[4], out.byte_length) && read_bytes32(m[5], out.content_sha256);
}

// "kind" is absent, so metadata standing alone is refused if it carries one.
constexpr std::array<std::string_view, 6> kMetadataNames = {
    "binary_transfer_id", "format", "width", "height", "byte_length", "content_sha256"};
constexpr std::array<std::string_view, 7> kMetadataResultNames = {
    "binary_transfer_id", "format", "width", "height", "byte_length", "content_sha256", "kind"};

// A result variant whose one member besides "kind" is a session status.
bool read_status_member(const Json& value, SessionStatus& out) {
  // No all_present is needed: a missing status leaves a null slot, which read_session_status
  // refuses.
  Members<2> m;
  if (!m.collect(value, {"status", "kind"}, false)) return false;
  return read_session_status(m[0], out);
}

// Chooses the variant by kind, then reads the same object again with that variant's names, as
// read_command does.
std::optional<BrowserSafeResult> read_safe_result(const Json& value) {
  const auto kind = read_kind(value, kResultKinds);
  if (!kind) return std::nullopt;
  switch (static_cast<SafeResultKind>(*kind)) {
    case SafeResultKind::kStarted: {
      StartedResult r;
      if (!read_status_member(value, r.status)) return std::nullopt;
      return BrowserSafeResult(std::move(r));
    }
    case SafeResultKind::kStatus: {
      StatusResult r;
      if (!read_status_member(value, r.status)) return std::nullopt;
      return BrowserSafeResult(std::move(r));
    }
    case SafeResultKind::kStopped: {
      StoppedResult r;
      if (!read_status_member(value, r.status)) return std::nullopt;
      return BrowserSafeResult(std::move(r));
    }
    case SafeResultKind::kSnapshot: {
      Members<2> m;
      SnapshotResult r;
      if (!m.collect(value, {"snapshot", "kind"}, false) || !read_snapshot(m[0], r.snapshot)) {
        return std::nullopt;
      }
      return BrowserSafeResult(std::move(r));
    }
    case SafeResultKind::kInteraction: {
      Members<4> m;
      InteractionResult r;
      // The command may be any name in kCommandKinds. The count of 3 leaves out "kind", which
      // read_kind has already found.
      if (!m.collect(value, {"command", "navigation_generation", "action_sequence", "kind"}, false) ||
          !m.all_present(3) || !read_name(m[0], kCommandKinds, r.command) ||
          !read_unsigned(m[1], r.navigation_generation) || !read_unsigned(m[2], r.action_sequence)) {
        return std::nullopt;
      }
      return BrowserSafeResult(r);
    }
    case SafeResultKind::kScreenshotMetadata: {
      ScreenshotMetadataResult r;
      if (!read_metadata_members(value, kMetadataResultNames, r.metadata)) return std::nullopt;
      return BrowserSafeResult(std::move(r));
    }
    case SafeResultKind::kOperationFailed: {
      Members<2> m;
      OperationFailedResult r;
      if (!m.collect(value, {"code", "kind"}, false) || !read_text(m[0], r.code)) {
        return std::nullopt;
      }
      return BrowserSafeResult(std::move(r));
    }
  }
  return std::nullopt;
}

// "result" and "error_code" come last in the list because either may be missing. Which of them
// belongs with which state is not checked here.
std::optional<BrowserResponseEnvelope> read_response_envelope(const Json& value) {
  Members<8> m;
  if (!m.collect(value,
                 {"operation_id", "session_id", "workspace_generation", "sequence", "state",
                  "result_sha256", "result", "error_code"},
                 false) ||
      !m.all_present(6)) {
    return std::nullopt;
  }
  BrowserResponseEnvelope e;
  if (!read_text(m[0], e.operation_id) || !read_text(m[1], e.session_id) ||
      !read_unsigned(m[2], e.workspace_generation) || !read_unsigned(m[3], e.sequence) ||
      !read_name(m[4], kResponseStates, e.state) || !read_bytes32(m[5], e.result_sha256) ||
      !read_optional_text(m[7], e.error_code)) {
    return std::nullopt;
  }
  // Missing and null leave the result empty, but an object that fails to read refuses the whole
  // response.
  if (m[6] != nullptr && !m[6]->is_null()) {
    auto result = read_safe_result(*m[6]);
    if (!result) return std::nullopt;
    e.result = std::move(*result);
  }
  return e;
}

// The top level skips undeclared members, yet a second "type" or "payload" is still refused.
std::optional<Message> read_message_value(const Json& root) {
  Members<2> m;
  if (!m.collect(root, {"type", "payload"}, true) || !m.all_present()) return std::nullopt;
  MessageType type{};
  if (!read_name(m[0], kMessageTypes, type)) return std::nullopt;
  // all_present has shown this slot is filled, so the pointer can be followed.
  const Json& payload = *m[1];
  // The declared type alone decides how the payload is read. A response payload under "command"
  // fails on the command envelope's name list.
  switch (type) {
    case MessageType::kRunnerHello: {
      Members<3> p;
      RunnerHello hello;
      if (!p.collect(payload, {"process_id", "parent_process_id", "image_sha256"}, false) ||
          !p.all_present() || !read_unsigned(p[0], hello.process_id) ||
          !read_unsigned(p[1], hello.parent_process_id) || !read_bytes32(p[2], hello.image_sha256)) {
        return std::nullopt;
      }
      return Message(hello);
    }
    case MessageType::kCommand: {
      auto envelope = read_command_envelope(payload);
      if (!envelope) return std::nullopt;
      return Message(std::move(*envelope));
    }
    case MessageType::kResponse: {
      auto envelope = read_response_envelope(payload);
      if (!envelope) return std::nullopt;
      return Message(std::move(*envelope));
    }
    case MessageType::kFatal: {
      Members<1> p;
      FatalError fatal;
      if (!p.collect(payload, {"code"}, false) || !read_text(p[0], fatal.code)) return std::nullopt;
      return Message(std::move(fatal));
    }
  }
  return std::nullopt;
}

}  // namespace

// Syntax errors end at the parse and shape errors in read_message_value; the caller sees the same
// nullopt for both.
std::optional<Message> read_message_json(std::string_view bytes) {
  const auto root = json_parse_keeping_duplicates(bytes);
  if (!root) return std::nullopt;
  return read_message_value(*root);
}

// For metadata on its own, without the type and payload wrapper of a message.
std::optional<ScreenshotBinaryMetadata> read_screenshot_metadata_json(std::string_view bytes) {
  const auto root = json_parse_keeping_duplicates(bytes);
  if (!root) return std::nullopt;
  ScreenshotBinaryMetadata metadata;
  if (!read_metadata_members(*root, kMetadataNames, metadata)) return std::nullopt;
  return metadata;
}

}  // namespace zarim::browser_link
