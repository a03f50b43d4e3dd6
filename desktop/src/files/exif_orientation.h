#pragma once
// The orientation tag of an EXIF block, read with libexif.

#include <cstdint>
#include <span>

#include "desktop/src/files/image_types.h"

namespace zarim {

// `exif` is an EXIF block as JPEG's APP1 carries it ("Exif\0\0" and a TIFF
// structure) or a bare TIFF structure (PNG eXIf, WebP EXIF). An absent tag,
// a tag of the wrong type or a value outside 1..8, and a block that libexif
// cannot make sense of, all mean no transformation: the metadata is advisory
// and the pixels are still good.
Orientation orientation_from_exif(std::span<const std::uint8_t> exif);

}  // namespace zarim
