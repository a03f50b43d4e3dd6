/*
 * Turns the embedded package texts into a map of checked snapshots keyed by package id. Each entry
 * is parsed, given its two files, validated and then inserted, and the first failure ends the
 * whole call, so a caller gets the full set or an error and never a partial map. Nothing is cached
 * here: every call decodes the texts again.
 */
#include "desktop/src/skills/builtin_packages.h"

#include "desktop/src/skills/builtin_texts.h"
#include "desktop/src/skills/package_json.h"
#include "desktop/src/skills/package_rules.h"

namespace zarim {

Result<BuiltinPackages> builtin_instruction_packages() {
  BuiltinPackages packages;
  for (const auto& text : builtin_package_texts()) {
    auto manifest = parse_manifest(text.manifest);
    // The parser's own result is replaced by one general error, so a caller cannot tell from it
    // which bundled text failed.
    if (!manifest) return package_invalid(kInvalidPackageData);
    // The manifest is moved out of the parse result, so it must be read from the snapshot from
    // here on.
    Snapshot snapshot{std::move(*manifest), {}};
    snapshot.files.emplace(text.skill_path, text.skill_text);
    snapshot.files.emplace(text.reference_path, text.reference_text);
    // Runs after both files are in place, so that the rules see the manifest together with its
    // files and not a half-filled snapshot.
    ZARIM_TRY(validate_package_manifest(snapshot));
    // A separate copy, because the snapshot that owns this id is moved into the map in the same
    // call that uses the id as key.
    std::string id = snapshot.manifest.id;
    // emplace keeps the existing entry when the key is taken and reports false, so a repeated id
    // becomes an error and does not silently drop a package.
    if (!packages.emplace(std::move(id), std::move(snapshot)).second) {
      return package_invalid("Duplicate bundled package identity.");
    }
  }
  return packages;
}

}  // namespace zarim
