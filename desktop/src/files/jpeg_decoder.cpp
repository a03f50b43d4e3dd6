// JPEG through libjpeg-turbo. Strict: the warnings by which libjpeg reports
// corrupt or truncated entropy data (and then carries on with made-up
// pixels) refuse the file, as does a progressive file with an absurd number
// of scans (each scan is a full pass over the coefficients). The library's
// own memory manager is capped by what is left of the decode budget.

#include <cstdio>
#include <csetjmp>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "desktop/src/files/exif_orientation.h"
#include "desktop/src/files/image_decoder.h"

namespace zarim {
namespace {

// Ordinary progressive files have around ten scans.
constexpr int kMaxScans = 500;

struct JpegErrorManager {
  jpeg_error_mgr pub;  // first: libjpeg casts the pointer back
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

bool is_corrupt_data_warning(int code) {
  switch (code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      return true;
    default:
      return false;
  }
}

void on_emit_message(j_common_ptr cinfo, int msg_level) {
  if (msg_level < 0 && is_corrupt_data_warning(cinfo->err->msg_code)) on_error_exit(cinfo);
  // Trace messages and harmless warnings are dropped.
}

void on_output_message(j_common_ptr) {}

void on_progress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxScans);
    std::longjmp(err->jump, 1);
  }
}

// Adobe writes CMYK inverted (0 = full ink); libjpeg passes the samples on
// as stored. A plain multiply gives the usual naive conversion.
void cmyk_to_rgba_in_place(RgbaImage& image, bool inverted) {
  std::uint8_t* p = image.pixels.data();
  const std::size_t count = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c; m = 255 - m; y = 255 - y; k = 255 - k;
    }
    p[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    p[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    p[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    p[3] = 255;
  }
}

class JpegDecoder final : public ImageDecoder {
 public:
  JpegDecoder(std::span<const std::uint8_t> bytes, DecodeContext& context)
      : bytes_(bytes), context_(context) {}
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  Status open() {
    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = on_error_exit;
    err_.pub.emit_message = on_emit_message;
    err_.pub.output_message = on_output_message;
    progress_.progress_monitor = on_progress;
    if (!read_header()) return context_.fail(std::string("jpeg header: ") + err_.message);
    size_ = {cinfo_.image_width, cinfo_.image_height};
    return ok_status();
  }

  ImageSize dimensions() const override { return size_; }

  Result<Orientation> orientation() override {
    for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m != nullptr; m = m->next) {
      if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
        return orientation_from_exif({m->data, m->data_length});
    }
    return Orientation::kNone;
  }

  Result<RgbaImage> decode() override {
    const bool cmyk = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    switch (cinfo_.jpeg_color_space) {
      case JCS_GRAYSCALE:
      case JCS_YCbCr:
      case JCS_RGB:
      case JCS_CMYK:
      case JCS_YCCK:
        break;
      default:
        return context_.fail("jpeg: unsupported colour space");
    }
    ZARIM_ASSIGN_OR_RETURN(RgbaImage image, allocate_rgba(size_, context_));
    // libjpeg's own pools may use what the pixel buffer left of the budget.
    cinfo_.mem->max_memory_to_use =
        static_cast<long>(context_.budget.limit() - context_.budget.in_use());
    if (!read_pixels(image, cmyk ? JCS_CMYK : JCS_EXT_RGBA))
      return context_.fail(std::string("jpeg pixels: ") + err_.message);
    if (cmyk) cmyk_to_rgba_in_place(image, cinfo_.saw_Adobe_marker);
    return image;
  }

 private:
  // The libjpeg calls, behind the jump buffer; nothing here has a destructor.
  bool read_header() {
    if (setjmp(err_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    cinfo_.progress = &progress_;
    cinfo_.mem->max_memory_to_use = static_cast<long>(context_.budget.limit());
    jpeg_mem_src(&cinfo_, bytes_.data(), static_cast<unsigned long>(bytes_.size()));
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo_, TRUE);
    return true;
  }

  bool read_pixels(RgbaImage& image, J_COLOR_SPACE out_space) {
    if (setjmp(err_.jump)) return false;
    cinfo_.out_color_space = out_space;
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_width != image.width || cinfo_.output_height != image.height ||
        cinfo_.output_components != 4) {
      std::snprintf(err_.message, sizeof err_.message, "unexpected output layout");
      return false;
    }
    while (cinfo_.output_scanline < cinfo_.output_height) {
      JSAMPROW row = image.row(cinfo_.output_scanline);
      if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) {
        std::snprintf(err_.message, sizeof err_.message, "no scanline");
        return false;
      }
    }
    jpeg_finish_decompress(&cinfo_);  // reads on to EOI: trailing corruption counts
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  DecodeContext& context_;
  jpeg_decompress_struct cinfo_{};
  JpegErrorManager err_{};
  jpeg_progress_mgr progress_{};
  bool created_ = false;
  ImageSize size_;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_jpeg_decoder(std::span<const std::uint8_t> bytes,
                                                        DecodeContext& context) {
  if (bytes.empty()) return context.fail("jpeg: empty input");
  auto decoder = std::make_unique<JpegDecoder>(bytes, context);
  ZARIM_TRY(decoder->open());
  return std::unique_ptr<ImageDecoder>(std::move(decoder));
}

}  // namespace zarim
