// The index file: the exact bytes written, the time form, and what the
// reader accepts and refuses.

#include "desktop/src/project_index/index_format.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Two documents that between them cover the awkward encodings: a quote in a path, a tab in a
// preview, a line with no symbols, a document with no modification time and no lines, and a
// non-ASCII path. kSmallIndexText is the same index as text, so a change here needs the matching
// change there.
ProjectIndex small_index() {
  ProjectIndex index;
  index.workspace_root_digest = std::string(64, 'a');
  index.updated_at = "2025-03-01T10:20:30.125+00:00";
  index.files_reused = 1;
  index.files_skipped = 2;
  index.truncated = false;
  IndexedDocument a;
  a.path = "src/a \"q\".ts";
  a.size_bytes = 12;
  a.modified_at = "2025-03-01T10:20:30.000Z";
  a.sha256 = std::string(64, 'b');
  a.lines.push_back({1, "fn main()", {"main"}});
  a.lines.push_back({3, "tab\there", {}});
  IndexedDocument b;
  b.path = "é.txt";
  b.sha256 = std::string(64, 'c');
  index.documents = {a, b};
  return index;
}

// The literals are raw, so `\"` and `\t` are the two-character JSON escapes, while small_index
// holds the real quote and tab. The tests below cut and replace pieces of this text by exact
// spelling.
constexpr std::string_view kSmallIndexText =
    R"j({"version":1,"workspace_root_digest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)j"
    R"j("updated_at":"2025-03-01T10:20:30.125+00:00","files_reused":1,"files_skipped":2,)j"
    R"j("truncated":false,"documents":[{"path":"src/a \"q\".ts","size_bytes":12,)j"
    R"j("modified_at":"2025-03-01T10:20:30.000Z","sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)j"
    R"j("lines":[{"number":1,"preview":"fn main()","symbols":["main"]},{"number":3,"preview":"tab\there"}]},)j"
    R"j({"path":"é.txt","size_bytes":0,"modified_at":null,"sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)j"
    R"j("lines":[]}]})j";

// The encoder appends, so the comparison with the whole text relies on `out` starting empty.
TEST(IndexFormat, WritesTheCompactFileInMemberOrder) {
  std::string out;
  encode_project_index(small_index(), out);
  EXPECT_EQ(out, kSmallIndexText);
}

// Digits come in groups of three: 100'000'000 ns is written ".100", not ".1", and 125'500'000 ns
// needs six digits because it is 125,500 whole microseconds. The 1 ns case needs a system_clock
// that ticks in nanoseconds, since the cast would truncate it to zero on a coarser one.
TEST(IndexFormat, TimeHasTheFewestFractionDigits) {
  const system_clock::time_point base{std::chrono::seconds(1740824430)};  // 2025-03-01T10:20:30
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  for (const Case& c : {Case{0, "2025-03-01T10:20:30+00:00"},
                        Case{125'000'000, "2025-03-01T10:20:30.125+00:00"},
                        Case{100'000'000, "2025-03-01T10:20:30.100+00:00"},
                        Case{125'500'000, "2025-03-01T10:20:30.125500+00:00"},
                        Case{1'000, "2025-03-01T10:20:30.000001+00:00"},
                        Case{1, "2025-03-01T10:20:30.000000001+00:00"}}) {
    EXPECT_EQ(format_index_time(base + std::chrono::duration_cast<system_clock::duration>(
                                           nanoseconds(c.nanos))),
              c.text);
  }
}

// Encoding the parsed index again compares every written field at once. The last two checks pin
// how absence is read: null becomes an empty optional, and a left-out "symbols" an empty list.
TEST(IndexFormat, ReadsWhatItWrites) {
  std::string reason;
  auto parsed = parse_project_index(kSmallIndexText, {}, &reason);
  ASSERT_TRUE(parsed) << reason;
  std::string again;
  encode_project_index(*parsed, again);
  EXPECT_EQ(again, kSmallIndexText);
  EXPECT_FALSE(parsed->documents[1].modified_at);
  EXPECT_TRUE(parsed->documents[0].lines[1].symbols.empty());
}

TEST(IndexFormat, ReadsAnyOrderWhiteSpaceAndUnknownMembers) {
  // Unknown members sit at the top, document and line levels, some nested, and "modified_at" is
  // absent. "d", "t" and "ab" are accepted as digest, time and hash, so the reader asks only that
  // these be strings, not that they have the documented shape.
  const std::string text = R"j( {
    "extra": {"nested": [1, {"deep": [[[]]]}, null], "x": true},
    "documents": [ {
        "lines": [ {"symbols": ["run"], "preview": "fn run()", "note": {"a": [1]}, "number": 4} ],
        "sha256": "ab", "size_bytes": 7, "path": "a.rs", "more": null
    } ],
    "truncated": true, "files_skipped": 0, "files_reused": 0,
    "updated_at": "t", "workspace_root_digest": "d", "version": 1, "tail": [1, 2]
  } )j";
  std::string reason;
  auto parsed = parse_project_index(text, {}, &reason);
  ASSERT_TRUE(parsed) << reason;
  EXPECT_TRUE(parsed->truncated);
  ASSERT_EQ(parsed->documents.size(), 1u);
  const IndexedDocument& doc = parsed->documents[0];
  EXPECT_EQ(doc.path, "a.rs");
  EXPECT_EQ(doc.size_bytes, 7u);
  EXPECT_FALSE(doc.modified_at);
  ASSERT_EQ(doc.lines.size(), 1u);
  EXPECT_EQ(doc.lines[0].number, 4u);
  EXPECT_EQ(doc.lines[0].symbols, std::vector<std::string>{"run"});
}

