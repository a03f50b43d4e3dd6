// WebP through libwebp. The container is parsed completely by the demuxer
// first (a truncated or inconsistent file fails there); a still image is
// decoded straight into the pixel buffer, an animation yields its first
// frame composed on the canvas. libwebp has no allocation hook, so the
// buffers it is known to need at full size are charged to the budget before
// it runs.

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "desktop/src/files/exif_orientation.h"
#include "desktop/src/files/image_decoder.h"

namespace zarim {
namespace {

struct DemuxDelete {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
struct AnimDecoderDelete {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

class WebpDecoder final : public ImageDecoder {
 public:
  WebpDecoder(std::span<const std::uint8_t> bytes, DecodeContext& context)
      : bytes_(bytes), context_(context) {}

  Status open() {
    if (WebPGetFeatures(bytes_.data(), bytes_.size(), &features_) != VP8_STATUS_OK)
      return context_.fail("webp: unreadable header");
    WebPData data{bytes_.data(), bytes_.size()};
    demux_.reset(WebPDemux(&data));
    if (!demux_) return context_.fail("webp: malformed or truncated container");
    size_ = {WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_WIDTH),
             WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_HEIGHT)};
    return ok_status();
  }

  ImageSize dimensions() const override { return size_; }

  Result<Orientation> orientation() override {
    if ((WebPDemuxGetI(demux_.get(), WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) == 0) return Orientation::kNone;
    WebPChunkIterator chunk{};
    if (!WebPDemuxGetChunk(demux_.get(), "EXIF", 1, &chunk)) return Orientation::kNone;
    const Orientation orientation = orientation_from_exif({chunk.chunk.bytes, chunk.chunk.size});
    WebPDemuxReleaseChunkIterator(&chunk);
    return orientation;
  }

  Result<RgbaImage> decode() override {
    ZARIM_ASSIGN_OR_RETURN(RgbaImage image, allocate_rgba(size_, context_));
    const std::size_t canvas_bytes = image.pixels.size();
    if (features_.has_animation) {
      // The animation decoder keeps the current and the previous canvas.
      if (!context_.budget.reserve(2 * canvas_bytes)) return context_.fail("webp: animation exceeds the budget");
      return decode_first_frame(std::move(image));
    }
    // The lossless decoder holds a full-size ARGB plane of its own.
    if (!context_.budget.reserve(canvas_bytes)) return context_.fail("webp: decoder exceeds the budget");
    if (static_cast<std::uint32_t>(features_.width) != size_.width ||
        static_cast<std::uint32_t>(features_.height) != size_.height)
      return context_.fail("webp: frame and canvas differ");
    if (WebPDecodeRGBAInto(bytes_.data(), bytes_.size(), image.pixels.data(), image.pixels.size(),
                           static_cast<int>(image.row_bytes())) == nullptr)
      return context_.fail("webp: pixel data could not be decoded");
    return image;
  }

 private:
  Result<RgbaImage> decode_first_frame(RgbaImage image) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return context_.fail("webp: animation options");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPData data{bytes_.data(), bytes_.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDelete> decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder) return context_.fail("webp: animation could not be opened");
    WebPAnimInfo info{};
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != size_.width ||
        info.canvas_height != size_.height)
      return context_.fail("webp: animation canvas differs from the header");
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr)
      return context_.fail("webp: first frame could not be decoded");
    std::memcpy(image.pixels.data(), canvas, image.pixels.size());
    return image;
  }

  std::span<const std::uint8_t> bytes_;
  DecodeContext& context_;
  WebPBitstreamFeatures features_{};
  std::unique_ptr<WebPDemuxer, DemuxDelete> demux_;
  ImageSize size_;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_webp_decoder(std::span<const std::uint8_t> bytes,
                                                        DecodeContext& context) {
  auto decoder = std::make_unique<WebpDecoder>(bytes, context);
  ZARIM_TRY(decoder->open());
  return std::unique_ptr<ImageDecoder>(std::move(decoder));
}

}  // namespace zarim
