// libFuzzer target: EXIF orientation over arbitrary blocks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/src/files/exif_orientation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int value = static_cast<int>(zarim::orientation_from_exif({data, size}));
  if (value < 1 || value > 8) std::abort();
  return 0;
}
