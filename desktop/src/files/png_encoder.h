#pragma once
// PNG output of normalised images: 8-bit RGBA, zlib's fastest level, and
// libpng's adaptive choice of filter per row.

#include <cstdint>
#include <vector>

#include "desktop/src/files/image_types.h"
#include "desktop/src/lib/result.h"

namespace zarim {

// "image_normalize_failed" when libpng fails.
Result<std::vector<std::uint8_t>> encode_png_rgba8(const RgbaImage& image);

ApiError image_normalize_failed_error();

}  // namespace zarim
