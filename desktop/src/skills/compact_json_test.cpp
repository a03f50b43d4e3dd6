/*
 * Compares the writer's output byte for byte, first for single strings and then for whole records,
 * because revisions are hashes of that output.
 */
#include "desktop/src/skills/compact_json.h"

#include <gtest/gtest.h>

#include "desktop/src/skills/testing/package_fixtures.h"

namespace zarim {
namespace {

TEST(CompactJson, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control-byte case passes an explicit length because its literal starts with a NUL. Slash,
  // 0x7f and text beyond ASCII must come out unescaped.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"/ \x7f", "\"/ \x7f\""},
      {"Тест ✓ 😀", "\"Тест ✓ 😀\""},
  };
  for (const auto& c : cases) {
    CompactJsonWriter w;
    w.string(c.in);
    EXPECT_EQ(w.take(), c.out) << c.out;
  }
}

TEST(CompactJson, RefusesStringsThatAreNotUtf8) {
  // In order: a byte UTF-8 never uses, an overlong NUL, the surrogate U+D800, a three-byte
  // sequence cut short, and U+110000, one past the last code point.
  for (std::string bad : {std::string("\xff"), std::string("\xc0\x80"), std::string("\xed\xa0\x80"),
                          std::string("a\xe2\x82"), std::string("\xf4\x90\x80\x80")}) {
    CompactJsonWriter w;
    w.string(bad);
    EXPECT_FALSE(w.take().has_value());
  }
}

TEST(CompactJson, WritesRecordsInMemberOrderAndMapsSorted) {
  Snapshot s = testing::valid_snapshot();
  EXPECT_EQ(serialize_manifest(s.manifest), testing::kValidManifestJson);
  s.manifest.schema_version = 2;
  s.manifest.dependencies.push_back({"base", "1.2.3"});
  EXPECT_TRUE(serialize_manifest(s.manifest).value().starts_with(
            R"({"schema_version":2,"id":"notes","name":"Notes","version":"1.0.0","description":"Note taking rules.",)"
            R"("dependencies":[{"id":"base","version":"1.2.3"}],"skills":[)"));

  DiskState state;
  // git goes in before browser, yet browser must be written first.
  state.builtin["git"] = Toggle{false, "E"};
  state.builtin["browser"] = Toggle{true, "D"};
  EXPECT_EQ(serialize_disk_state(state),
            R"({"version":1,"builtin":{"browser":{"enabled":true,"epoch":"D"},"git":{"enabled":false,"epoch":"E"}},"installed":{}})");
  EXPECT_EQ(serialize_toggle(Toggle{true, "builtin"}), R"({"enabled":true,"epoch":"builtin"})");
}

}  // namespace
}  // namespace zarim
