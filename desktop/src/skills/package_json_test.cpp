#include "desktop/src/skills/package_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/src/skills/compact_json.h"
#include "desktop/src/skills/testing/package_fixtures.h"

namespace zarim {
namespace {

std::string with(std::string_view from, std::string_view to) {
  std::string s = testing::kValidManifestJson;
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  return s;
}

TEST(ParseManifest, AcceptsTheRecordAndItsPositionalForm) {
  auto m = parse_manifest(std::string("  \n") + testing::kValidManifestJson + "\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(serialize_manifest(*m), testing::kValidManifestJson);

  auto positional = parse_manifest(
      R"([2,"notes","Notes","1.0.0","d",[["base","1.0.0"]],[["notes","skills/notes/SKILL.md","s",[]]]])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->dependencies.at(0).id, "base");
  EXPECT_EQ(positional->skills.at(0).path, "skills/notes/SKILL.md");
}

TEST(ParseManifest, RefusesWhatTheRecordDoesNotAllow) {
  const std::string cases[] = {
      "",
      "{}",
      with(R"("id":"notes",)", ""),                                  // missing member
      with(R"("id":"notes",)", R"("id":"notes","id":"notes",)"),     // repeated member
      with(R"("id":"notes",)", R"("id":"notes","hooks":{},)"),       // extra member
      with(R"("id":"notes",)", R"("id":"notes","license":"MIT",)"),  // extra member
      with(R"("schema_version":1)", R"("schema_version":-1)"),
      with(R"("schema_version":1)", R"("schema_version":4294967296)"),
      with(R"("schema_version":1)", R"("schema_version":1.5)"),
      with(R"("schema_version":1)", R"("schema_version":"1")"),
      with(R"("id":"notes")", R"("id":7)"),
      with(R"("id":"notes",)", R"("id":"notes","dependencies":null,)"),
      with(R"("resources":["references/a.md"])", R"("resources":"references/a.md")"),
      with(R"("name":"notes",)", R"("name":"notes","extra":1,)"),  // extra skill member
      std::string(testing::kValidManifestJson) + " {}",              // two values
      std::string(testing::kValidManifestJson) + "x",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_manifest(text).has_value()) << text;
}

TEST(ParseDiskState, LastRepeatedMapKeyWinsButRecordMembersMustBeUnique) {
  auto s = parse_disk_state(
      R"({"version":1,"builtin":{"git":{"enabled":true,"epoch":"a"},"git":{"enabled":false,"epoch":"b"}},"installed":{}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->builtin.at("git").enabled);
  EXPECT_EQ(s->builtin.at("git").epoch, "b");
  EXPECT_TRUE(parse_disk_state(R"([1,{},{}])").has_value());
  const std::string refused[] = {
      "",
      "{}",
      R"({"version":1,"builtin":{},"installed":{},"extra":1})",
      R"({"version":1,"version":1,"builtin":{},"installed":{}})",
      R"({"version":1,"builtin":{"git":{"enabled":true}},"installed":{}})",
      R"({"version":1,"builtin":[],"installed":{}})",
      R"({"version":1,"builtin":{},"installed":{"x":{"snapshot":{"manifest":{},"files":{}},"toggle":{"enabled":true,"epoch":"e"}}}})",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_disk_state(text).has_value()) << text;
}

}  // namespace
}  // namespace zarim

namespace zarim {
namespace {

// Inputs kept from fuzzing and hand-made hostile seeds: each must be
// answered without a crash, and what decodes must round-trip.
TEST(PackageJsonFuzzSeeds, ReplayWithoutCrashing) {
  namespace fs = std::filesystem;
  std::size_t replayed = 0;
  for (const char* kind : {"manifest", "disk_state"}) {
    const fs::path dir = fs::path(ZARIM_SKILLS_TESTDATA) / "fuzz" / kind;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (std::string_view(kind) == "manifest") {
        if (auto m = parse_manifest(bytes)) {
          EXPECT_TRUE(parse_manifest(serialize_manifest(*m).value()).has_value());
        }
      } else if (auto s = parse_disk_state(bytes)) {
        EXPECT_TRUE(parse_disk_state(serialize_disk_state(*s).value()).has_value());
      }
      ++replayed;
    }
  }
  EXPECT_GE(replayed, 4u);
}

}  // namespace
}  // namespace zarim
