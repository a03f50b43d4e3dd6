// The three matchers, the path filter and the result limit over an index
// built by hand.

#include "desktop/src/project_index/index_search.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

// The defaulted equality lets a whole vector of hits be compared at once, so the expectations fix
// the order of matches as well as their places.
struct Hit {
  std::string path;
  std::uint64_t line;
  std::uint64_t column;
  bool operator==(const Hit&) const = default;
};

// gtest finds this by the argument's namespace and prints a mismatch as "a.txt:1:2" rather than as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << h.path << ":" << h.line << ":" << h.column;
}

// The 7 skipped files are an arbitrary nonzero count, so LimitAndTruncation can tell that the
// search carries the index's own figure into its outcome.
ProjectIndexCacheEntry entry_of(std::vector<IndexedDocument> documents, bool truncated = false) {
  ProjectIndex index;
  index.workspace_root_digest = "d";
  index.files_skipped = 7;
  index.truncated = truncated;
  index.documents = std::move(documents);
  return make_project_index_entry(std::move(index));
}

IndexedDocument doc(std::string path, std::vector<IndexedLine> lines) {
  IndexedDocument d;
  d.path = std::move(path);
  d.lines = std::move(lines);
  return d;
}

// Leaves `path_prefix` and `max_results` unset, so no path is filtered out and the default limit
// holds until a test sets them.
SearchProjectIndexRequest query(std::string text, ProjectIndexQueryKind kind,
                                bool case_sensitive = false) {
  SearchProjectIndexRequest r;
  r.query = std::move(text);
  r.kind = kind;
  r.case_sensitive = case_sensitive;
  return r;
}

// A failed search is recorded as a test failure here and then yields an empty list. Without that
// check, an expectation of no hits would also pass on an error.
std::vector<Hit> hits(const ProjectIndexCacheEntry& entry, const SearchProjectIndexRequest& r) {
  auto outcome = search_loaded_index(entry, r);
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().code);
  std::vector<Hit> out;
  if (!outcome.ok()) return out;
  for (const SearchMatch& m : outcome->matches) out.push_back({m.path, m.line, m.column});
  return out;
}

using K = ProjectIndexQueryKind;

TEST(IndexSearch, TextMatchesTheFirstOccurrencePerLine) {
  // Lower-casing turns "İ" into two characters, so "äb" in "İx ÄB" is found at column 5 although
  // it stands at 4 in the stored preview. In "xäb äb" only the first occurrence, at column 2,
  // counts.
  const auto entry = entry_of({doc("a.txt", {{1, "xäb äb", {}}, {2, "nothing", {}}}),
                               doc("b.txt", {{4, "İx ÄB", {}}, {5, "AB ab", {}}})});
  EXPECT_EQ(hits(entry, query("ÄB", K::kText)),
            (std::vector<Hit>{{"a.txt", 1, 2}, {"b.txt", 4, 5}}));
  // With case kept, "ä" is not "a" and "AB" is not "ab", which leaves the second word of "AB ab"
  // at column 4.
  EXPECT_EQ(hits(entry, query("ab", K::kText, true)),
            (std::vector<Hit>{{"b.txt", 5, 4}}));
  // Blanks around the query do not count.
  EXPECT_EQ(hits(entry, query("  nothing\t", K::kText)), (std::vector<Hit>{{"a.txt", 2, 1}}));
  // A query across two lines never matches the join between them.
  EXPECT_TRUE(hits(entry, query("nothing\nİx", K::kText)).empty());
}

TEST(IndexSearch, FindTextColumnCountsInTheLoweredText) {
  EXPECT_EQ(find_text_column("xäb", "ÄB", false), 2u);
  EXPECT_EQ(find_text_column("xäb", "ÄB", true), std::nullopt);
  // "İ" lowers to two characters, so "x" moves one column right.
  EXPECT_EQ(find_text_column("İx", "X", false), 3u);
  // The needle comes first here, while find_text_column takes the preview first; swapping the
  // arguments would still compile.
  EXPECT_TRUE(text_contains("", "abc"));
  EXPECT_FALSE(text_contains("d", "abc"));
}

TEST(IndexSearch, ReferenceMatchesWholeAsciiTokens) {
  const auto entry = entry_of({doc("r.js", {{1, "foo(bar)", {}},
                                            {2, "x.foo", {}},
                                            {3, "foobar foo_bar", {}},
                                            {4, "FOO", {}},
                                            {5, "é foo", {}},
                                            {6, "foox foo", {}},
                                            {7, "\u212Aoo koo", {}}})});
  // Columns count characters, not bytes: in "é foo" the two-byte "é" is one column, so "foo"
  // starts at 3.
  EXPECT_EQ(hits(entry, query("foo", K::kReference)),
            (std::vector<Hit>{{"r.js", 1, 1}, {"r.js", 2, 3}, {"r.js", 4, 1}, {"r.js", 5, 3},
                              {"r.js", 6, 6}}));
  EXPECT_EQ(hits(entry, query("foo", K::kReference, true)),
            (std::vector<Hit>{{"r.js", 1, 1}, {"r.js", 2, 3}, {"r.js", 5, 3}, {"r.js", 6, 6}}));
  EXPECT_TRUE(hits(entry, query("foo-bar", K::kReference)).empty());
  // The Kelvin sign is no token character, whatever its lower case.
  EXPECT_EQ(hits(entry, query("koo", K::kReference)), (std::vector<Hit>{{"r.js", 7, 5}}));
}

