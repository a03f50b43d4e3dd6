#pragma once
// Strict readers of plugin.json (Manifest) and packages.json (DiskState).
// The text must be exactly one JSON value; record rules are those listed in
// package_records.h. A failure is only a reason for diagnostics: callers
// report every one as "Invalid instruction-package data.".

#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"
#include "desktop/src/skills/package_records.h"

namespace zarim {

std::optional<Manifest> parse_manifest(std::string_view bytes, std::string* reason = nullptr);
std::optional<DiskState> parse_disk_state(std::string_view text, std::string* reason = nullptr);

// The same rules over an already parsed value.
std::optional<Manifest> decode_manifest(const Json& value, std::string& reason);

}  // namespace zarim
