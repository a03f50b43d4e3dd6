#pragma once
// The texts of the eight built-in packages, held in the program: each a
// pretty-printed plugin.json, its one skill's SKILL.md and one reference file.

#include <array>
#include <string_view>

namespace zarim {

struct BuiltinPackageText {
  std::string_view manifest;
  std::string_view skill_path;
  std::string_view skill_text;
  std::string_view reference_path;
  std::string_view reference_text;
};

const std::array<BuiltinPackageText, 8>& builtin_package_texts();

}  // namespace zarim
