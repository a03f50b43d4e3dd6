// libFuzzer target: the plugin.json reader. A decoded manifest must write
// as compact JSON that reads back to the same bytes, and the package rules
// must answer for it without crashing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/src/skills/compact_json.h"
#include "desktop/src/skills/package_json.h"
#include "desktop/src/skills/package_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = zarim::parse_manifest(bytes);
  if (!manifest) return 0;
  auto written = zarim::serialize_manifest(*manifest);
  if (!written) std::abort();  // parsed strings are always UTF-8
  auto again = zarim::parse_manifest(*written);
  if (!again || zarim::serialize_manifest(*again) != written) std::abort();
  zarim::Snapshot snapshot{std::move(*manifest), {}};
  (void)zarim::validate_package_manifest(snapshot);
  return 0;
}
