/*
 * Holds the parser, writer and canonical form of json.h to exact expected results. The parser
 * cases cover kept duplicates, fault positions, the nesting bound and strings of several
 * kilobytes, for which nlohmann's own parser supplies the reference. The cases are independent of
 * each other and share only nested(). Some compare whole reason strings, so a change in wording or
 * column counting fails them.
 */
#include "desktop/src/lib/json.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

TEST(JsonParse, KeepsDuplicatesInOrder) {
  auto v = json_parse_keeping_duplicates(R"({"a":1,"b":{"x":1,"x":2},"a":3})");
  ASSERT_TRUE(v);
  // ordered_json stores an object as a vector of pairs, so members can be reached by position; a
  // lookup by key would not get to the second "a".
  const auto& members = *v->get_ptr<const Json::object_t*>();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members.begin()->first, "a");
  EXPECT_EQ((members.begin() + 2)->first, "a");
  EXPECT_EQ((*v)["a"], 1);  // lookups see the first
  EXPECT_EQ((*v)["b"].get_ptr<const Json::object_t*>()->size(), 2u);
}

// Members are moved, never copied, as an object grows: a long string read
// before many more members keeps its bytes, in place, in order.
TEST(JsonParse, LongMembersSurviveAnObjectsGrowth) {
  const std::string content(1 << 16, 'c');
  std::string text = "{\"content\":\"" + content + "\"";
  // The keys run from k0 to k19 twice, so i = 3 and i = 23 both add "k3"; with "content" that
  // makes 41 members.
  for (int i = 0; i < 40; ++i) text += ",\"k" + std::to_string(i % 20) + "\":{\"n\":" + std::to_string(i) + "}";
  text += "}";
  auto v = json_parse_keeping_duplicates(text);
  ASSERT_TRUE(v);
  const auto& members = *v->get_ptr<const Json::object_t*>();
  ASSERT_EQ(members.size(), 41u);
  EXPECT_EQ(members.front().second, content);
  for (int i = 0; i < 40; ++i) {
    const auto& [key, value] = *(members.begin() + i + 1);
    EXPECT_EQ(key, "k" + std::to_string(i % 20));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(value, (Json{{"n", i}}));
  }
}

TEST(JsonParse, ReportsSyntaxErrors) {
  JsonParseFailure f;
  EXPECT_FALSE(json_parse_keeping_duplicates("{\"a\":", &f));
  EXPECT_FALSE(f.reason.empty());
  EXPECT_FALSE(json_parse_keeping_duplicates("{} trailing"));
}

