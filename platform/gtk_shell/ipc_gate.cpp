#include "platform/gtk_shell/ipc_gate.h"

#include "desktop/src/lib/crypto.h"

namespace zarim {

bool is_private_page_uri(std::string_view uri) {
  if (!uri.starts_with(kPrivateOrigin)) return false;
  std::string_view rest = uri.substr(kPrivateOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<IpcMessage> parse_ipc_message(std::string_view text) {
  auto parsed = json_parse_keeping_duplicates(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  IpcMessage m;
  bool has_key = false, has_cmd = false, has_args = false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string& name = it.key();
    if (name == "key" && !has_key && it->is_string()) {
      m.key = it->get<std::string>();
      has_key = true;
    } else if (name == "cmd" && !has_cmd && it->is_string()) {
      m.cmd = it->get<std::string>();
      has_cmd = true;
    } else if (name == "args" && !has_args) {
      m.args = *it;
      has_args = true;
    } else {
      return std::nullopt;  // unknown, repeated or mistyped member
    }
  }
  if (!has_key || !has_cmd) return std::nullopt;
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
  out += answer.json.empty() ? "null" : answer.json;
  out += "}";
  return out;
}

}  // namespace zarim
