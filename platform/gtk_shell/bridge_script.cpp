/*
 * Builds the scripts that connect the page with the shell, and splits the messages the page sends
 * back. Each script is a template whose @NAME@ marks are replaced by JSON string literals, first
 * the shared names and then the values of that one script. In the page, invoke posts an id, a
 * newline and a JSON text; split_ipc_request takes these apart, and the settle script later hands
 * the reply to the promise kept under that id.
 */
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
  // Everything the bridge uses is taken now, before any script of the page
  // runs: a page script that replaces a global later sees no request id.
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseOf = Promise;
  const key = @KEY@;
  // Ids of this document only: a reply meant for the document before a reload
  // or a navigation settles nothing here.
  const words = new Uint32Array(4);
  crypto.getRandomValues(words);
  const page = Array.prototype.map.call(words, (w) => w.toString(36)).join("");
  let next = 0;
  // No prototype: nothing a page script defines is consulted.
  const pending = Object.create(null);
  function invoke(cmd, args) {
    if (typeof cmd !== "string") {
      return PromiseOf.reject("invoke: the command name must be a string");
    }
    let text;
    try {
      text = stringify({ key, cmd, args: args === undefined ? null : args });
    } catch (e) {
      return PromiseOf.reject("invoke: the arguments cannot be sent: " + String(e));
    }
    const id = page + "." + (++next);
    return new PromiseOf((resolve, reject) => {
      pending[id] = { resolve, reject };
      try {
        post(id + "\n" + text);
      } catch (e) {
        delete pending[id];
        reject(e);
      }
    });
  }
  // The shell's answer to one request of this document: the reply envelope
  // as text. Anything else is not waited for and settles nothing.
  function settle(id, reply) {
    const waiting = typeof id === "string" ? pending[id] : undefined;
    if (waiting === undefined) return false;
    delete pending[id];
    let answer;
    try {
      answer = parse(reply);
    } catch (e) {
      waiting.reject(e);
      return true;
    }
    if (answer.ok) waiting.resolve(answer.value);
    else waiting.reject(answer.error);
    return true;
  }
  Object.defineProperty(window, @GLOBAL@, {
    value: Object.freeze({ invoke, settle }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)JS";

// The facts arrive as a string literal that the page parses, so they are data and never script
// text. They are frozen from the innermost values outwards, and the global cannot be replaced.
// Text that is not valid JSON makes the parse throw, and the global is then not defined.
constexpr std::string_view kFactsTemplate = R"JS((() => {
  "use strict";
  if (window.top !== window) return;
  if (location.origin !== @ORIGIN@) return;
  const freeze = (value) => {
    if (value !== null && typeof value === "object") {
      for (const member of Object.values(value)) freeze(member);
      Object.freeze(value);
    }
    return value;
  };
  Object.defineProperty(window, @FACTS_GLOBAL@, {
    value: freeze(JSON.parse(@FACTS@)),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)JS";

// Run by the shell in the top frame's document for each answer, with the
// arguments "id" and "reply" (both strings, never part of the script's text).
// A document of another origin gets nothing, whatever it defines.
constexpr std::string_view kSettleTemplate = R"JS(if (window.top !== window || location.origin !== @ORIGIN@) return false;
const bridge = window[@GLOBAL@];
return bridge !== undefined && bridge.settle(id, reply);
)JS";

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  // The search goes on behind the inserted text: after a replacement of 5 characters at 10 it
  // resumes at 15. A value that contains its own mark is therefore neither expanded again nor able
  // to loop forever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Marks a template lacks are simply not found. The closing and opening @ keep similar names apart:
// "@GLOBAL@" does not match inside "@FACTS_GLOBAL@".
std::string fill_names(std::string_view script) {
  std::string s(script);
  replace_all(s, "@ORIGIN@", json_dump(Json(std::string(kPrivateOrigin))));
  replace_all(s, "@HANDLER@", json_dump(Json(std::string(kIpcHandlerName))));
  replace_all(s, "@GLOBAL@", json_dump(Json(std::string(kIpcGlobalName))));
  return s;
}
}  // namespace

std::string bridge_user_script(std::string_view invoke_key) {
  std::string s = fill_names(kTemplate);
  // Filled in after the shared names, so a key that happened to contain one of their marks would
  // stay as it is.
  replace_all(s, "@KEY@", json_dump(Json(std::string(invoke_key))));
  return s;
}

std::string page_facts_script(std::string_view facts_json) {
  std::string s = fill_names(kFactsTemplate);
  replace_all(s, "@FACTS_GLOBAL@", json_dump(Json(std::string(kStartFactsGlobalName))));
  // Encoded a second time, from JSON text to a string literal: {"a":1} becomes "{\"a\":1}". It
  // goes in last, so marks within the facts are left alone.
  replace_all(s, "@FACTS@", json_dump(Json(std::string(facts_json))));
  return s;
}

// The text returns at its top level and reads id and reply as given names, so it must be run as
// the body of a function with these arguments, not as a plain script.
const std::string& bridge_settle_body() {
  // Built on the first call and kept until the program ends, so the reference stays valid.
  static const std::string body = fill_names(kSettleTemplate);
  return body;
}

// Gives nothing for a message without a newline, with an empty or overlong id, or with a character
// in the id that is not allowed. The part behind the newline is not looked at.
std::optional<IpcRequest> split_ipc_request(std::string_view text) {
  std::size_t end = text.find('\n');
  // The position of the newline is also the length of the id: "ab.1" followed by a newline gives
  // 4.
  if (end == std::string_view::npos || end == 0 || end > kIpcRequestIdMax) return std::nullopt;
  std::string_view id = text.substr(0, end);
  // The ids made by the page, base-36 digits with a dot and a counter, fit this set. Any change to
  // their form there has to stay within it.
  for (char c : id) {
    bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                   c == '-' || c == '_';
    if (!allowed) return std::nullopt;
  }
  // Split at the first newline only; the rest may be empty or hold further newlines.
  return IpcRequest{id, text.substr(end + 1)};
}

}  // namespace zarim