TEST(IndexSearch, SymbolMatchesAtTheSymbolsColumn) {
  // The second field of each line is its preview and the third its symbols. The match is made
  // against the symbols, but the reported column is where the symbol stands in the preview.
  const auto entry = entry_of({doc("s.rs", {{1, "pub async fn run_task(x)", {"run_task"}},
                                            {2, "let a = 1; const b = 2", {"a", "b"}},
                                            {3, "plain", {}}})});
  // "Run" is lower-cased and matches the start of "run_task", so part of a symbol is enough; the
  // symbol begins at column 14 of the preview.
  EXPECT_EQ(hits(entry, query("Run", K::kSymbol)), (std::vector<Hit>{{"s.rs", 1, 14}}));
  EXPECT_TRUE(hits(entry, query("Run", K::kSymbol, true)).empty());
  EXPECT_EQ(hits(entry, query("  ", K::kSymbol)),
            (std::vector<Hit>{{"s.rs", 1, 14}, {"s.rs", 2, 5}}));
  EXPECT_EQ(hits(entry, query("b", K::kSymbol)), (std::vector<Hit>{{"s.rs", 2, 18}}));
}

TEST(IndexSearch, QueryAndPrefixChecks) {
  const auto entry = entry_of({doc("src", {{1, "x", {}}}), doc("src/a.ts", {{1, "x", {}}}),
                               doc("srcx/a.ts", {{1, "x", {}}})});
  // Symbol queries are left out because a blank one is accepted there, as
  // SymbolMatchesAtTheSymbolsColumn shows.
  for (K kind : {K::kText, K::kReference}) {
    for (const char* blank : {"", "  \t"}) {
      auto r = search_loaded_index(entry, query(blank, kind));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, "invalid_index_query");
      EXPECT_EQ(r.error().message,
                "The project index query must contain between 1 and 256 characters.");
    }
  }
  // The length is checked after trimming: 258 characters with the blanks, but 256 without them,
  // which is just allowed. One more character is refused.
  EXPECT_TRUE(search_loaded_index(entry, query(" " + std::string(256, 'x') + " ", K::kText)).ok());
  EXPECT_FALSE(search_loaded_index(entry, query(std::string(257, 'x'), K::kText)).ok());

  // A null `code` marks a prefix that must be accepted; otherwise `paths` is unused and the error
  // code is compared.
  struct Case {
    const char* prefix;
    std::vector<std::string> paths;
    const char* code;
  };
  // A prefix matches the path itself and what lies below it, so "src" takes "src/a.ts" but not
  // "srcx/a.ts". A trailing slash, a leading "./" and backslashes are normalized first. A blank
  // prefix means no filter, whereas "." is an error.
  for (const Case& c : {Case{"src", {"src", "src/a.ts"}, nullptr},
                        Case{"src/", {"src", "src/a.ts"}, nullptr},
                        Case{"./src", {"src", "src/a.ts"}, nullptr},
                        Case{"src\\a.ts", {"src/a.ts"}, nullptr},
                        Case{"  ", {"src", "src/a.ts", "srcx/a.ts"}, nullptr},
                        Case{".", {}, "invalid_relative_path"},
                        Case{"../x", {}, "path_traversal_rejected"},
                        Case{"/abs", {}, "absolute_path_rejected"}}) {
    auto r = query("x", K::kText);
    r.path_prefix = c.prefix;
    auto outcome = search_loaded_index(entry, r);
    if (c.code) {
      ASSERT_FALSE(outcome.ok()) << c.prefix;
      EXPECT_EQ(outcome.error().code, c.code) << c.prefix;
      continue;
    }
    ASSERT_TRUE(outcome.ok()) << c.prefix;
    std::vector<std::string> paths;
    for (const auto& m : outcome->matches) paths.push_back(m.path);
    EXPECT_EQ(paths, c.paths) << c.prefix;
    // Documents outside the prefix are not counted as scanned. The sizes agree because every
    // document here holds exactly one matching line.
    EXPECT_EQ(outcome->files_scanned, c.paths.size()) << c.prefix;
  }
}

TEST(IndexSearch, LimitAndTruncation) {
  std::vector<IndexedLine> lines;
  // 600 hits in the first document exceed the largest permitted limit, so the search stops before
  // reaching "b" in each case.
  for (std::uint64_t i = 1; i <= 600; ++i) lines.push_back({i, "hit", {}});
  const auto entry = entry_of({doc("a", lines), doc("b", {{1, "hit", {}}})});
  struct Case {
    std::optional<std::uint64_t> max;
    std::size_t matches;
  };
  // A limit of 0 is raised to 1, an absent one becomes 100, and both 600 and 1000 are cut to 500.
  for (const Case& c : {Case{0, 1}, Case{std::nullopt, 100}, Case{1000, 500}, Case{600, 500}}) {
    auto r = query("hit", K::kText);
    r.max_results = c.max;
    auto outcome = search_loaded_index(entry, r);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->matches.size(), c.matches);
    EXPECT_TRUE(outcome->truncated);
    EXPECT_EQ(outcome->files_scanned, 1u);  // stopped inside the first document
    EXPECT_EQ(outcome->files_skipped, 7u);
  }
  // Exactly the limit found is truncated; fewer is not, unless the index is.
  const auto small = entry_of({doc("a", {{1, "hit", {}}, {2, "hit", {}}})});
  auto r = query("hit", K::kText);
  r.max_results = 2;
  EXPECT_TRUE(search_loaded_index(small, r)->truncated);
  r.max_results = 3;
  EXPECT_FALSE(search_loaded_index(small, r)->truncated);
  EXPECT_TRUE(search_loaded_index(entry_of({doc("a", {{1, "hit", {}}})}, true), r)->truncated);
}

}  // namespace
}  // namespace zarim
