#pragma once
// The document-start script that gives the application's page its one way to
// the native side: window.__ZARIM_IPC__.invoke(name, args) -> Promise, which
// resolves with the command's answer or rejects with the ApiError object or
// the shell's refusal text.
//
// A request is posted to a script-message handler that takes no reply, as
// "<id>\n<message>"; the shell answers by running bridge_settle_body() in the
// top frame with the id and the reply envelope as arguments. No JavaScript
// value is made on the shell's side: WebKit converts the arguments in its own
// context.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarim {

// The script-message handler (without reply) that the bridge posts to.
inline constexpr std::string_view kIpcHandlerName = "zarimIpc";
// The page-facing object.
inline constexpr std::string_view kIpcGlobalName = "__ZARIM_IPC__";

// The script text with the key embedded. It is injected into top-frame
// documents only, and it takes the key only in a document served from the
// private origin, so no other page ever holds it.
std::string bridge_user_script(std::string_view invoke_key);

// The page-facing object of the start's facts (see page_facts_script).
inline constexpr std::string_view kStartFactsGlobalName = "__ZARIM_START_FACTS__";

// The document-start script that gives the application's page, and no other,
// the start's facts: `facts_json` (JSON the program made) parsed into a
// deeply frozen object that nothing can replace. It is embedded as a string
// literal and parsed before any script of the page runs, so whatever it holds
// stays data.
std::string page_facts_script(std::string_view facts_json);

// The body of the function the shell calls in the top frame's page world for
// each answer, with the string arguments "id" and "reply". It returns true
// when a request of that document was waiting for it.
const std::string& bridge_settle_body();

// A posted request: the id the answer goes back with, and the message the
// gate judges.
struct IpcRequest {
  std::string_view id;
  std::string_view message;
};
inline constexpr std::size_t kIpcRequestIdMax = 64;
// nullopt unless the text starts with an id of 1 to kIpcRequestIdMax letters,
// digits, ".", "-" or "_" and a newline: such a post cannot be answered.
std::optional<IpcRequest> split_ipc_request(std::string_view text);

}  // namespace zarim
