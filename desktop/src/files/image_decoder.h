#pragma once
// One interface over the four image decoders. A decoder is opened over the
// whole file in memory and reads only the header; the caller checks the
// reported dimensions before asking for any pixel. The pixel buffer and the
// codec's own memory come out of one budget: libpng's and zlib's allocations
// through libpng's allocator hook, libjpeg's through its memory limit, and
// the full-size planes that libwebp is known to need by charging them before
// it runs (giflib's own buffers are small and fixed). A hostile file costs at
// most the budget.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "desktop/src/files/image_types.h"
#include "desktop/src/lib/result.h"

namespace zarim {

inline constexpr std::size_t kDecoderAllocationLimit = std::size_t{512} << 20;

// Bytes a decoder may hold at once. Not thread-safe: one decode uses it.
class DecoderMemoryBudget {
 public:
  explicit DecoderMemoryBudget(std::size_t limit) : limit_(limit) {}

  // Takes `bytes` from the budget; false (and nothing taken) beyond the limit.
  bool reserve(std::size_t bytes) {
    if (bytes > limit_ - in_use_) return false;
    in_use_ += bytes;
    if (in_use_ > peak_) peak_ = in_use_;
    return true;
  }
  void release(std::size_t bytes) { in_use_ -= bytes < in_use_ ? bytes : in_use_; }

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return in_use_; }
  std::size_t peak() const { return peak_; }

 private:
  std::size_t limit_;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
};

// What one decode shares between its steps: the memory budget and, after a
// failure, the reason (for tests and diagnostics; never shown to users).
struct DecodeContext {
  DecoderMemoryBudget budget{kDecoderAllocationLimit};
  std::string failure_reason;

  // Records the reason and returns "image_decode_failed".
  ApiError fail(std::string reason);
};

class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;

  // Width and height as the file's header states them, before orientation.
  virtual ImageSize dimensions() const = 0;
  // The EXIF orientation where the format carries one; kNone otherwise.
  virtual Result<Orientation> orientation() = 0;
  // Every pixel as 8-bit RGBA, in stored orientation. Called at most once.
  virtual Result<RgbaImage> decode() = 0;
};

ApiError image_decode_failed_error();

// Opens the decoder of `format` over `bytes`, which must outlive it. Reads the
// header only; a file whose header cannot be read fails "image_decode_failed".
Result<std::unique_ptr<ImageDecoder>> open_image_decoder(ImageFormat format,
                                                         std::span<const std::uint8_t> bytes,
                                                         DecodeContext& context);

// The per-format constructors behind open_image_decoder.
Result<std::unique_ptr<ImageDecoder>> open_png_decoder(std::span<const std::uint8_t> bytes,
                                                       DecodeContext& context);
Result<std::unique_ptr<ImageDecoder>> open_jpeg_decoder(std::span<const std::uint8_t> bytes,
                                                        DecodeContext& context);
Result<std::unique_ptr<ImageDecoder>> open_gif_decoder(std::span<const std::uint8_t> bytes,
                                                       DecodeContext& context);
Result<std::unique_ptr<ImageDecoder>> open_webp_decoder(std::span<const std::uint8_t> bytes,
                                                        DecodeContext& context);

// An RGBA buffer of the given size, taken from the context's budget and left
// uninitialised (the decoder writes every pixel); "image_decode_failed" when
// the budget cannot hold it.
Result<RgbaImage> allocate_rgba(ImageSize size, DecodeContext& context);

}  // namespace zarim
