/*
 * Pins down the bundled packages from two sides. One test goes through the decoded map and checks
 * ids, manifest fields and file counts; the other walks the raw texts and checks their layout,
 * size, encoding and the names that must agree between manifest and skill text. Adding, renaming
 * or reordering a package therefore means updating the expected ids and the headings here too.
 */
#include "desktop/src/skills/builtin_packages.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/security/secret_pattern.h"
#include "desktop/src/skills/builtin_texts.h"
#include "desktop/src/skills/package_json.h"

namespace zarim {
namespace {

TEST(BuiltinPackages, EightValidPackagesOrderedById) {
  auto packages = builtin_instruction_packages();
  // Stops the test on failure, since the loop below dereferences the result.
  ASSERT_TRUE(packages.ok()) << packages.error().message;
  std::vector<std::string> ids;
  for (const auto& [id, snapshot] : *packages) {
    ids.push_back(id);
    const Manifest& m = snapshot.manifest;
    EXPECT_EQ(m.schema_version, 1u);
    EXPECT_EQ(m.version, "1.0.0");
    EXPECT_TRUE(m.dependencies.empty());
    // An assertion and not an expectation, because the next lines index skills[0]; the check on
    // resources below does the same for resources[0].
    ASSERT_EQ(m.skills.size(), 1u);
    EXPECT_EQ(m.skills[0].name, id);
    // Ties three names together: the id, the skill name and the folder. For git the path must be
    // skills/git/SKILL.md.
    EXPECT_EQ(m.skills[0].path, "skills/" + id + "/SKILL.md");
    ASSERT_EQ(m.skills[0].resources.size(), 1u);
    EXPECT_TRUE(m.skills[0].resources[0].starts_with("references/"));
    // The skill text and its one reference. If both had the same path the map would keep one of
    // them and the count would be 1.
    EXPECT_EQ(snapshot.files.size(), 2u);
  }
  // The ids come out in the map's byte order and not in the order of the source table, which
  // starts with documents and ends with git.
  EXPECT_EQ(ids, (std::vector<std::string>{"browser", "design", "development", "documents", "git",
                                           "presentations", "research", "spreadsheets"}));
  // One name and one description compared in full, Cyrillic included, to show that the text comes
  // through parsing unchanged.
  EXPECT_EQ(packages->at("browser").manifest.name, "Браузер / Browser");
  EXPECT_EQ(packages->at("git").manifest.description,
            "Безопасная проверка Git-репозитория / read-only Git repository inspection in zarim Code workspaces.");
}

TEST(BuiltinPackages, TextsFollowTheirShape) {
  // Matched to the texts by position, so this list follows the order of the source table, not the
  // sorted order of the ids above. A ninth package needs a ninth heading, or the index would run
  // past the end.
  const char* headings[] = {"Documents", "Spreadsheets", "Presentations", "Research",
                            "Design",    "Development",  "Browser",       "Git"};
  std::size_t i = 0;
  for (const auto& t : builtin_package_texts()) {
    // Pretty-printed manifests with two-space indentation and a final line feed.
    EXPECT_TRUE(t.manifest.starts_with("{\n  \"schema_version\": 1,\n")) << i;
    // The raw literal has to close on a line of its own after the last brace; otherwise the final
    // line feed is lost.
    EXPECT_TRUE(t.manifest.ends_with("\n}\n")) << i;
    auto m = parse_manifest(t.manifest);
    ASSERT_TRUE(m.has_value());
    // The front matter must open the file at its first byte, with the same name as the manifest
    // id.
    EXPECT_TRUE(t.skill_text.starts_with("---\nname: " + m->id + "\ndescription: ")) << m->id;
    // Matches the end of the front matter, one blank line and the title as a single run, so an
    // extra blank line or another title fails.
    EXPECT_NE(t.skill_text.find("\n---\n\n# " + std::string(headings[i]) + "\n"), std::string_view::npos) << m->id;
    // The skill text must link to its reference by exactly the relative path that the manifest
    // lists; renaming the file in one place alone fails here.
    EXPECT_NE(t.skill_text.find("](" + m->skills[0].resources[0] + ")"), std::string_view::npos) << m->id;
    for (auto text : {t.manifest, t.skill_text, t.reference_text}) {
      // Counted in bytes, not characters, so a Cyrillic letter uses two of the 16,384.
      EXPECT_LE(text.size(), 16384u);
      EXPECT_TRUE(is_valid_utf8(text));
      EXPECT_FALSE(contains_secret(text));
      // Line feed is the one control character below 0x20 that is allowed, so tabs and carriage
      // returns fail. The cast matters where char is signed: the bytes of Cyrillic letters would
      // be negative and fail the comparison.
      for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << m->id;
    }
    const bool instructions_only = m->id == "browser" || m->id == "git";
    // Comparing the two booleans checks both directions: browser and git must end with this
    // sentence, and the other packages must not.
    EXPECT_EQ(t.skill_text.ends_with("This package contains instructions only and installs nothing.\n"),
              instructions_only)
        << m->id;
    ++i;
  }
}

}  // namespace
}  // namespace zarim
