#include "platform/gtk_shell/bridge_script.h"

#include "desktop/src/lib/json.h"
#include "platform/gtk_shell/ipc_gate.h"

namespace zarim {

namespace {
// Placeholders are replaced by JSON string literals.
constexpr std::string_view kTemplate = R"JS((() => {
  "use strict";
  if (window.top !== window) return;
  if (location.origin !== @ORIGIN@) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[@HANDLER@];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const key = @KEY@;
  function invoke(cmd, args) {
    if (typeof cmd !== "string") {
      return Promise.reject("invoke: the command name must be a string");
    }
    let text;
    try {
      text = stringify({ key, cmd, args: args === undefined ? null : args });
    } catch (e) {
      return Promise.reject("invoke: the arguments cannot be sent: " + String(e));
    }
    return post(text).then((reply) => {
      const answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  Object.defineProperty(window, @GLOBAL@, {
    value: Object.freeze({ invoke }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)JS";

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}
}  // namespace

std::string bridge_user_script(std::string_view invoke_key) {
  std::string s(kTemplate);
  replace_all(s, "@ORIGIN@", json_dump(Json(std::string(kPrivateOrigin))));
  replace_all(s, "@HANDLER@", json_dump(Json(std::string(kIpcHandlerName))));
  replace_all(s, "@GLOBAL@", json_dump(Json(std::string(kIpcGlobalName))));
  replace_all(s, "@KEY@", json_dump(Json(std::string(invoke_key))));
  return s;
}

}  // namespace zarim
