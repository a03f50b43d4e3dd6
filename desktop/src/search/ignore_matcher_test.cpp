/*
 * Compares IgnoreMatcher with a plain scan that asks every line in turn, newest first. One test
 * generates ignore files and paths at random and checks both the decisions and the single globs;
 * the other builds a nested pair of rule sets with and without a matcher and compares the results
 * of is_ignored_by_rules. Neither states which answer is right for a path, just that both ways
 * agree.
 */
#include "desktop/src/search/ignore_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "desktop/src/search/ignore_rules.h"

namespace zarim {
namespace {

// The reference answer: the lines newest first, each glob by simulation.
std::optional<bool> decide_line_by_line(const std::vector<IgnorePattern>& patterns,
                                        std::string_view path, bool is_directory) {
  // The first hit from the end is the newest matching line, so it decides alone. Neither the
  // tables nor the quick shapes are involved, which keeps this answer independent of the code
  // under test.
  for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
    if (it->directory_only && !is_directory) continue;
    if (it->glob.matches_by_simulation(path)) return !it->negated;
  }
  return std::nullopt;
}

// Names chosen to collide often, with non-ASCII and (in paths only) invalid
// bytes, so that every shape meets near misses.
const std::vector<std::string> kNames = {"a",   "b",     "ab",  "abc", "x.c",  "x.h",
                                         "a.c", "bc",    "é",   "éa",  "build", "log",
                                         ".c",  "a.tar", "c.a", "ba"};
// The third entry is the valid two-byte encoding of "é"; the others hold bytes that decode to
// characters of their own. "a.c" with a stray A9 behind it must not count as a name ending in
// ".c".
const std::vector<std::string> kPathOnly = {"\xFF", "a\xC3", "\xC3\xA9", "a.c\xA9"};

std::string random_line(std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  std::string body;
  // Fourteen kinds of line with equal chance. Together they cover the quick shapes as well as
  // general globs, so lookups and one-by-one matching compete within the same file.
  switch (std::uniform_int_distribution<int>(0, 13)(rng)) {
    case 0: body = pick(kNames); break;                                  // name
    case 1: body = "*" + pick(kNames); break;                            // suffix
    case 2: body = pick(kNames) + "*"; break;                            // prefix
    case 3: body = "/" + pick(kNames); break;                            // anchored name
    case 4: body = pick(kNames) + "/" + pick(kNames); break;             // anchored path
    case 5: body = "/" + pick(kNames) + "/*" + pick(kNames); break;      // general
    case 6: body = "**/" + pick(kNames); break;
    case 7: body = pick(kNames) + "/**"; break;
    case 8: body = pick(kNames) + "/**/" + pick(kNames); break;
    case 9: body = "?" + pick(kNames); break;
    case 10: body = "[ab]" + pick(kNames); break;
    case 11: body = pick(kNames) + "*" + pick(kNames); break;
    case 12: body = chance(50) ? "*" : "**"; break;
    // The backslash makes the "!" part of the name, in contrast to the one that may be put in
    // front below to negate the line.
    default: body = "\\!" + pick(kNames); break;
  }
  std::string line;
  // Negation and the directory mark are drawn independently of the body, so any kind of line can
  // carry either or both.
  if (chance(25)) line += "!";
  line += body;
  if (chance(20)) line += "/";
  return line;
}

std::string random_path(std::mt19937& rng) {
  // One to four components joined by single separators, with none at the start or end. About one
  // component in ten comes from kPathOnly.
  const int depth = std::uniform_int_distribution<int>(1, 4)(rng);
  std::string path;
  for (int i = 0; i < depth; ++i) {
    if (i > 0) path += '/';
    if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) {
      path += kPathOnly[std::uniform_int_distribution<std::size_t>(0, kPathOnly.size() - 1)(rng)];
    } else {
      path += kNames[std::uniform_int_distribution<std::size_t>(0, kNames.size() - 1)(rng)];
    }
  }
  return path;
}

TEST(IgnoreMatcherTest, AgreesWithLineByLineMatchingOnGeneratedFiles) {
  // A fixed seed makes a failure repeatable with the same standard library; the failure message
  // also prints the whole file and the path.
  std::mt19937 rng(20261214);
  // 120 files with 100 paths each, asked as file and as directory, give 24000 compared decisions.
  for (int file = 0; file < 120; ++file) {
    std::string text;
    const int lines = std::uniform_int_distribution<int>(1, 60)(rng);
    for (int i = 0; i < lines; ++i) text += random_line(rng) + "\n";
    auto patterns = parse_ignore_file(text);
    ASSERT_TRUE(patterns.has_value()) << text;
    const IgnoreMatcher matcher(*patterns);
    // Each parsed pattern must be counted, whichever table it went to.
    ASSERT_EQ(matcher.pattern_count(), patterns->size());
    for (int p = 0; p < 100; ++p) {
      const std::string path = random_path(rng);
      for (const bool is_directory : {false, true}) {
        ASSERT_EQ(matcher.decide(path, is_directory),
                  decide_line_by_line(*patterns, path, is_directory))
            << "file:\n" << text << "path " << path << " directory " << is_directory;
      }
      // Checks each glob alone as well, because a wrong quick answer of a line that a newer one
      // overrules would not show in the decision.
      for (const IgnorePattern& pattern : *patterns) {
        ASSERT_EQ(pattern.glob.matches(path), pattern.glob.matches_by_simulation(path))
            << "path " << path;
      }
    }
  }
}

TEST(IgnoreMatcherTest, NestedFilesDecideAsWithoutTheMatcher) {
  // The same two files compiled and left line by line.
  const std::string root = "*.c\n!keep*\nbuild/\n/top\n";
  // The nested file reverses some of the root's answers: the root excludes names ending in ".c"
  // and re-includes "keep*", while this one does the opposite for "x.c" and "keep.c".
  const std::string sub = "!x.c\nkeep.c\n*\n!*.h\n";
  auto make = [](std::string base, const std::string& text, bool compiled) {
    auto set = std::make_shared<IgnoreRuleSet>();
    set->base_relative = std::move(base);
    set->patterns = *parse_ignore_file(text);
    // Both variants hold the same patterns; the matcher is the sole difference, so a differing
    // result must come from it.
    if (compiled) set->matcher = IgnoreMatcher(set->patterns);
    return std::shared_ptr<const IgnoreRuleSet>(set);
  };
  // Both lists name the root set first and the nested one second, so order cannot cause a
  // difference.
  const IgnoreRuleList compiled{make("", root, true), make("sub", sub, true)};
  const IgnoreRuleList by_line{make("", root, false), make("sub", sub, false)};
  // Includes near misses: "subx/a.c" shares its first letters with the base "sub" but lies outside
  // it, and "other/top" has the name of the anchored "/top" at another depth.
  for (const char* path : {"a.c", "keep.c", "sub/x.c", "sub/keep.c", "sub/y.h", "sub/z",
                           "build", "sub/build", "top", "sub/top", "other/top", "subx/a.c"}) {
    for (const bool is_directory : {false, true}) {
      EXPECT_EQ(is_ignored_by_rules(compiled, path, is_directory),
                is_ignored_by_rules(by_line, path, is_directory))
          << path << " directory " << is_directory;
    }
  }
}

}  // namespace
}  // namespace zarim
