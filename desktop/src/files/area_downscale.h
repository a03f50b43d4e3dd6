#pragma once
// Sizing and area-averaging downscale of RGBA images (ours: no packaged
// library averages by covered area with these rounding rules).

#include "desktop/src/files/image_types.h"

namespace zarim {

// The size an image of `from` pixels takes when scaled towards `box`:
// ratio = min(box.w / from.w, box.h / from.h) in double precision, each side
// rounded half away from zero and at least 1.
ImageSize downscale_size(ImageSize from, ImageSize box);

// `upright` when it lies within `box`, else downscale_size(upright, box).
ImageSize fit_size(ImageSize upright, ImageSize box);

// Each target pixel is the average of the source pixels under its area,
// pixels cut by the area's edge weighted by the part covered; each channel
// (alpha included) is averaged on its own. `to` must be no larger than the
// source in either side and at least 1 x 1.
RgbaImage area_downscale(const RgbaImage& source, ImageSize to);

}  // namespace zarim
