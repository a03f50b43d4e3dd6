// PNG through libpng. Strict: a bad CRC on any chunk, libpng's "benign"
// errors (too much or too little image data among them) and truncation all
// refuse the file. Only the chunks that shape the pixels (IHDR, PLTE, tRNS,
// IDAT, IEND) are interpreted, and eXIf is kept for its orientation; every
// other chunk is skipped after its CRC is checked, so text and profile chunks
// cannot inflate anything.
// Every allocation of libpng and zlib is drawn from the decode budget.

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop/src/files/exif_orientation.h"
#include "desktop/src/files/image_decoder.h"

namespace zarim {
namespace {

constexpr std::size_t kAllocHeader = alignof(std::max_align_t);
constexpr png_byte kExifChunk[] = "eXIf";

// Shared with libpng's callbacks; error text is copied here before the jump.
struct PngIo {
  DecodeContext* context;
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  char error[200] = {};
};

PngIo* io_of(png_structp png) { return static_cast<PngIo*>(png_get_error_ptr(png)); }

png_voidp budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* io = static_cast<PngIo*>(png_get_mem_ptr(png));
  if (size > SIZE_MAX - kAllocHeader || !io->context->budget.reserve(size + kAllocHeader))
    return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kAllocHeader));
  if (block == nullptr) {
    io->context->budget.release(size + kAllocHeader);
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return block + kAllocHeader;
}

void budget_free(png_structp png, png_voidp ptr) {
  if (ptr == nullptr) return;
  auto* io = static_cast<PngIo*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(ptr) - kAllocHeader;
  png_alloc_size_t size;
  std::memcpy(&size, block, sizeof size);
  io->context->budget.release(size + kAllocHeader);
  std::free(block);
}

[[noreturn]] void on_read_error(png_structp png, png_const_charp message) {
  PngIo* io = io_of(png);
  std::snprintf(io->error, sizeof io->error, "%s", message != nullptr ? message : "libpng error");
  png_longjmp(png, 1);
}

void on_read_warning(png_structp, png_const_charp) {}

void read_png_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (length > io->bytes.size() - io->offset) png_error(png, "unexpected end of file");
  std::memcpy(out, io->bytes.data() + io->offset, length);
  io->offset += length;
}

// The libpng calls, each behind its own jump buffer; nothing here has a
// destructor, so the jump skips nothing.
bool read_header(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_benign_errors(png, 0);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);  // our own dimension check decides
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  // eXIf is kept as raw bytes rather than handled by libpng, whose checks
  // would make a malformed block refuse the whole image; its orientation is
  // read as leniently as a JPEG's.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kExifChunk, 1);
  png_set_read_fn(png, png_get_error_ptr(png), read_png_from_memory);
  png_read_info(png, info);
  return true;
}

bool set_rgba8_transforms(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_expand(png);  // palette to RGB, low gray depths to 8 bits, tRNS to alpha
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  const png_byte type = png_get_color_type(png, info);
  const bool has_alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS);
  if (!has_alpha) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool read_pixels(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);  // trailing CRCs, extra image data and IEND
  return true;
}

class PngDecoder final : public ImageDecoder {
 public:
  PngDecoder(std::span<const std::uint8_t> bytes, DecodeContext& context) {
    io_.context = &context;
    io_.bytes = bytes;
  }
  ~PngDecoder() override {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }

  Status open() {
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &io_, on_read_error, on_read_warning, &io_,
                                    budget_malloc, budget_free);
    if (png_ == nullptr) return io_.context->fail("png: cannot create the reader");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return io_.context->fail("png: cannot create the info");
    if (!read_header(png_, info_)) return failed("png header");
    size_ = {png_get_image_width(png_, info_), png_get_image_height(png_, info_)};
    return ok_status();
  }

  ImageSize dimensions() const override { return size_; }

  Result<Orientation> orientation() override {
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(png_, info_, &chunks);
    for (int i = 0; i < count; ++i) {
      if (std::memcmp(chunks[i].name, kExifChunk, 4) == 0 && chunks[i].data != nullptr)
        return orientation_from_exif({chunks[i].data, chunks[i].size});
    }
    return Orientation::kNone;
  }

  Result<RgbaImage> decode() override {
    if (!set_rgba8_transforms(png_, info_)) return failed("png transforms");
    if (png_get_rowbytes(png_, info_) != std::size_t{size_.width} * 4 ||
        png_get_bit_depth(png_, info_) != 8 || png_get_channels(png_, info_) != 4)
      return io_.context->fail("png: unexpected row layout after transforms");
    ZARIM_ASSIGN_OR_RETURN(RgbaImage image, allocate_rgba(size_, *io_.context));
    std::vector<png_bytep> rows(size_.height);
    for (std::uint32_t y = 0; y < size_.height; ++y) rows[y] = image.row(y);
    if (!read_pixels(png_, rows.data())) return failed("png pixels");
    return image;
  }

 private:
  ApiError failed(const char* step) {
    return io_.context->fail(std::string(step) + ": " + io_.error);
  }

  PngIo io_{};
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  ImageSize size_;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_png_decoder(std::span<const std::uint8_t> bytes,
                                                       DecodeContext& context) {
  auto decoder = std::make_unique<PngDecoder>(bytes, context);
  ZARIM_TRY(decoder->open());
  return std::unique_ptr<ImageDecoder>(std::move(decoder));
}

}  // namespace zarim
