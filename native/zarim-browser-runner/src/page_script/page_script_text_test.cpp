/*
 * Checks the built scripts as plain text, without a browser: arguments must appear as escaped
 * literals at the right places, and invalid UTF-8 must give an error instead of a script.
 */
#include "native/zarim-browser-runner/src/page_script/page_script_text.h"

#include <gtest/gtest.h>

namespace zarim::runner {
namespace {

// EXPECT only records the failure, so an empty string is returned on an error and the searches in
// the calling test fail too, instead of std::get throwing.
std::string text_of(const std::variant<std::string, BrowserErrorCode>& v) {
  EXPECT_TRUE(std::holds_alternative<std::string>(v));
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "";
}

TEST(PageScriptText, ThePlaceholdersHoldJsonStringLiterals) {
  const std::string script = text_of(build_page_script(
      "http://127.0.0.1:5173", "ws://127.0.0.1:5173", "__zarim_wk_boundary-0123456789abcdef0123456789abcdef"));
  EXPECT_NE(script.find(R"(const HTTP_ORIGIN = "http://127.0.0.1:5173";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const WEBSOCKET_ORIGIN = "ws://127.0.0.1:5173";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const BOUNDARY = "__zarim_wk_boundary-0123456789abcdef0123456789abcdef";)"),
            std::string::npos);
  EXPECT_EQ(script.find("@HTTP_ORIGIN@"), std::string::npos);
  EXPECT_EQ(script.find("@BOUNDARY@"), std::string::npos);
  // rfind with position 0 can match only at the very start, so this checks that nothing precedes
  // the script.
  EXPECT_EQ(script.rfind("(function () {\n  'use strict';", 0), 0u);
}

TEST(PageScriptText, ArgumentsCannotLeaveTheirLiterals) {
  // The name carries a marker of its own; it must come out unchanged, which shows that inserted
  // values are not scanned again.
  const ActionTarget target{"in\"put", "te\\xt", "line\nbreak @NAME@", true};
  const std::string act = text_of(build_act_call("b\"", "s", "n", target, std::string("x\");alert(1);(\"")));
  EXPECT_NE(act.find(R"(window["b\""])"), std::string::npos);
  EXPECT_NE(act.find(R"("in\"put", "te\\xt", "line\nbreak @NAME@", true, "x\");alert(1);(\"")"),
            std::string::npos);

  const std::string click = text_of(build_act_call("b", "s", "n", {"button", "button", "", false}, std::nullopt));
  EXPECT_NE(click.find(R"(api.act("s", "n", "button", "button", "", false, null))"), std::string::npos);
  // An empty fill value must stay a fill with `""` and not turn into the `null` of a click.
  const std::string empty_fill = text_of(build_act_call("b", "s", "n", {"input", "input", "", true}, ""));
  EXPECT_NE(empty_fill.find(R"(true, ""))"), std::string::npos);

  const std::string capture = text_of(build_capture_call("b", "browser-snapshot-1"));
  EXPECT_NE(capture.find(R"(api.capture("browser-snapshot-1"))"), std::string::npos);
}

TEST(PageScriptText, TextsThatAreNotUtf8CannotBeEncoded) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  const std::string bad = "\xff";
  EXPECT_EQ(std::get<BrowserErrorCode>(build_page_script(bad, "ws://x", "b")), BrowserErrorCode::kSerializationFailed);
  EXPECT_EQ(std::get<BrowserErrorCode>(build_capture_call("b", bad)), BrowserErrorCode::kSerializationFailed);
  EXPECT_EQ(std::get<BrowserErrorCode>(build_act_call("b", "s", "n", {"a", "b", bad, false}, std::nullopt)),
            BrowserErrorCode::kSerializationFailed);
  // Here only the fill value is bad, which covers the argument that is encoded conditionally.
  EXPECT_EQ(std::get<BrowserErrorCode>(build_act_call("b", "s", "n", {"a", "b", "c", true}, bad)),
            BrowserErrorCode::kSerializationFailed);
}

}  // namespace
}  // namespace zarim::runner
