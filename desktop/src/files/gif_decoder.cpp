// GIF through giflib, record by record (never DGifSlurp, which would hold
// every frame). The image is the first frame on the logical screen, the rest
// of the screen transparent; later frames of an animation are not read, so a
// long animation costs no more than its first frame. A frame that does not
// lie within the logical screen is refused: it would make the header's size
// a lie.

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "desktop/src/files/image_decoder.h"

namespace zarim {
namespace {

constexpr std::size_t kMaxFrameBytesPerPixel = 2;

struct MemoryReader {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

int read_gif_from_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  if (length <= 0) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length),
                                              reader->bytes.size() - reader->offset);
  if (n == 0) return 0;
  std::memcpy(out, reader->bytes.data() + reader->offset, n);
  reader->offset += n;
  return static_cast<int>(n);
}

std::string gif_error_text(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? text : "giflib error " + std::to_string(code);
}

class GifDecoder final : public ImageDecoder {
 public:
  GifDecoder(std::span<const std::uint8_t> bytes, DecodeContext& context) : context_(context) {
    reader_.bytes = bytes;
  }
  ~GifDecoder() override {
    if (gif_ != nullptr) {
      int ignored = 0;
      DGifCloseFile(gif_, &ignored);
    }
  }

  Status open() {
    int error = 0;
    gif_ = DGifOpen(&reader_, read_gif_from_memory, &error);
    if (gif_ == nullptr) return context_.fail("gif header: " + gif_error_text(error));
    size_ = {static_cast<std::uint32_t>(gif_->SWidth), static_cast<std::uint32_t>(gif_->SHeight)};
    return ok_status();
  }

  ImageSize dimensions() const override { return size_; }

  Result<Orientation> orientation() override { return Orientation::kNone; }

  Result<RgbaImage> decode() override {
    int transparent_index = NO_TRANSPARENT_COLOR;
    for (;;) {
      GifRecordType record = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_, &record) == GIF_ERROR) return failed("gif record");
      switch (record) {
        case EXTENSION_RECORD_TYPE:
          ZARIM_TRY(read_extension(transparent_index));
          break;
        case IMAGE_DESC_RECORD_TYPE:
          return read_first_frame(transparent_index);
        case TERMINATE_RECORD_TYPE:
          return context_.fail("gif: no image");
        default:
          return context_.fail("gif: unknown record");
      }
    }
  }

 private:
  ApiError failed(const char* step) { return context_.fail(std::string(step) + ": " + gif_error_text(gif_->Error)); }

  // Skips every extension except a graphic control block, whose transparent
  // colour applies to the next frame.
  Status read_extension(int& transparent_index) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) return failed("gif extension");
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
      GraphicsControlBlock gcb{};
      if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_ERROR)
        return context_.fail("gif: malformed graphic control block");
      transparent_index = gcb.TransparentColor;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) return failed("gif extension data");
    }
    return ok_status();
  }

  Result<RgbaImage> read_first_frame(int transparent_index) {
    if (DGifGetImageDesc(gif_) == GIF_ERROR) return failed("gif image descriptor");
    const GifImageDesc& desc = gif_->Image;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0 ||
        std::uint64_t(desc.Left) + std::uint64_t(desc.Width) > size_.width ||
        std::uint64_t(desc.Top) + std::uint64_t(desc.Height) > size_.height)
      return context_.fail("gif: frame outside the logical screen");
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif_->SColorMap;
    if (map == nullptr || map->Colors == nullptr || map->ColorCount <= 0)
      return context_.fail("gif: no colour table");

    ZARIM_ASSIGN_OR_RETURN(RgbaImage image, allocate_rgba(size_, context_));
    std::fill(image.pixels.begin(), image.pixels.end(), 0);  // the screen starts transparent
    const auto width = static_cast<std::size_t>(desc.Width);
    if (!context_.budget.reserve(width)) return context_.fail("gif: row exceeds the budget");
    std::vector<GifPixelType> line(width);

    auto put_row = [&](int frame_row) {
      std::uint8_t* out = image.row(static_cast<std::uint32_t>(desc.Top + frame_row)) + std::size_t(desc.Left) * 4;
      for (std::size_t x = 0; x < width; ++x, out += 4) {
        const int index = line[x];
        if (index == transparent_index || index >= map->ColorCount) continue;  // stays transparent
        const GifColorType& c = map->Colors[index];
        out[0] = c.Red;
        out[1] = c.Green;
        out[2] = c.Blue;
        out[3] = 255;
      }
    };

    const std::size_t data_start = reader_.offset;
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = kStart[pass]; row < desc.Height; row += kStep[pass]) {
          if (DGifGetLine(gif_, line.data(), desc.Width) == GIF_ERROR) return failed("gif pixels");
          put_row(row);
        }
      }
    } else {
      for (int row = 0; row < desc.Height; ++row) {
        if (DGifGetLine(gif_, line.data(), desc.Width) == GIF_ERROR) return failed("gif pixels");
        put_row(row);
      }
    }
    // giflib skips whatever codes follow the last pixel without decoding them.
    // LZW needs at most 12 bits a pixel, so far more data than the frame can
    // use means the header understates the image.
    if (reader_.offset - data_start > kMaxFrameBytesPerPixel * width * std::size_t(desc.Height) + 4096)
      return context_.fail("gif: more image data than the frame holds");
    return image;
  }

  DecodeContext& context_;
  MemoryReader reader_;
  GifFileType* gif_ = nullptr;
  ImageSize size_;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_gif_decoder(std::span<const std::uint8_t> bytes,
                                                       DecodeContext& context) {
  auto decoder = std::make_unique<GifDecoder>(bytes, context);
  ZARIM_TRY(decoder->open());
  return std::unique_ptr<ImageDecoder>(std::move(decoder));
}

}  // namespace zarim
