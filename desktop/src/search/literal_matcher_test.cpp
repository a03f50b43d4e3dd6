#include "desktop/src/search/literal_matcher.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <vector>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/search_results.h"
#include "desktop/src/search/substring_finder.h"

namespace zarim {
namespace {

struct Hit {
  std::uint64_t line;
  std::uint64_t column;
  std::string text;
  bool operator==(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << "{" << h.line << ":" << h.column << " '" << h.text << "'}";
}

std::vector<Hit> hits(std::string_view query, std::string_view text, bool case_sensitive = false) {
  LiteralMatcher matcher(query, case_sensitive);
  std::vector<Hit> out;
  matcher.search(text, [&](const LiteralHit& h) {
    out.push_back({h.line, h.column, std::string(h.line_text)});
    return true;
  });
  return out;
}

using Hits = std::vector<Hit>;

TEST(LiteralMatcherTest, PositionsLinesAndColumns) {
  EXPECT_EQ(hits("aa", "aaaa"), (Hits{{1, 1, "aaaa"}, {1, 3, "aaaa"}}));
  EXPECT_EQ(hits("a", "xä a"), (Hits{{1, 4, "xä a"}}));
  EXPECT_EQ(hits("b", "a\nb\n"), (Hits{{2, 1, "b"}}));
  EXPECT_EQ(hits("x", "x\r\n\r\nyx\r"), (Hits{{1, 1, "x"}, {3, 2, "yx\r"}}));
  EXPECT_EQ(hits("a", ""), Hits{});
  // A needle with a line feed or a carriage-return-and-line-feed never matches.
  EXPECT_EQ(hits("a\nb", "a\nb"), Hits{});
  EXPECT_EQ(hits("a\r", "a\r\nb"), Hits{});
}

TEST(LiteralMatcherTest, CaseFolding) {
  EXPECT_EQ(hits("Foo", "foo FOO fOo").size(), 3u);
  EXPECT_EQ(hits("Foo", "foo FOO fOo", true), Hits{});
  EXPECT_EQ(hits("foo", "FOO", true), Hits{});
  // Characters that lower to ASCII letters.
  EXPECT_EQ(hits("k", "\xE2\x84\xAA"), (Hits{{1, 1, "\xE2\x84\xAA"}}));  // KELVIN SIGN
  EXPECT_EQ(hits("xi", "aXİ"), (Hits{{1, 2, "aXİ"}}));
  // Non-ASCII needles and text; a lowercase form longer than its character
  // (U+023A to U+2C65) before the match keeps the column on the character.
  EXPECT_EQ(hits("ПРИВЕТ", "да, Привет"), (Hits{{1, 5, "да, Привет"}}));
  EXPECT_EQ(hits("é", "\xC8\xBAxÉ"), (Hits{{1, 3, "\xC8\xBAxÉ"}}));
  EXPECT_EQ(hits("a",
                 "\xC8\xBA"
                 "a\nİa"),
            (Hits{{1, 2,
                   "\xC8\xBA"
                   "a"},
                  {2, 2, "İa"}}));
  // A needle without letters is found without lowering anything.
  EXPECT_EQ(hits("==", "İ == K"), (Hits{{1, 3, "İ == K"}}));
  // A non-ASCII needle cannot be in ASCII text.
  EXPECT_EQ(hits("é", "plain ascii"), Hits{});
}

// The ASCII shortcut rests on this: outside ASCII, only U+0130 and U+212A
// have lowercase forms with ASCII bytes; and lowering changes the UTF-8
// length of a character only as the mapped search expects.
TEST(LiteralMatcherTest, LoweringFactsHoldForEveryCharacter) {
  std::vector<char32_t> ascii_producers;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string utf8;
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    utf8.assign(buf, static_cast<std::size_t>(n));
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) continue;
    const std::string lowered = unicode_lowercase(utf8);
    for (char b : lowered) {
      if (static_cast<unsigned char>(b) < 0x80) {
        ascii_producers.push_back(c);
        break;
      }
    }
    const std::size_t expected = c == 0x130 ? 3 : U8_LENGTH(u_tolower(static_cast<UChar32>(c)));
    EXPECT_EQ(lowered.size(), expected) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(ascii_producers, (std::vector<char32_t>{0x130, 0x212A}));
}

TEST(SubstringFinderTest, AgreesWithStdFindOnRandomText) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab\n\xC3\xA9";
  for (int round = 0; round < 300; ++round) {
    std::string hay(rng() % 200, 'a');
    for (char& c : hay) c = alphabet[rng() % alphabet.size()];
    std::string needle(1 + rng() % 6, 'a');
    for (char& c : needle) c = alphabet[rng() % alphabet.size()];
    SubstringFinder finder(needle);
    for (std::size_t from = 0; from <= hay.size(); from += 1 + rng() % 7) {
      ASSERT_EQ(finder.find(hay, from), hay.find(needle, from)) << hay << " / " << needle;
    }
  }
}

// '@' and '`' differ only in the bit that folds letters, so the vector
// filter lets '@' through for '`'; only letters may fold.
TEST(SubstringFinderTest, AsciiFoldedAgreesWithFindOnLoweredText) {
  std::mt19937 rng(11);
  const std::string alphabet = "aAbBzZ@`[{\n\xC3\xA9";
  const std::string needle_alphabet = "abz@`[{\n\xC3\xA9";
  for (int round = 0; round < 400; ++round) {
    std::string hay(rng() % 200, 'a');
    for (char& c : hay) c = alphabet[rng() % alphabet.size()];
    std::string needle(1 + rng() % 6, 'a');
    for (char& c : needle) c = needle_alphabet[rng() % needle_alphabet.size()];
    std::string lowered = hay;
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    SubstringFinder finder(needle);
    for (std::size_t from = 0; from <= hay.size(); from += 1 + rng() % 7) {
      ASSERT_EQ(finder.find_ascii_folded(hay, from), lowered.find(needle, from))
          << hay << " / " << needle;
    }
  }
}

TEST(SearchResultsTest, PreviewCutsAtFiveHundredCharacters) {
  const std::string exact(500, 'x');
  EXPECT_EQ(preview_line(exact), exact);
  std::string long_line;
  for (int i = 0; i < 501; ++i) long_line += "é";
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "é";
  EXPECT_EQ(preview_line(long_line), expected + "…");
}

}  // namespace
}  // namespace zarim
