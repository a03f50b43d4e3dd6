// libFuzzer target: the packages.json reader and the store's state check. A
// decoded state must write as compact JSON that reads back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/src/skills/builtin_packages.h"
#include "desktop/src/skills/compact_json.h"
#include "desktop/src/skills/package_json.h"
#include "desktop/src/skills/package_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zarim::BuiltinPackages builtin = zarim::builtin_instruction_packages().value();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = zarim::parse_disk_state(text);
  if (!state) return 0;
  auto written = zarim::serialize_disk_state(*state);
  if (!written) std::abort();
  auto again = zarim::parse_disk_state(*written);
  if (!again || zarim::serialize_disk_state(*again) != written) std::abort();
  (void)zarim::validate_package_store_state(builtin, *state);
  return 0;
}
