#pragma once
// Turning a stored image upright by its EXIF orientation.

#include "desktop/src/files/image_types.h"

namespace zarim {

// The size of the image once the orientation is applied.
ImageSize oriented_size(ImageSize stored, Orientation orientation);

// A new image with the orientation applied (the input when it is kNone).
RgbaImage apply_orientation(RgbaImage image, Orientation orientation);

}  // namespace zarim
