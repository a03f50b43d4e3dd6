// Argument records of the browser tools, the preview's text sanitiser and the
// digest comparison.

#include <gtest/gtest.h>

#include "desktop/src/browser_tools/approval_preview.h"
#include "desktop/src/browser_tools/tool_arguments.h"
#include "desktop/src/lib/crypto.h"

namespace zarim {
namespace {

// Duplicate members are kept so that the decoder, not the parser, has to refuse them. The result
// is dereferenced unchecked, so the text must be valid JSON.
Json parse(std::string_view text) { return *json_parse_keeping_duplicates(text); }

TEST(BrowserToolArguments, RecordsDecodeStrictly) {
  struct Case {
    const char* arguments;
    bool start_ok;
  };
  // The accepted cases show that object members may come in any order, that an array is read by
  // position, and that an origin of "x" passes because its form is not checked here. The refused
  // ones each break one thing: a missing fourth element, a fraction form, a negative number, 65536
  // as one past the 16-bit maximum, a number in quotes, an extra, repeated or missing member, or a
  // value that is neither object nor array.
  const std::vector<Case> start_cases = {
      {R"({"origin":"http://127.0.0.1:4173","managed_run_id":"run-00000001","viewport_width":1280,"viewport_height":800})",
       true},
      {R"({"viewport_height":800,"viewport_width":1280,"managed_run_id":"run-00000001","origin":"x"})", true},
      {R"(["http://127.0.0.1:4173","run-00000001",1280,800])", true},
      {R"(["http://127.0.0.1:4173","run-00000001",1280])", false},
      {R"({"origin":"o","managed_run_id":"r","viewport_width":1280.0,"viewport_height":800})", false},
      {R"({"origin":"o","managed_run_id":"r","viewport_width":-1,"viewport_height":800})", false},
      {R"({"origin":"o","managed_run_id":"r","viewport_width":65536,"viewport_height":800})", false},
      {R"({"origin":"o","managed_run_id":"r","viewport_width":"1280","viewport_height":800})", false},
      {R"({"origin":"o","managed_run_id":"r","viewport_width":1280,"viewport_height":800,"extra":1})", false},
      {R"({"origin":"o","origin":"o","managed_run_id":"r","viewport_width":1280,"viewport_height":800})", false},
      {R"({"managed_run_id":"r","viewport_width":1280,"viewport_height":800})", false},
      {"null", false},
      {R"("http://127.0.0.1:4173")", false},
      {"7", false},
  };
  for (const auto& c : start_cases) {
    // The trace adds the arguments to a failure message, since all cases share the same
    // expectations.
    SCOPED_TRACE(c.arguments);
    auto parsed = parse_start_arguments(parse(c.arguments));
    EXPECT_EQ(parsed.ok(), c.start_ok);
    // Refused cases must look alike to the caller: the same code and message, and no details that
    // would pass on the decoder's wording.
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().code, "browser_arguments_invalid");
      EXPECT_EQ(parsed.error().message, "The isolated browser tool arguments are invalid.");
      EXPECT_FALSE(parsed.error().details.has_value());
    }
  }
  // The array form holds for the fill record too, with the value in fourth place.
  auto fill = parse_fill_arguments(parse(R"(["browser-session-1","snapshot-1","node-1","value"])"));
  ASSERT_TRUE(fill.ok());
  EXPECT_EQ(fill->value, "value");
  EXPECT_FALSE(parse_fill_arguments(parse(R"({"session_id":"s","snapshot_id":"p","node_id":"n"})")).ok());
  // A number is not converted to text for a string member.
  EXPECT_FALSE(parse_interaction_arguments(parse(R"({"session_id":"s","snapshot_id":"p","node_id":7})")).ok());
  EXPECT_TRUE(parse_session_arguments(parse(R"({"session_id":"s"})")).ok());
  EXPECT_FALSE(parse_session_arguments(parse(R"({"session_id":"s","value":"v"})")).ok());
  // A null member is refused like a wrong type; it does not count as an empty string.
  EXPECT_FALSE(parse_session_arguments(parse(R"({"session_id":null})")).ok());
}

TEST(BrowserToolArguments, ToolNamesAndIdentifierRules) {
  for (auto name : {"browser_start", "browser_click", "browser_fill", "browser_stop"}) {
    EXPECT_TRUE(is_browser_mutation(name)) << name;
    EXPECT_TRUE(is_browser_tool_name(name)) << name;
  }
  for (auto name : {"browser_status", "browser_snapshot", "browser_screenshot"}) {
    EXPECT_FALSE(is_browser_mutation(name)) << name;
    EXPECT_TRUE(is_browser_tool_name(name)) << name;
  }
  EXPECT_FALSE(is_browser_tool_name("Browser_start"));
  // The name has 13 letters and the view is 14 long, so the NUL is part of the text. A comparison
  // that stopped at the NUL would wrongly match.
  EXPECT_FALSE(is_browser_tool_name(std::string_view("browser_start\0", 14)));
  EXPECT_TRUE(check_id_chars(""));
  EXPECT_TRUE(check_id_chars("aZ09_.:-"));
  EXPECT_FALSE(check_id_chars("a/b"));
  // In UTF-8 this letter is two bytes, both outside ASCII.
  EXPECT_FALSE(check_id_chars("ä"));
  // The lengths sit on both sides of each limit: 7 and 129 fail, 8 and 128 pass.
  EXPECT_FALSE(is_tool_run_id(std::string(7, 'r')));
  EXPECT_TRUE(is_tool_run_id(std::string(8, 'r')));
  EXPECT_TRUE(is_tool_run_id(std::string(128, 'r')));
  EXPECT_FALSE(is_tool_run_id(std::string(129, 'r')));
  EXPECT_FALSE(is_tool_session_id(std::string(15, 's')));
  EXPECT_TRUE(is_tool_session_id(std::string(16, 's')));
  EXPECT_TRUE(is_tool_viewport(640, 480));
  EXPECT_TRUE(is_tool_viewport(1600, 1200));
  // Each refused size is one step outside on one side while the other side stays within its range,
  // so each of the four limits is tested alone.
  EXPECT_FALSE(is_tool_viewport(1601, 1200));
  EXPECT_FALSE(is_tool_viewport(1600, 1201));
  EXPECT_FALSE(is_tool_viewport(639, 480));
  EXPECT_FALSE(is_tool_viewport(640, 479));
}

TEST(BrowserPreviewText, ControlAndDirectionCharactersGoSecretsAreRedacted) {
  // The literal is split after the hex escapes because "d" and "e" are hex digits and would
  // otherwise be read as part of the escape. The bytes c2 85 are the control character U+0085 in
  // UTF-8, and both must go.
  EXPECT_EQ(sanitize_preview_text("a\tb\nc\r\x7f" "d\xc2\x85" "e"), "abcde");
  // Embeddings and overrides (U+202A..U+202E) and isolates (U+2066..U+2069) go;
  // the separators U+2028, U+2029 and U+2065 stay.
  EXPECT_EQ(sanitize_preview_text("x\u202Ey\u2066z\u2069"), "xyz");
  EXPECT_EQ(sanitize_preview_text("\u2028\u2029\u2065"), "\u2028\u2029\u2065");
  // Some of these letters contain bytes from 80 to 9f in UTF-8, such as d1 80. A filter that
  // dropped control codes byte by byte would damage them, so this checks that whole characters are
  // judged.
  EXPECT_EQ(sanitize_preview_text("Привет"), "Привет");
  // The key is joined from pieces at run time, so its full prefix does not stand in the source as
  // one literal.
  const std::string key = std::string("gh") + "p_" + "a1B2c3D4e5F6g7H8i9J0a1B2c3D4e5F6g7H8";
  // The tab directly after the key puts both rules to work on one text: the key is replaced by the
  // marker and the tab is removed.
  const std::string shown = sanitize_preview_text("token " + key + "\tend");
  EXPECT_EQ(shown.find(key), std::string::npos);
  EXPECT_NE(shown.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(shown.find('\t'), std::string::npos);
}

TEST(BrowserApprovalDigestCheck, OnlyTheExactLowercaseDigestPasses) {
  const std::string digest(64, 'a');
  // The equal digest passes first, which shows that the refusals below come from the supplied
  // value and not from the expected one.
  EXPECT_TRUE(check_approval_digest(digest, digest).ok());
  for (const std::optional<std::string>& supplied :
       {std::optional<std::string>(), std::optional<std::string>(std::string(64, 'A')),
        std::optional<std::string>(std::string(63, 'a')), std::optional<std::string>(std::string(64, 'b')),
        std::optional<std::string>("")}) {
    auto checked = check_approval_digest(supplied, digest);
    // This must stop the test on failure, because the error read next exists only in a refused
    // result.
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().code, "browser_approval_changed");
    EXPECT_EQ(checked.error().message,
              "The browser action changed or its exact approval preview is missing. Inspect it again.");
  }
  // A recomputed digest that is not 64 long never passes, even when equal.
  EXPECT_FALSE(check_approval_digest(std::string("abc"), "abc").ok());
}

TEST(BrowserApprovalDigest, MatchesAnIndependentCanonicalForm) {
  // The value mixes a letter outside ASCII with a control character. The parser turns the escape
  // into the single byte 01, so the digest matches only if the writer escapes it again and leaves
  // the letter raw.
  const Json arguments = parse(R"({"session_id":"browser-session-0001","value":"é\u0001"})");
  const Json context = parse(R"({"origin":"http://127.0.0.1:4173","pid":42,"processGroup":42})");
  auto digest = browser_approval_digest("ws-0000000000000001", "browser_fill", arguments, context);
  // The digest is read below, so a failed result has to end the test here.
  ASSERT_TRUE(digest.ok());
  // Keys sorted at every level, compact, controls as \u00xx, UTF-8 raw.
  const std::string canonical =
      R"({"arguments":{"session_id":"browser-session-0001","value":"é\u0001"},)"
      R"("context":{"origin":"http://127.0.0.1:4173","pid":42,"processGroup":42},)"
      R"("domain":"zarim-code/browser-approval/v1","toolName":"browser_fill","workspaceId":"ws-0000000000000001"})";
  // The hash is taken over the text written out by hand above, so a change in key order, spacing,
  // escaping or the domain string makes the two differ.
  EXPECT_EQ(*digest, sha256_hex(canonical));
  // Member order does not matter.
  const Json reordered = parse(R"({"value":"é\u0001","session_id":"browser-session-0001"})");
  EXPECT_EQ(*browser_approval_digest("ws-0000000000000001", "browser_fill", reordered, context), *digest);
}

}  // namespace
}  // namespace zarim
