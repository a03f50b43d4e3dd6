#pragma once
// The checks every message from the page passes before anything runs, in
// order: a well-formed invocation, the invoke key (constant time), a sender
// that is the application's own page, then the command permission list.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/api/call.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/secret_buffer.h"

namespace zarim {

// The private URL scheme that serves the embedded web interface, and the one
// origin under it.
inline constexpr std::string_view kPrivateScheme = "zarim";
inline constexpr std::string_view kPrivateOrigin = "zarim://localhost";
inline constexpr std::string_view kMainWindowLabel = "main";

// True for the origin itself and any URL under it ("zarim://localhost/...",
// "?..." or "#..."); false for other hosts, ports or schemes.
bool is_private_page_uri(std::string_view uri);

// One invocation as the bridge script posts it: {"key","cmd","args"}.
struct IpcMessage {
  std::string key;
  std::string cmd;
  Json args;  // null when the page sent none
  // Set when part of the arguments was nested beyond the reading bound (that
  // part stands as null in `args`): the call's rejection once admitted.
  std::optional<std::string> args_refusal;
};

// nullopt unless the text is a JSON object with a string "key", a string
// "cmd" and at most an "args" member besides. The values are moved out of the
// parsed text, never copied.
std::optional<IpcMessage> parse_ipc_message(std::string_view text);

// What the permission list grants a command: its scope values, if it has a
// scope (the fetch commands).
struct CommandPermission {
  std::optional<std::vector<Json>> scope_allow;
  std::vector<Json> scope_deny;
};

// The permission authority: the grant of a command key for a window label and
// the URL of the calling page, or nullopt.
using PermissionCheck = std::function<std::optional<CommandPermission>(
    std::string_view command_key, std::string_view window_label, std::string_view page_uri)>;

struct GateVerdict {
  bool admitted = false;
  std::string refusal;  // the page's rejection text when not admitted
  CommandPermission permission;
};

inline constexpr std::string_view kMalformedMessageText =
    "IPC message refused: not a command invocation";
inline constexpr std::string_view kInvalidKeyText = "IPC message refused: invalid invoke key";
inline constexpr std::string_view kForeignSenderText =
    "IPC message refused: the sender is not the application's own page";

std::string command_not_allowed_text(std::string_view command_key);

class IpcGate {
 public:
  IpcGate(SecretString key, PermissionCheck permissions);

  // `page_uri` is the URI of the main frame's document at delivery.
  GateVerdict admit(const std::optional<IpcMessage>& message, std::string_view page_uri) const;

  const std::string& key() const { return key_.view(); }

 private:
  SecretString key_;
  PermissionCheck permissions_;
};

// The reply envelope the bridge script unwraps: {"ok":true,"value":…} or
// {"ok":false,"error":…}, with the answer's JSON text embedded unchanged.
std::string encode_ipc_reply(const CallAnswer& answer);

}  // namespace zarim
