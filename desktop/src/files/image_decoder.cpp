/*
 * Sends a file to the decoder of its format and holds what the decoders share: one failure error
 * and one way to get a pixel buffer. The cause of a failure goes into the context, while the
 * returned error stays the same.
 */
#include "desktop/src/files/image_decoder.h"

namespace zarim {

ApiError image_decode_failed_error() {
  return new_api_error("image_decode_failed", "The selected image could not be decoded.");
}

ApiError DecodeContext::fail(std::string reason) {
  failure_reason = std::move(reason);
  return image_decode_failed_error();
}

Result<std::unique_ptr<ImageDecoder>> open_image_decoder(ImageFormat format,
                                                         std::span<const std::uint8_t> bytes,
                                                         DecodeContext& context) {
  switch (format) {
    case ImageFormat::kPng: return open_png_decoder(bytes, context);
    case ImageFormat::kJpeg: return open_jpeg_decoder(bytes, context);
    case ImageFormat::kGif: return open_gif_decoder(bytes, context);
    case ImageFormat::kWebp: return open_webp_decoder(bytes, context);
  }
  // Reached only by a value outside the cases above; failure_reason is left as it was.
  return image_decode_failed_error();
}

Result<RgbaImage> allocate_rgba(ImageSize size, DecodeContext& context) {
  const std::uint64_t bytes = size.area() * 4;
  if (size.width == 0 || size.height == 0) return context.fail("empty pixel buffer");
  // Compared in 64 bits before the cast, which could drop high bits where size_t is narrower. The
  // bytes are reserved before they are allocated: 4000 x 3000 takes 48,000,000.
  if (bytes > context.budget.limit() || !context.budget.reserve(static_cast<std::size_t>(bytes)))
    return context.fail("pixel buffer exceeds the decoder allocation limit");
  RgbaImage image;
  image.width = size.width;
  image.height = size.height;
  image.pixels = PixelBuffer(static_cast<std::size_t>(bytes));
  return image;
}

}  // namespace zarim
