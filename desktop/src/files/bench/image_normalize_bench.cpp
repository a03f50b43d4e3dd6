// Normalising a 4000 x 3000 photo (JPEG and PNG) into the 1600 x 1200 PNG of
// a workspace image read, beside `vipsthumbnail` making a 1600 x 1200 PNG
// from the same files. The inputs are made on first use in --inputs=DIR
// (default: a fresh directory under TMPDIR): a synthetic photo with smooth
// shading, edges and a little sensor-like noise.
//
//   image_normalize_bench [--inputs=DIR] [benchmark flags]
//
// compare_with_vipsthumbnail.py runs this and prints the ratios.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/src/files/image_normalizer.h"
#include "desktop/src/files/testing/image_fixtures.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the command
// runs in the benchmark's own environment.
extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;

// Set by main before the benchmarks run; both benchmark functions build their paths from it.
fs::path g_inputs;

// The same size gives the same pixels on every run, because the noise starts from a fixed seed.
// Shapes are placed by fractions of the width and height, so they scale with the image.
RgbaImage synthetic_photo(std::uint32_t width, std::uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels = PixelBuffer(std::size_t{width} * height * 4);
  // State of a xorshift generator. It must not start at zero, because shifts and xors would then
  // yield zero for ever.
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const double fx = double(x) / width, fy = double(y) / height;
      const double sky = 120 + 100 * fy;
      // The amplitude jumps from 12 to 60 where fy passes 0.45, which puts a hard horizontal edge
      // into the smooth shading.
      const double hills = 60 * std::sin(fx * 9 + std::sin(fy * 5) * 2) * (fy > 0.45 ? 1 : 0.2);
      // The radius is a fraction of each side, so at 4000 x 3000 the disc is an ellipse reaching
      // 320 pixels sideways and 240 up and down.
      const double disc = std::hypot(fx - 0.7, fy - 0.25) < 0.08 ? 90 : 0;
      // From -3 to 3, drawn once per pixel and added to all three colours, so the noise changes
      // brightness rather than hue.
      const int noise = int(state % 7) - 3;
      // Clamped before the cast, since converting a double outside the range of the byte type is
      // undefined.
      auto channel = [&](double v) { return static_cast<std::uint8_t>(std::clamp(v + noise, 0.0, 255.0)); };
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
      p[0] = channel(sky * 0.55 + hills + disc);
      p[1] = channel(sky * 0.75 + hills * 0.8 + disc * 0.8);
      p[2] = channel(sky - hills * 0.5);
      p[3] = 255;
    }
  }
  return image;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Files that already exist are reused without looking at their content, so after a change to
// synthetic_photo they have to be deleted to take effect.
void make_inputs(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path jpeg = dir / "photo-4000x3000.jpg";
  const fs::path png = dir / "photo-4000x3000.png";
  const fs::path tiny = dir / "tiny-16x16.png";
  if (!fs::exists(tiny)) write_file(tiny, testing::make_png(testing::gradient_image(16, 16)));
  // Both photos come from the same pixels, so if either is absent both are written again.
  if (fs::exists(jpeg) && fs::exists(png)) return;
  const RgbaImage photo = synthetic_photo(4000, 3000);
  write_file(jpeg, testing::make_jpeg(photo, {.quality = 90}));
  write_file(png, testing::make_png(photo));
}

// Times normalize_image on bytes already in memory; the file is read once, outside the timed loop.
void normalize(benchmark::State& state, const char* name, ImageFormat format) {
  const std::vector<std::uint8_t> bytes = read_file(g_inputs / name);
  for (auto _ : state) {
    // A new context for each pass, so that every decode starts with the full memory budget.
    DecodeContext context;
    auto png = normalize_image(format, bytes, context);
    if (!png.ok()) {
      state.SkipWithError(png.error().code.c_str());
      return;
    }
    benchmark::DoNotOptimize(png->png.data());
  }
  state.counters["inputBytes"] = static_cast<double>(bytes.size());
}

// The whole command, as a user would run it: start-up included.
void vipsthumbnail(benchmark::State& state, const char* name) {
  const std::string input = (g_inputs / name).string();
  const std::string output = (g_inputs / "vips-out.png").string();
  std::vector<std::string> args = {"vipsthumbnail", input, "--size", "1600x1200", "-o", output};
  // These pointers lead into the strings of args, which must therefore stay unchanged while the
  // loop runs. The list ends with a null pointer, as posix_spawnp requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    // Looks the command up in PATH and returns an error number directly, not through errno.
    if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("vipsthumbnail not found (Debian libvips-tools)");
      return;
    }
    int status = 0;
    // Waiting inside the loop puts the whole life of the process into the measured time and leaves
    // no zombie behind.
    waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a child
    // killed by a signal also counts as failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("vipsthumbnail failed");
      return;
    }
  }
}

// What the command costs before it does any work.
BENCHMARK_CAPTURE(vipsthumbnail, startup_16x16, "tiny-16x16.png")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall-clock time is what makes the two sides comparable: the command works in a child process,
// whose CPU time is not this process's own.
BENCHMARK_CAPTURE(normalize, jpeg_4000x3000, "photo-4000x3000.jpg", ImageFormat::kJpeg)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(vipsthumbnail, jpeg_4000x3000, "photo-4000x3000.jpg")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(normalize, png_4000x3000, "photo-4000x3000.png", ImageFormat::kPng)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(vipsthumbnail, png_4000x3000, "photo-4000x3000.png")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zarim

// Takes out --inputs= and passes everything else, the program name included, on to the benchmark
// library.
int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--inputs=", 9) == 0) {
      // Skips the 9 characters of "--inputs=". An empty value leaves the path empty, so the
      // default below applies.
      zarim::g_inputs = argv[i] + 9;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (zarim::g_inputs.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    zarim::g_inputs = std::filesystem::path(tmp ? tmp : "/tmp") / "zarim-image-bench";
  }
  // Runs before any benchmark, so making the photos is never timed.
  zarim::make_inputs(zarim::g_inputs);
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
