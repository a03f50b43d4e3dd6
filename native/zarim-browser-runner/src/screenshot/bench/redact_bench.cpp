// redact_screenshot_png on a screenshot-sized image (800 x 450 and the
// tallest, 800 x 1200) with a form's worth of rectangles. The goal is
// measured against the webview snapshot that produces the image (redaction
// at most as costly as the capture); this half runs without a display.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "desktop/src/files/testing/image_fixtures.h"
#include "native/zarim-browser-runner/src/screenshot/screenshot_image.h"

namespace {

// A page-like picture: flat background, bands of text-like noise.
zarim::RgbaImage page_like(std::uint32_t width, std::uint32_t height) {
  zarim::RgbaImage image = zarim::testing::solid_image(width, height, {250, 250, 250, 255});
  const zarim::RgbaImage noise = zarim::testing::noise_image(width, height, 11, false);
  for (std::uint32_t y = 0; y < height; ++y) {
    if ((y / 12) % 3 != 0) continue;
    for (std::uint32_t x = 40; x + 40 < width; ++x)
      for (int c = 0; c < 4; ++c) image.row(y)[x * 4 + c] = noise.row(y)[x * 4 + c];
  }
  return image;
}

void BM_RedactScreenshot(benchmark::State& state) {
  const auto width = static_cast<std::uint16_t>(state.range(0));
  const auto height = static_cast<std::uint16_t>(state.range(1));
  const auto png = zarim::testing::make_png(page_like(width, height), {.compression_level = 1});
  std::vector<zarim::runner::HostRect> rects;
  for (int i = 0; i < 12; ++i) rects.push_back({40, 30.0 + i * 30, 600, 50.0 + i * 30});
  for (auto _ : state) {
    auto out = zarim::runner::redact_screenshot_png(png, width, height, width, height, rects);
    if (!std::holds_alternative<std::vector<std::uint8_t>>(out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RedactScreenshot)->Args({800, 450})->Args({800, 1200})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
