#pragma once
// The document-start script that gives the application's page its one way to
// the native side: window.__ZARIM_IPC__.invoke(name, args) -> Promise, which
// resolves with the command's answer or rejects with the ApiError object or
// the shell's refusal text.

#include <string>
#include <string_view>

namespace zarim {

// The script-message handler (with reply) that the bridge posts to.
inline constexpr std::string_view kIpcHandlerName = "zarimIpc";
// The page-facing object.
inline constexpr std::string_view kIpcGlobalName = "__ZARIM_IPC__";

// The script text with the key embedded. It is injected into top-frame
// documents only, and it takes the key only in a document served from the
// private origin, so no other page ever holds it.
std::string bridge_user_script(std::string_view invoke_key);

}  // namespace zarim