// Wraps `inner` in `depth` arrays: nested(2, "1") is "[[1]]". The opening bracket at column n has
// depth n, so the first one past a bound of 128 is at column 129.
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonParse, RefusesWithThePositionOfTheFault) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The NUL is added as a char because a string built from a plain literal would end at it.
  std::string nul_after = std::string("{\"a\":1}") + '\0' + "{{{ garbage";
  std::string nul_inside = std::string("[1,") + '\0' + "2]";
  std::string nul_in_string = std::string("[\"a") + '\0' + "\"]";
  const Case cases[] = {
      {"{} trailing", "trailing characters at line 1 column 4"},
      {"[1]\n]", "trailing characters at line 2 column 1"},
      {"12x", "trailing characters at line 1 column 3"},
      {"12 \"x\"", "trailing characters at line 1 column 4"},
      {nul_after, "trailing characters at line 1 column 8"},
      {std::string("1") + '\0', "trailing characters at line 1 column 2"},
      {nul_inside, "unexpected NUL byte at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[1,", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":", "EOF while parsing an object at line 1 column 6"},
      {"[\"ab", "EOF while parsing a string at line 1 column 5"},
      {nested(129), "recursion limit exceeded at line 1 column 129"},
      {"{\"a\":\n" + nested(128), "recursion limit exceeded at line 2 column 128"},
      // Unclosed: the depth is the first fault met, not the missing ends.
      {std::string(100000, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    JsonParseFailure f;
    EXPECT_FALSE(json_parse_keeping_duplicates(c.text, &f)) << c.reason;
    EXPECT_EQ(f.reason, c.reason);
  }
  JsonParseFailure f;
  EXPECT_FALSE(json_parse_keeping_duplicates(nul_in_string, &f));
  EXPECT_NE(f.reason.find("at line 1 column 4"), std::string::npos) << f.reason;
}

// The bound is inclusive: three arrays pass a bound of 3, four do not. At a bound of 0 even "{}"
// is too deep, while a scalar has no depth and passes.
TEST(JsonParse, BoundsNestingWhileParsing) {
  EXPECT_TRUE(json_parse_keeping_duplicates(nested(128, "1")));
  EXPECT_TRUE(json_parse_keeping_duplicates(nested(3), nullptr, 3));
  EXPECT_FALSE(json_parse_keeping_duplicates(nested(4), nullptr, 3));
  EXPECT_FALSE(json_parse_keeping_duplicates("{}", nullptr, 0));
  EXPECT_TRUE(json_parse_keeping_duplicates("7", nullptr, 0));
  // Far beyond the bound: refused without building (or copying) the depth.
  JsonParseFailure f;
  EXPECT_FALSE(json_parse_keeping_duplicates(nested(100000), &f));
  EXPECT_EQ(f.reason, "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, TooDeepKeepsTheShallowPartAndThePathToTheFault) {
  // The root, "args" and "request" take depths 1 to 3, so the arrays under the second "x" and
  // under "y" start at depth 4 and both run past 128.
  std::string text = R"({"key":"k","args":{"request":{"x":1,"x":)" + nested(100000) + R"(,"y":[)" +
                     nested(200) + R"(]}},"z":2})";
  JsonParseFailure f;
  ASSERT_FALSE(json_parse_keeping_duplicates(text, &f));
  ASSERT_TRUE(f.too_deep);
  const Json& pruned = f.too_deep->pruned;
  EXPECT_EQ(pruned["key"], "k");
  EXPECT_EQ(pruned["z"], 2);
  // Both too-deep arrays stand as null, each at the bound's depth.
  const auto& request = *pruned["args"]["request"].get_ptr<const Json::object_t*>();
  ASSERT_EQ(request.size(), 3u);
  const Json* deepest = &(request.begin() + 1)->second;  // depth 4
  // These 124 steps end at the array of depth 128, the last one built; its element at depth 129 is
  // the null.
  for (int depth = 4; depth < 128; ++depth) deepest = &deepest->at(0);
  ASSERT_TRUE(deepest->is_array());
  EXPECT_TRUE(deepest->at(0).is_null());
  const auto& path = f.too_deep->path;
  // One step for each level from the root to the cut array at depth 129: three members, then 125
  // array elements.
  ASSERT_EQ(path.size(), 128u);
  EXPECT_TRUE(path[0].member);
  EXPECT_EQ(path[0].key, "args");
  EXPECT_EQ(path[0].index, 1u);
  EXPECT_EQ(path[1].key, "request");
  EXPECT_EQ(path[2].key, "x");
  EXPECT_EQ(path[2].index, 1u);  // the second "x"
  EXPECT_FALSE(path[3].member);
  EXPECT_EQ(path[3].index, 0u);

  // A syntax fault as well: nothing is offered.
  JsonParseFailure broken;
  // The extra bracket makes the text malformed, so too_deep stays unset, yet the depth fault came
  // first and remains the reason.
  EXPECT_FALSE(json_parse_keeping_duplicates(nested(200) + "]", &broken));
  EXPECT_EQ(broken.reason, "recursion limit exceeded at line 1 column 129");
  EXPECT_FALSE(broken.too_deep);
}

// A file's content arrives as one long string: it is decoded apart from the
// parser, and must come out exactly as the parser's own lexer reads it, as a
// key or a value, beside short strings, or be refused as the lexer refuses it.
TEST(JsonParse, LongStringsReadAsTheLexerReadsThem) {
  // Adds whole pieces, so no escape is cut in half, until the body has at least 5000 bytes.
  // "abcdefgh" gives exactly 5000.
  auto long_string = [](std::string_view piece) {
    std::string body;
    while (body.size() < 5000) body += piece;
    return body;
  };
  const std::string_view valid[] = {
      "plain ascii ", "\\n\\t\\r\\b\\f", "\\\"quoted\\\"", "\\\\", "\\/", "\\u0041\\u00e9\\u20ac\\uFFFD",
      "\\u0000", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\\ud83d\\ude00", "x"};
  for (std::string_view piece : valid) {
    const std::string body = long_string(piece);
    const std::string text = "{\"short\":\"a\\nb\",\"" + body + "\":[\"" + body + "\",\"" + body +
                             "\"],\"short\":\"" + std::string(piece) + "\"}";
    auto ours = json_parse_keeping_duplicates(text);
    ASSERT_TRUE(ours) << piece;
    const Json reference = Json::parse(text);  // the lexer alone (the later "short" overwrites)
    const auto& members = *ours->get_ptr<const Json::object_t*>();
    ASSERT_EQ(members.size(), 3u) << piece;
    const auto& reference_members = *reference.get_ptr<const Json::object_t*>();
    ASSERT_EQ(reference_members.size(), 2u);
    // Overwriting leaves "short" at position 0 of the reference, so the long key is at position 1
    // on both sides.
    EXPECT_EQ((members.begin() + 1)->first, (reference_members.begin() + 1)->first) << piece;
    EXPECT_EQ((members.begin() + 1)->second, (reference_members.begin() + 1)->second) << piece;
    EXPECT_EQ((members.begin() + 2)->second, reference["short"]) << piece;
    EXPECT_EQ((*ours)["short"], "a\nb");
  }
  // Faults past the first few kilobytes: refused, at the fault's own place.
  struct Fault {
    std::string piece;
    std::string reason_part;
  };
  const Fault faults[] = {
      {"\t", "column 5003:"},      {"\xff", "column 5003:"},    {"\xed\xa0\x80", "column 5004:"},
      {"\\x", "column 5004:"},     {"\\ud800", "column 5009:"}, {"\\udc00\\u0041", "column 5008:"},
      {"\\u12", "column 5007:"},
  };
  for (const auto& f : faults) {
    const std::string text = "[\"" + long_string("abcdefgh") + f.piece + "tail\"]";
    JsonParseFailure failure;
    EXPECT_FALSE(json_parse_keeping_duplicates(text, &failure)) << f.piece;
    EXPECT_NE(failure.reason.find(f.reason_part), std::string::npos) << f.piece << ": " << failure.reason.substr(0, 60);
  }
  JsonParseFailure unclosed;
  EXPECT_FALSE(json_parse_keeping_duplicates("[\"" + long_string("abcdefgh"), &unclosed));
  EXPECT_EQ(unclosed.reason.rfind("EOF while parsing a string", 0), 0u) << unclosed.reason;
}

TEST(JsonDump, KeepsWriteOrderAndNeverThrows) {
  Json o = Json::object();
  o["zeta"] = 1;
  o["alpha"] = 2;
  EXPECT_EQ(json_dump(o), R"({"zeta":1,"alpha":2})");
  // The byte 0xff is never valid UTF-8, and the library's default dump would throw on it.
  EXPECT_NO_THROW(json_dump(Json(std::string("bad \xff utf8"))));
}

TEST(CanonicalJson, SortsKeysAtEveryLevel) {
  // "a" sorts before "aa" because a prefix comes first, and the object inside the array is sorted
  // too.
  auto v = json_parse_keeping_duplicates(R"({"b":[{"z":1,"a":2}],"a":"é","aa":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(canonical_json(*v), R"({"a":"é","aa":null,"b":[{"a":2,"z":1}]})");
}

}  // namespace
}  // namespace zarim
