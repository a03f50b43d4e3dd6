#pragma once
// The built-in instruction packages, decoded and checked by the same rules
// as an imported folder. Never written to disk.

#include <map>
#include <string>

#include "desktop/src/lib/result.h"
#include "desktop/src/skills/package_records.h"

namespace zarim {

using BuiltinPackages = std::map<std::string, Snapshot>;

Result<BuiltinPackages> builtin_instruction_packages();

}  // namespace zarim
