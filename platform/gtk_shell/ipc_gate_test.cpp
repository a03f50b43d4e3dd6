/*
 * Drives the gate from text to verdict: a helper builds a posted message, parse_ipc_message reads
 * it, admit judges it, and the permission check planted by make_gate records what it was asked.
 * Tables of cases compare the refusal text as well as the verdict, which shows which check
 * decided. Later tests cover the neighbouring formats: the reply envelope, plugin command keys,
 * the scripts injected into the page and the id line before a message. The script tests search the
 * generated JavaScript for exact text and never run it, so rewording a script means updating the
 * strings here.
 */
#include "platform/gtk_shell/ipc_gate.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "platform/gtk_shell/bridge_script.h"
#include "platform/gtk_shell/shell_plugin.h"

namespace zarim {
namespace {

// As long as a real invoke key, 20 characters, so a wrong key can differ from it in content alone.
constexpr std::string_view kKey = "abcdefghij0123456789";
constexpr std::string_view kPage = "zarim://localhost/index.html";

// Holds the arguments of the latest permission query and the number of queries. The gate's lambda
// keeps a bare pointer to it, so it must outlive the gate.
struct SeenCheck {
  std::string key;
  std::string label;
  std::string page;
  int calls = 0;
};

IpcGate make_gate(SeenCheck* seen) {
  return IpcGate(SecretString(std::string(kKey)),
                 [seen](std::string_view cmd, std::string_view label, std::string_view page) -> std::optional<CommandPermission> {
                   if (seen) {
                     seen->key = cmd;
                     seen->label = label;
                     seen->page = page;
                     ++seen->calls;
                   }
                   if (cmd == "get_client_platform") return CommandPermission{};
                   if (cmd == "plugin:http|fetch") {
                     return CommandPermission{std::vector<Json>{Json{{"url", "https://api.example"}}}, {}};
                   }
                   return std::nullopt;
                 });
}

// Built as Json and dumped, so quotes or backslashes in a key or command would be escaped and the
// text stays well formed.
std::string message(std::string_view key, std::string_view cmd) {
  Json m = Json::object();
  m["key"] = std::string(key);
  m["cmd"] = std::string(cmd);
  m["args"] = Json{{"request", Json::object()}};
  return json_dump(m);
}

TEST(IpcMessage, ParsesTheBridgeShapeOnly) {
  auto ok = parse_ipc_message(R"({"key":"k","cmd":"c","args":{"request":{"a":1}}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->key, "k");
  EXPECT_EQ(ok->cmd, "c");
  EXPECT_EQ(ok->args["request"]["a"], 1);
  // Members may come in either order, and leaving out "args" is no error: it stays null.
  auto no_args = parse_ipc_message(R"({"cmd":"c","key":"k"})");
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(no_args->args.is_null());

  // The bad texts go from no JSON, through JSON that is not an object, to objects with a missing,
  // mistyped, unknown or repeated member.
  for (std::string_view bad : {
           "", "not json", "[]", "\"text\"", R"({"cmd":"c"})", R"({"key":"k"})",
           R"({"key":1,"cmd":"c"})", R"({"key":"k","cmd":["c"]})", R"({"key":"k","cmd":"c","extra":1})",
           R"({"key":"k","key":"k2","cmd":"c"})", R"({"key":"k","cmd":"c","args":1,"args":2})"}) {
    EXPECT_FALSE(parse_ipc_message(bad)) << bad;
  }
}

TEST(IpcGate, PrivateOriginIsMatchedExactly) {
  for (std::string_view uri : {"zarim://localhost", "zarim://localhost/", "zarim://localhost/index.html?x=1",
                               "zarim://localhost#top", "zarim://localhost/deep/route"}) {
    EXPECT_TRUE(is_private_page_uri(uri)) << uri;
  }
  for (std::string_view uri : {"", "about:blank", "https://localhost/", "http://127.0.0.1:1420/",
                               "zarim://localhost.evil/", "zarim://localhost:8080/", "zarim://other/",
                               "file:///index.html", "ZARIM://localhost/", "zarim:localhost/"}) {
    EXPECT_FALSE(is_private_page_uri(uri)) << uri;
  }
}

TEST(IpcGate, ChecksRunInOrderAndTheFirstFailureDecides) {
  struct Case {
    std::string text;
    std::string_view uri;
    std::string refusal;  // empty: admitted
  };
  // The first wrong key differs from kKey in its last character only; "short" and the empty key
  // differ in length too. All three must get the same refusal.
  const Case cases[] = {
      {"garbage", kPage, std::string(kMalformedMessageText)},
      {message("abcdefghij012345678X", "get_client_platform"), kPage, std::string(kInvalidKeyText)},
      {message("short", "get_client_platform"), kPage, std::string(kInvalidKeyText)},
      {message("", "get_client_platform"), kPage, std::string(kInvalidKeyText)},
      // A wrong key is refused before the sender is even looked at.
      {message("wrong-key-wrong-key!", "get_client_platform"), "https://evil.example/", std::string(kInvalidKeyText)},
      {message(kKey, "get_client_platform"), "https://evil.example/", std::string(kForeignSenderText)},
      {message(kKey, "get_client_platform"), "", std::string(kForeignSenderText)},
      // A foreign sender is refused before the permission list is consulted.
      {message(kKey, "plugin:window|set_size"), "http://127.0.0.1:9/", std::string(kForeignSenderText)},
      {message(kKey, "plugin:window|set_size"), kPage, "Command plugin:window|set_size not allowed by ACL"},
      {message(kKey, "plugin:dialog|message"), kPage, "Command plugin:dialog|message not allowed by ACL"},
      {message(kKey, "get_client_platform"), kPage, ""},
      {message(kKey, "get_client_platform"), "zarim://localhost", ""},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that the count below starts at zero.
    SeenCheck seen;
    IpcGate gate = make_gate(&seen);
    GateVerdict v = gate.admit(parse_ipc_message(c.text), c.uri);
    EXPECT_EQ(v.admitted, c.refusal.empty()) << c.text << " @ " << c.uri;
    EXPECT_EQ(v.refusal, c.refusal) << c.text << " @ " << c.uri;
    // Only an admission or the ACL refusal can come from the last check, so those cases expect one
    // permission query and the earlier refusals none.
    bool reached_permissions = c.refusal.empty() || c.refusal.find("not allowed by ACL") != std::string::npos;
    EXPECT_EQ(seen.calls, reached_permissions ? 1 : 0) << c.text;
  }
}

// Balanced empty arrays: deep(3) is "[[[]]]".
std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Nesting beyond the bound is judged as the shallow message would be: the
// envelope's checks in their order, then the arguments' refusal.
TEST(IpcGate, DeepMessagesGetTheRefusalOfTheirShallowForm) {
  const std::string key(kKey);
  struct Case {
    std::string text;
    std::string_view uri;
    std::string refusal;       // the gate's
    std::string args_refusal;  // once admitted; empty: none
  };
  // `args` is pasted in as raw text, so a case can nest it as deeply as it likes without building
  // a Json value first.
  auto envelope = [](std::string_view key, std::string_view cmd, const std::string& args) {
    return R"({"key":")" + std::string(key) + R"(","cmd":")" + std::string(cmd) + R"(","args":)" + args + "}";
  };
  // The reader's reason for `levels` of nesting after `before`, with `open`
  // arrays or objects open there.
  auto too_deep = [](const std::string& before, std::size_t open) {
    // 128 levels are allowed. With `open` of them in use, 128 - open more brackets fit and the
    // next one is refused, at column before.size() + 129 - open. For `platform`, 65 characters
    // with one level open, that is column 193.
    return "recursion limit exceeded at line 1 column " + std::to_string(before.size() + 129 - open);
  };
  auto before_args = [&](std::string_view cmd) {
    // With empty args the envelope ends in `"args":}`; dropping the brace leaves the text up to
    // where the value starts.
    std::string text = envelope(kKey, cmd, "");
    text.pop_back();
    return text;
  };
  const std::string platform = before_args("get_client_platform");
  const std::string set_size = before_args("plugin:window|set_size");
  // Three levels are open here: the envelope, the arguments and the request. The refusal then
  // names `request`; in the next text the depth sits in "b", with two levels open, and the refusal
  // names only the command.
  const std::string in_request = platform + R"({"request":{"a":)";
  const std::string beside_request = platform + R"({"request":1,"b":)";
  // The wrong key in the first case also has 20 characters, so the column worked out from
  // `platform` holds for it. The last case puts text after a complete message and a NUL: a reader
  // that stopped at the NUL would accept it.
  const Case cases[] = {
      {envelope("wrong-key-wrong-key!", "get_client_platform", deep(100000)), "https://evil.example/",
       std::string(kInvalidKeyText), "invalid args for command `get_client_platform`: " + too_deep(platform, 1)},
      {envelope(kKey, "get_client_platform", deep(100000)), "https://evil.example/", std::string(kForeignSenderText),
       "invalid args for command `get_client_platform`: " + too_deep(platform, 1)},
      {envelope(kKey, "plugin:window|set_size", deep(100000)), kPage, "Command plugin:window|set_size not allowed by ACL",
       "invalid args for command `plugin:window|set_size`: " + too_deep(set_size, 1)},
      {in_request + deep(100000) + "}}}", kPage, "",
       "invalid args `request` for command `get_client_platform`: " + too_deep(in_request, 3)},
      {beside_request + deep(100000) + "}}", kPage, "",
       "invalid args for command `get_client_platform`: " + too_deep(beside_request, 2)},
      {envelope(kKey, "get_client_platform", deep(127)), kPage, "", ""},  // 128 with the envelope
      // Deep where a string belongs, or in a member the bridge never sends.
      {R"({"key":)" + deep(100000) + R"(,"cmd":"get_client_platform"})", kPage, std::string(kMalformedMessageText), ""},
      {R"({"key":")" + key + R"(","cmd":"get_client_platform","x":)" + deep(100000) + "}", kPage,
       std::string(kMalformedMessageText), ""},
      {deep(100000), kPage, std::string(kMalformedMessageText), ""},
      {envelope(kKey, "get_client_platform", "{}") + std::string(1, '\0') + "{{{", kPage,
       std::string(kMalformedMessageText), ""},
  };
  for (const Case& c : cases) {
    IpcGate gate = make_gate(nullptr);
    std::optional<IpcMessage> m = parse_ipc_message(c.text);
    GateVerdict v = gate.admit(m, c.uri);
    // Cut to 80 characters, since a case's text can hold 200000 brackets.
    EXPECT_EQ(v.refusal, c.refusal) << c.text.substr(0, 80);
    if (!m) continue;
    // Checked for refused messages too: the parser records the arguments' refusal before the gate
    // has judged anything, and the gate's own text must still win.
    EXPECT_EQ(m->args_refusal.value_or(""), c.args_refusal) << c.text.substr(0, 80);
  }
}

TEST(IpcGate, AsksThePermissionListForTheMainWindowAndItsPage) {
  SeenCheck seen;
  IpcGate gate = make_gate(&seen);
  GateVerdict v = gate.admit(parse_ipc_message(message(kKey, "plugin:http|fetch")), kPage);
  ASSERT_TRUE(v.admitted);
  EXPECT_EQ(seen.key, "plugin:http|fetch");
  EXPECT_EQ(seen.label, "main");
  EXPECT_EQ(seen.page, kPage);
  ASSERT_TRUE(v.permission.scope_allow);
  // The scope in the verdict is the one the permission check returned, ready for the command that
  // will run under it.
  EXPECT_EQ((*v.permission.scope_allow)[0]["url"], "https://api.example");
}

TEST(IpcGate, ReplyEnvelopeEmbedsTheAnswerUnchanged) {
  // "z" before "a" would show up a reply that was parsed and written again with sorted members.
  EXPECT_EQ(encode_ipc_reply({true, R"({"data":{"z":1,"a":2}})", {}}), R"({"ok":true,"value":{"data":{"z":1,"a":2}}})");
  // The error is JSON text already, quotes included, so the envelope adds none.
  EXPECT_EQ(encode_ipc_reply({false, R"("Command x not found")", {}}), R"({"ok":false,"error":"Command x not found"})");
  EXPECT_EQ(encode_ipc_reply({true, "", {}}), R"({"ok":true,"value":null})");
}

TEST(PluginCommandKey, SplitsOnlyWellFormedKeys) {
  auto k = split_plugin_command("plugin:http|fetch_send");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->plugin, "http");
  EXPECT_EQ(k->command, "fetch_send");
  // In turn: no prefix, no '|', an empty plugin name, an empty command, a misspelt prefix.
  for (std::string_view bad : {"get_client_platform", "plugin:http", "plugin:|fetch", "plugin:http|", "plug:http|x"}) {
    EXPECT_FALSE(split_plugin_command(bad)) << bad;
  }
}

TEST(BridgeScript, CarriesTheKeyAsAStringLiteralAndGuardsItsOrigin) {
  std::string script = bridge_user_script(kKey);
  EXPECT_NE(script.find("const key = \"abcdefghij0123456789\";"), std::string::npos);
  EXPECT_NE(script.find("if (location.origin !== \"zarim://localhost\") return;"), std::string::npos);
  EXPECT_NE(script.find("handlers[\"zarimIpc\"]"), std::string::npos);
  EXPECT_NE(script.find("Object.defineProperty(window, \"__ZARIM_IPC__\""), std::string::npos);
  EXPECT_NE(script.find("if (window.top !== window) return;"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);  // every placeholder replaced
  // Whatever the key holds, it cannot end the literal it sits in.
  std::string hostile = bridge_user_script("a\"b\\c</script>");
  // The quote and the backslash come out escaped. "</script>" may stay as it is, because the
  // script goes to WebKit as script text and not inside an HTML page.
  EXPECT_NE(hostile.find(R"(const key = "a\"b\\c</script>";)"), std::string::npos);
}

// The facts are data whatever they hold: one string literal, parsed, in the
// private origin's top frame alone.
TEST(BridgeScript, TheStartFactsAreOneParsedStringLiteralForThePrivateOriginAlone) {
  // Holds what could end a string, a template or a script element, along with an escape that must
  // survive as written.
  const std::string facts = R"({"runnerPath":"/a\"b/`${x}`</script>\u2028","privatePlace":null})";
  const std::string script = page_facts_script(facts);
  // Json(facts) makes the whole text one JSON string, and dumping it gives the quoted, escaped
  // literal that JSON.parse reads back.
  EXPECT_NE(script.find("value: freeze(JSON.parse(" + json_dump(Json(facts)) + ")),"), std::string::npos) << script;
  // Escaping changes the quotes, so the original text could be found only if it had been pasted in
  // raw.
  EXPECT_EQ(script.find(facts), std::string::npos) << "never as script text";
  EXPECT_NE(script.find("if (location.origin !== \"zarim://localhost\") return;"), std::string::npos);
  EXPECT_NE(script.find("if (window.top !== window) return;"), std::string::npos);
  EXPECT_NE(script.find("Object.defineProperty(window, \"__ZARIM_START_FACTS__\""), std::string::npos);
  EXPECT_NE(script.find("configurable: false"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
}

TEST(BridgeScript, TheAnswerIsRunOnlyInThePrivateOriginsTopFrame) {
  const std::string& body = bridge_settle_body();
  // The answer's body needs its own guard: it runs in whatever document is shown when the answer
  // arrives, which may not be the one that asked.
  EXPECT_NE(body.find("if (window.top !== window || location.origin !== \"zarim://localhost\") return false;"),
            std::string::npos);
  EXPECT_NE(body.find("window[\"__ZARIM_IPC__\"]"), std::string::npos);
  EXPECT_EQ(body.find('@'), std::string::npos);
}

TEST(IpcRequest, TakesTheIdBeforeTheFirstNewlineAndLeavesTheMessageWhole) {
  const std::string longest(kIpcRequestIdMax, 'a');
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // Only the first newline splits, and the message may be empty but the id may not. An id of
  // kIpcRequestIdMax characters passes and one more fails, as do a space, a quote or a non-ASCII
  // letter. The explicit lengths 6 and 3 keep the NUL, where a plain literal would end.
  const Case cases[] = {
      {"k3f9.12\n{\"key\":\"k\"}", std::pair{"k3f9.12", "{\"key\":\"k\"}"}},
      {"a_b-C.9\n", std::pair{"a_b-C.9", ""}},
      {"id\nline\nline", std::pair{"id", "line\nline"}},
      {std::string("id\n{\0}", 6), std::pair{"id", std::string("{\0}", 3)}},
      {longest + "\nx", std::pair{longest, "x"}},
      {longest + "a\nx", std::nullopt},
      {"\n{}", std::nullopt},
      {"{\"key\":\"k\",\"cmd\":\"c\"}", std::nullopt},
      {"a b\n{}", std::nullopt},
      {"a\"\n{}", std::nullopt},
      {"\xd0\xb8\n{}", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<IpcRequest> r = split_ipc_request(c.text);
    // Must stop the test on a mismatch: the lines below dereference both optionals.
    ASSERT_EQ(r.has_value(), c.parts.has_value()) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->id, c.parts->first);
    EXPECT_EQ(r->message, c.parts->second);
  }
}

}  // namespace
}  // namespace zarim
