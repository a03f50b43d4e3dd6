#include "desktop/src/skills/package_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/src/skills/testing/package_fixtures.h"

namespace zarim {
namespace {

TEST(PackageNames, ReservedDeviceNames) {
  for (auto name : {"con", "PRN", "aux.md", "nul", "com1", "lpt9", "com01", "com+1", "COM9.txt", "lpt001"}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  for (auto name : {"com", "com0", "com10", "com+", "com-1", "lpt256", "console", "co", "", "com1x"}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}

TEST(PackageNames, PortableSlugs) {
  const std::string s64(64, 'a'), s65(65, 'a');
  for (std::string_view s : {std::string_view("a"), std::string_view("git"), std::string_view("my-pkg2"),
                             std::string_view("com10"), std::string_view(s64)}) {
    EXPECT_TRUE(is_portable_slug(s)) << s;
  }
  for (std::string_view s : {"", "Skills", "my_dir", "2pkg", "-a", "a.b", "aux", "com1", "é", s65.c_str()}) {
    EXPECT_FALSE(is_portable_slug(s)) << s;
  }
}

TEST(PackageNames, StableSemanticVersions) {
  for (auto v : {"0.0.0", "1.0.0", "10.20.30", "4294967295.0.1"}) EXPECT_TRUE(is_stable_semver(v)) << v;
  for (auto v : {"", "1.0", "01.0.0", "1.0.0.0", "^1.0.0", "1.0.0-rc1", "4294967296.0.0", "1..0", "+1.0.0", "a.b.c"}) {
    EXPECT_FALSE(is_stable_semver(v)) << v;
  }
}

TEST(PackageNames, PackageFilePaths) {
  for (auto p : {"a.md", "notes.txt", "references/format-boundaries.md", "com10.md", "com0.md", "a/b/c/d/e/f.md",
                 "A_b-c.d.md"}) {
    EXPECT_TRUE(is_package_file_path(p)) << p;
  }
  for (auto p : {"", "notes.MD", "notes.markdown", "notes", ".hidden.md", "a/../b.md", "a//b.md", "/a.md", "a/",
                 "con.md", "aux/a.md", "a./b.md", "a b.md", "a/b/c/d/e/f/g.md", "a.md.", "ü.md", "a\\b.md"}) {
    EXPECT_FALSE(is_package_file_path(p)) << p;
  }
  EXPECT_TRUE(is_package_file_path(std::string(237, 'a') + ".md"));
  EXPECT_FALSE(is_package_file_path(std::string(238, 'a') + ".md"));
}

TEST(PackageNames, SafeText) {
  EXPECT_TRUE(is_safe_text("Заметки", 96, false));
  EXPECT_TRUE(is_safe_text("a\tb\r\nc", 100, true));
  EXPECT_FALSE(is_safe_text("a\tb", 100, false));
  EXPECT_FALSE(is_safe_text("", 100, true));
  EXPECT_FALSE(is_safe_text(" \n\u3000 ", 100, true));
  EXPECT_FALSE(is_safe_text("a\u202eb", 100, true));
  EXPECT_FALSE(is_safe_text("a\u2066b", 100, true));
  EXPECT_FALSE(is_safe_text("a\u0085b", 100, true));
  EXPECT_FALSE(is_safe_text("a\x7f", 100, true));
  EXPECT_FALSE(is_safe_text("abcd", 3, true));
  EXPECT_FALSE(is_safe_text("key: AKIAIOSFODNN7EXAMPLQ", 100, true));
}

using Edit = std::function<void(Snapshot&)>;
struct RuleCase {
  const char* name;
  Edit edit;
  const char* message;  // nullptr: passes
};

TEST(ValidatePackageManifest, EachRuleInItsOrder) {
  const char* kBounds = "Unsupported package manifest or metadata bounds.";
  const char* kDeps = "Package dependencies must be distinct exact package IDs and stable semantic versions.";
  const char* kSkill = "Invalid or duplicate skill declaration.";
  const char* kResource = "Resources must be distinct relative Markdown or text files.";
  const char* kFiles = "Package files must match the manifest exactly; hooks and undeclared files are not supported.";
  const char* kFile = "A package file is oversized, ambiguous, unsafe, or contains a credential.";
  auto v2 = [](Snapshot& s) {
    s.manifest.schema_version = 2;
  };
  const RuleCase cases[] = {
      {"valid", [](Snapshot&) {}, nullptr},
      {"schema 3", [](Snapshot& s) { s.manifest.schema_version = 3; }, kBounds},
      {"id upper", [](Snapshot& s) { s.manifest.id = "Notes"; }, kBounds},
      {"tab in description", [](Snapshot& s) { s.manifest.description = "a\tb"; }, kBounds},
      {"long name", [](Snapshot& s) { s.manifest.name = std::string(97, 'n'); }, kBounds},
      {"version chars", [](Snapshot& s) { s.manifest.version = "1.0.0+x"; }, kBounds},
      {"no skills", [](Snapshot& s) { s.manifest.skills.clear(); }, kBounds},
      {"schema 1 dependency", [](Snapshot& s) { s.manifest.dependencies.push_back({"base", "1.0.0"}); }, kBounds},
      {"schema 2 version 1.0", [&](Snapshot& s) { v2(s); s.manifest.version = "1.0"; }, kBounds},
      {"schema 2 version 01.0.0", [&](Snapshot& s) { v2(s); s.manifest.version = "01.0.0"; }, kBounds},
      {"schema 2 valid", [&](Snapshot& s) { v2(s); s.manifest.dependencies.push_back({"base", "1.0.0"}); }, nullptr},
      {"nine dependencies", [&](Snapshot& s) {
         v2(s);
         for (int i = 0; i < 9; ++i) s.manifest.dependencies.push_back({"d" + std::to_string(i), "1.0.0"});
       }, kBounds},
      {"self dependency", [&](Snapshot& s) { v2(s); s.manifest.dependencies.push_back({"notes", "1.0.0"}); }, kDeps},
      {"twice", [&](Snapshot& s) {
         v2(s);
         s.manifest.dependencies.push_back({"base", "1.0.0"});
         s.manifest.dependencies.push_back({"base", "1.0.0"});
       }, kDeps},
      {"range", [&](Snapshot& s) { v2(s); s.manifest.dependencies.push_back({"base", "^1.0.0"}); }, kDeps},
      {"skill path", [](Snapshot& s) { s.manifest.skills[0].path = "skills/notes/skill.md"; }, kSkill},
      {"duplicate skill", [](Snapshot& s) { s.manifest.skills.push_back(s.manifest.skills[0]); }, kSkill},
      {"resource SKILL.md", [](Snapshot& s) { s.manifest.skills[0].resources = {"skill.md"}; }, kResource},
      {"resource twice", [](Snapshot& s) { s.manifest.skills[0].resources.push_back("references/a.md"); }, kResource},
      {"resource markdown", [](Snapshot& s) { s.manifest.skills[0].resources = {"a.markdown"}; }, kResource},
      {"undeclared file", [](Snapshot& s) { s.files["skills/notes/extra.md"] = "x"; }, kFiles},
      {"hooks", [](Snapshot& s) { s.files["hooks/run.md"] = "x"; }, kFiles},
      {"missing file", [](Snapshot& s) { s.files.erase("skills/notes/references/a.md"); }, kFiles},
      {"case twins", [](Snapshot& s) {
         s.manifest.skills[0].resources = {"a.md", "A.md"};
         s.files.erase("skills/notes/references/a.md");
         s.files["skills/notes/a.md"] = "x";
         s.files["skills/notes/A.md"] = "y";
       }, kFile},
      {"blank SKILL.md", [](Snapshot& s) { s.files["skills/notes/SKILL.md"] = "  \n\n "; }, kFile},
      {"bidi", [](Snapshot& s) { s.files["skills/notes/SKILL.md"] = "a\u202eb"; }, kFile},
      {"credential", [](Snapshot& s) {
         s.files["skills/notes/SKILL.md"] = "token ghp_" + std::string(36, 'A');
       }, kFile},
      {"16384 bytes", [](Snapshot& s) { s.files["skills/notes/SKILL.md"] = std::string(16384, 'a'); }, nullptr},
      {"16385 bytes", [](Snapshot& s) { s.files["skills/notes/SKILL.md"] = std::string(16385, 'a'); }, kFile},
      {"package total", [](Snapshot& s) {
         s.manifest.skills[0].resources.clear();
         s.files.erase("skills/notes/references/a.md");
         for (int i = 0; i < 16; ++i) {
           const std::string r = "r" + std::to_string(i) + ".md";
           s.manifest.skills[0].resources.push_back(r);
           s.files["skills/notes/" + r] = std::string(16384, 'a');
         }
       }, kFile},
  };
  for (const auto& c : cases) {
    Snapshot s = testing::valid_snapshot();
    c.edit(s);
    Status st = validate_package_manifest(s);
    if (c.message == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().code, "skill_package_invalid") << c.name;
      EXPECT_EQ(st.error().message, c.message) << c.name;
      EXPECT_FALSE(st.error().details.has_value());
    }
  }
}

}  // namespace
}  // namespace zarim
