#pragma once
// Pixel buffers and the small value types of the image pipeline.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace zarim {

enum class ImageFormat { kPng, kJpeg, kGif, kWebp };

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::uint64_t area() const { return std::uint64_t{width} * height; }
  bool operator==(const ImageSize&) const = default;
};

// The bytes of an image, left uninitialised when allocated: every producer
// of pixels writes each one, so zero-filling a buffer of up to 160 MB would
// be wasted work, and the pages of a buffer that a truncated file never
// reaches are never touched, so they cost no memory.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  explicit PixelBuffer(std::size_t size) : bytes_(new std::uint8_t[size]), size_(size) {}
  explicit PixelBuffer(std::span<const std::uint8_t> bytes) : PixelBuffer(bytes.size()) {
    if (size_ != 0) std::memcpy(bytes_.get(), bytes.data(), size_);
  }
  PixelBuffer(const PixelBuffer& other) : PixelBuffer(std::span<const std::uint8_t>(other.data(), other.size())) {}
  PixelBuffer& operator=(const PixelBuffer& other) {
    if (this != &other) *this = PixelBuffer(other);
    return *this;
  }
  PixelBuffer(PixelBuffer&& other) noexcept
      : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  PixelBuffer& operator=(PixelBuffer&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  bool operator==(const PixelBuffer& other) const {
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data(), other.data(), size_) == 0);
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// 8-bit RGBA, four bytes per pixel, rows top to bottom without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer pixels;

  ImageSize size() const { return {width, height}; }
  std::size_t row_bytes() const { return std::size_t{width} * 4; }
  std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * row_bytes(); }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * row_bytes(); }
};

// The eight EXIF orientations, numbered as the tag numbers them.
enum class Orientation : std::uint8_t {
  kNone = 1,
  kFlipHorizontal = 2,
  kRotate180 = 3,
  kFlipVertical = 4,
  kRotate90FlipHorizontal = 5,  // transpose
  kRotate90 = 6,                // clockwise
  kRotate270FlipHorizontal = 7, // transverse
  kRotate270 = 8,
};

// Whether the orientation exchanges width and height.
inline bool orientation_swaps_sides(Orientation o) {
  return static_cast<int>(o) >= static_cast<int>(Orientation::kRotate90FlipHorizontal);
}

}  // namespace zarim
