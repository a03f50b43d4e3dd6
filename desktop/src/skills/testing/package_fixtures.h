#pragma once
// Test support: small valid packages to mutate one rule at a time.

#include <string>

#include "desktop/src/skills/package_records.h"

namespace zarim::testing {

// A schema-1 package "notes" with one skill "notes" declaring
// "references/a.md"; both files hold short clean text.
inline Snapshot valid_snapshot(std::string id = "notes") {
  Snapshot s;
  s.manifest.schema_version = 1;
  s.manifest.id = id;
  s.manifest.name = "Notes";
  s.manifest.version = "1.0.0";
  s.manifest.description = "Note taking rules.";
  s.manifest.skills.push_back(
      ManifestSkill{"notes", "skills/notes/SKILL.md", "Write notes.", {"references/a.md"}});
  s.files["skills/notes/SKILL.md"] = "# Notes\n\nWrite short notes.\n";
  s.files["skills/notes/references/a.md"] = "Reference text.\n";
  return s;
}

inline const char* kValidManifestJson =
    R"({"schema_version":1,"id":"notes","name":"Notes","version":"1.0.0","description":"Note taking rules.",)"
    R"("skills":[{"name":"notes","path":"skills/notes/SKILL.md","description":"Write notes.",)"
    R"("resources":["references/a.md"]}]})";

}  // namespace zarim::testing
