/*
 * Shrinks RGBA images by averaging the source area under each target pixel, and works out target
 * sizes that keep the proportions. A size is chosen first, then area_downscale computes one table
 * of weights per axis. Each source row is reduced to the target width, and the reduced rows are
 * summed by the row weights. Values stay floats until a target row is complete, so rounding to
 * bytes happens once.
 */
#include "desktop/src/files/area_downscale.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

namespace zarim {
namespace {

// For each target index along one axis: the source indices its area covers
// and the share of each, the shares summing to one.
struct AxisWeights {
  std::vector<std::uint32_t> first;  // first source index
  std::vector<std::uint32_t> offset; // into `weights`; size targets + 1
  std::vector<float> weights;

  std::uint32_t count(std::size_t i) const { return offset[i + 1] - offset[i]; }
};

// Going from 5 to 2, the scale is 2.5. Target 0 covers 0 to 2.5 and takes sources 0, 1 and 2 with
// shares 0.4, 0.4 and 0.2; target 1 takes 2, 3 and 4 with 0.2, 0.4 and 0.4. Source 2 is split
// between both.
AxisWeights axis_weights(std::uint32_t source, std::uint32_t target) {
  AxisWeights axis;
  axis.first.resize(target);
  axis.offset.resize(std::size_t{target} + 1);
  const double scale = static_cast<double>(source) / target;
  axis.weights.reserve(std::size_t{target} * (static_cast<std::size_t>(scale) + 2));
  for (std::uint32_t i = 0; i < target; ++i) {
    const double begin = i * scale;
    // Rounding can push the last product slightly past the source, so the end is capped there.
    const double end = std::min<double>((i + 1) * scale, source);
    const auto lo = static_cast<std::uint32_t>(begin);
    auto hi = static_cast<std::uint32_t>(std::ceil(end));
    // Each target gets at least one source index, and none at or beyond the source's end, which
    // would make the callers read outside the image.
    hi = std::min(std::max(hi, lo + 1), source);
    axis.first[i] = lo;
    axis.offset[i] = static_cast<std::uint32_t>(axis.weights.size());
    double total = 0;
    const std::size_t at = axis.weights.size();
    for (std::uint32_t j = lo; j < hi; ++j) {
      const double covered = std::min<double>(j + 1, end) - std::max<double>(j, begin);
      axis.weights.push_back(static_cast<float>(std::max(covered, 0.0)));
      total += std::max(covered, 0.0);
    }
    // Dividing by the summed coverage rather than by the scale absorbs rounding, so an evenly
    // coloured area keeps its value.
    for (std::size_t k = at; k < axis.weights.size(); ++k)
      axis.weights[k] = static_cast<float>(axis.weights[k] / total);
  }
  // The closing entry lets count() work for the last target too.
  axis.offset[target] = static_cast<std::uint32_t>(axis.weights.size());
  return axis;
}

// One source row reduced to the target width, as floats.
void reduce_row(const std::uint8_t* row, const AxisWeights& axis, std::uint32_t target, float* out) {
  for (std::uint32_t x = 0; x < target; ++x) {
    const std::uint8_t* p = row + std::size_t{axis.first[x]} * 4;
    const float* w = axis.weights.data() + axis.offset[x];
    const std::uint32_t n = axis.count(x);
    float r = 0, g = 0, b = 0, a = 0;
    for (std::uint32_t k = 0; k < n; ++k, p += 4) {
      r += w[k] * p[0];
      g += w[k] * p[1];
      b += w[k] * p[2];
      a += w[k] * p[3];
    }
    out[4 * x + 0] = r;
    out[4 * x + 1] = g;
    out[4 * x + 2] = b;
    out[4 * x + 3] = a;
  }
}

// Rounds halves up, so 127.5 becomes 128. The limits are tested before the cast because converting
// an out-of-range float to an integer is undefined.
std::uint8_t to_channel(float v) {
  const float rounded = v + 0.5f;
  if (rounded <= 0) return 0;
  if (rounded >= 255) return 255;
  return static_cast<std::uint8_t>(rounded);
}

}  // namespace

// The smaller ratio wins so that both sides fit: 4000 by 3000 in a 1000 by 1000 box gives 0.25 and
// so 1000 by 750. Both source sides must be nonzero. A box larger than the image would enlarge it,
// which fit_size rules out first.
ImageSize downscale_size(ImageSize from, ImageSize box) {
  const double ratio = std::min(static_cast<double>(box.width) / from.width,
                                static_cast<double>(box.height) / from.height);
  auto side = [ratio](std::uint32_t n) {
    const double scaled = std::round(n * ratio);
    // A very thin image must not lose a side: 5000 by 1 at ratio 0.2 would round to height 0, and
    // is kept at 1.
    return scaled < 1 ? std::uint32_t{1} : static_cast<std::uint32_t>(scaled);
  };
  return {side(from.width), side(from.height)};
}

ImageSize fit_size(ImageSize upright, ImageSize box) {
  if (upright.width <= box.width && upright.height <= box.height) return upright;
  return downscale_size(upright, box);
}

RgbaImage area_downscale(const RgbaImage& source, ImageSize to) {
  // The weights are meant for shrinking only. The check vanishes when NDEBUG is defined, so
  // callers must keep to these limits themselves.
  assert(to.width >= 1 && to.height >= 1 && to.width <= source.width && to.height <= source.height);
  const AxisWeights columns = axis_weights(source.width, to.width);
  const AxisWeights rows = axis_weights(source.height, to.height);

  RgbaImage out;
  out.width = to.width;
  out.height = to.height;
  out.pixels = PixelBuffer(std::size_t{to.width} * to.height * 4);

  const std::size_t row_floats = std::size_t{to.width} * 4;
  std::vector<float> reduced(row_floats);
  std::vector<float> accumulated(row_floats);
  // Adjacent target rows share at most their boundary source row: keep the
  // last reduced row so that it is reduced once.
  std::uint32_t reduced_index = UINT32_MAX;

  for (std::uint32_t y = 0; y < to.height; ++y) {
    std::fill(accumulated.begin(), accumulated.end(), 0.0f);
    const float* w = rows.weights.data() + rows.offset[y];
    const std::uint32_t n = rows.count(y);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t source_y = rows.first[y] + k;
      // For 5 rows reduced to 2, source row 2 ends the first target row and starts the second, so
      // it is reduced once and used with two weights. The starting index matches no real row,
      // which forces the first reduction.
      if (source_y != reduced_index) {
        reduce_row(source.row(source_y), columns, to.width, reduced.data());
        reduced_index = source_y;
      }
      const float weight = w[k];
      for (std::size_t i = 0; i < row_floats; ++i) accumulated[i] += weight * reduced[i];
    }
    std::uint8_t* dst = out.row(y);
    for (std::size_t i = 0; i < row_floats; ++i) dst[i] = to_channel(accumulated[i]);
  }
  return out;
}

}  // namespace zarim