// Nearly every case makes one edit to text that ReadsWhatItWrites shows to be accepted, so a
// refusal comes from that edit.
TEST(IndexFormat, RefusesDuplicateMissingAndMistypedMembers) {
  const std::string good(kSmallIndexText);
  // Changes the first occurrence only. If `from` is not found, the expectation names it and
  // std::string::replace then throws for the npos position.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
  };
  // Renaming a member, as in "docs" or "lynes", keeps the JSON well formed and leaves an unknown
  // member, so only the missing name can cause the refusal. 4294967296 is 2^32, one more than an
  // unsigned 32-bit version can hold, and 12.0 is refused although its value is whole. The null
  // digest case moves the old string into an unknown "z" for the same reason.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"duplicate version", replaced("{\"version\":1,", "{\"version\":1,\"version\":1,")},
      {"duplicate unknown", replaced("{\"version\":1,", "{\"x\":1,\"version\":1,\"x\":2,")},
      {"duplicate path", replaced("\"size_bytes\":12,", "\"size_bytes\":12,\"path\":\"b\",")},
      {"duplicate preview", replaced("\"number\":1,", "\"number\":1,\"preview\":\"x\",")},
      {"missing version", replaced("\"version\":1,", "")},
      {"missing documents", replaced(",\"documents\":[", ",\"docs\":[")},
      {"missing sha256", replaced("\"sha256\":\"bbbb", "\"sha\":\"bbbb")},
      {"missing lines", replaced("\"lines\":[]", "\"lynes\":[]")},
      {"missing number", replaced("{\"number\":3,", "{")},
      {"missing preview", replaced(",\"preview\":\"tab\\there\"", "")},
      {"version as text", replaced("{\"version\":1,", "{\"version\":\"1\",")},
      {"version too large", replaced("{\"version\":1,", "{\"version\":4294967296,")},
      {"negative count", replaced("\"files_reused\":1", "\"files_reused\":-1")},
      {"fractional size", replaced("\"size_bytes\":12", "\"size_bytes\":12.0")},
      {"truncated as number", replaced("\"truncated\":false", "\"truncated\":0")},
      {"null digest", replaced("\"workspace_root_digest\":\"aaaa", "\"workspace_root_digest\":null,\"z\":\"aaaa")},
      {"modified_at number", replaced("\"modified_at\":null", "\"modified_at\":5")},
      {"symbol not text", replaced("[\"main\"]", "[\"main\",5]")},
      {"symbols object", replaced("[\"main\"]", "{}")},
      {"document not object", replaced(",{\"path\":\"é.txt\"", ",[]")},
      {"trailing text", good + "x"},
      {"two values", good + "{}"},
      {"not an object", "[]"},
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"invalid UTF-8", replaced("é.txt", "\xff.txt")},
  };
  // Only the refusal is checked, not the reason text, so rewording a reason breaks nothing here.
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(parse_project_index(text)) << name;
  }
}

// The limits are inclusive, given as documents then lines: two of each pass at {2, 2}, and
// lowering either one to 1 is enough to refuse the file.
TEST(IndexFormat, RefusesDocumentsAndLinesBeyondItsLimits) {
  const std::string text(kSmallIndexText);  // 2 documents, 2 lines
  EXPECT_TRUE(parse_project_index(text, {2, 2}));
  EXPECT_FALSE(parse_project_index(text, {1, 2}));
  EXPECT_FALSE(parse_project_index(text, {2, 1}));
}

}  // namespace
}  // namespace zarim
