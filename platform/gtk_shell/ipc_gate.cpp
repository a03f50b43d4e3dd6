/*
 * Turns posted text into an IpcMessage, decides whether it may run, and wraps the answer for the
 * way back. parse_ipc_message gives nullopt for a bad shape and admit takes that as its first
 * refusal, so a caller passes the result straight on. Excessive nesting travels separately in
 * args_refusal, which admit does not read: the caller must check it after admission.
 */
#include "platform/gtk_shell/ipc_gate.h"

#include <span>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/crypto.h"

namespace zarim {

bool is_private_page_uri(std::string_view uri) {
  if (!uri.starts_with(kPrivateOrigin)) return false;
  std::string_view rest = uri.substr(kPrivateOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<IpcMessage> parse_ipc_message(std::string_view text) {
  JsonParseFailure failure;
  // Duplicates are kept so that a repeated member reaches the loop below and is refused there,
  // rather than one value quietly replacing the other.
  std::optional<Json> parsed = json_parse_keeping_duplicates(text, &failure);
  std::span<const JsonStep> too_deep;
  if (!parsed) {
    // Nesting beyond the bound is judged as the shallow message would be:
    // the envelope's own checks first, the arguments' refusal once admitted.
    if (!failure.too_deep) return std::nullopt;
    parsed = std::move(failure.too_deep->pruned);
    // A view into failure.too_deep, so failure must outlive it; only `pruned` has been moved out,
    // the path is intact.
    too_deep = failure.too_deep->path;
  }
  if (!parsed->is_object()) return std::nullopt;
  IpcMessage m;
  bool has_key = false, has_cmd = false, has_args = false;
  std::size_t args_index = 0;
  auto& members = *parsed->get_ptr<Json::object_t*>();
  std::size_t i = 0;
  for (auto& [name, value] : members) {
    if (name == "key" && !has_key && value.is_string()) {
      m.key = std::move(value.get_ref<std::string&>());
      has_key = true;
    } else if (name == "cmd" && !has_cmd && value.is_string()) {
      m.cmd = std::move(value.get_ref<std::string&>());
      has_cmd = true;
    } else if (name == "args" && !has_args) {
      m.args = std::move(value);
      has_args = true;
      args_index = i;
    } else {
      return std::nullopt;  // unknown, repeated or mistyped member
    }
    ++i;
  }
  if (!has_key || !has_cmd) return std::nullopt;
  if (failure.too_deep) {
    // Anywhere else the pruned member would already have failed its type.
    if (too_deep.empty() || !too_deep.front().member || too_deep.front().index != args_index) return std::nullopt;
    m.args_refusal = too_deep_args_text(m.cmd, m.args, too_deep.subspan(1), failure.reason);
  }
  return m;
}

std::string command_not_allowed_text(std::string_view command_key) {
  std::string s = "Command ";
  s += command_key;
  s += " not allowed by ACL";
  return s;
}

IpcGate::IpcGate(SecretString key, PermissionCheck permissions)
    : key_(std::move(key)), permissions_(std::move(permissions)) {}

GateVerdict IpcGate::admit(const std::optional<IpcMessage>& message, std::string_view page_uri) const {
  GateVerdict v;
  if (!message) {
    v.refusal = kMalformedMessageText;
    return v;
  }
  if (!constant_time_equal(message->key, key_.view())) {
    v.refusal = kInvalidKeyText;
    return v;
  }
  if (!is_private_page_uri(page_uri)) {
    v.refusal = kForeignSenderText;
    return v;
  }
  // An empty PermissionCheck grants nothing: a gate built without one refuses every command.
  std::optional<CommandPermission> granted =
      permissions_ ? permissions_(message->cmd, kMainWindowLabel, page_uri) : std::nullopt;
  if (!granted) {
    v.refusal = command_not_allowed_text(message->cmd);
    return v;
  }
  v.admitted = true;
  v.permission = std::move(*granted);
  return v;
}

std::string encode_ipc_reply(const CallAnswer& answer) {
  std::string out = answer.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
  // An empty answer would leave nothing after the colon, which is not JSON.
  out += answer.json.empty() ? "null" : answer.json;
  out += "}";
  return out;
}

}  // namespace zarim
