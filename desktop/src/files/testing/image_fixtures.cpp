/*
 * Builds RGBA test patterns in memory and encodes them as PNG, JPEG, GIF and WebP byte vectors
 * through libpng, libjpeg, giflib and libwebp. The pattern makers start from a zeroed image and
 * write four bytes per pixel; the file makers pass those rows to a library and copy or append its
 * output to a vector that the caller owns. Errors surface in different ways: libpng failures
 * abort, while the failures checked in the GIF and WebP makers throw. Two helpers then find a PNG
 * chunk and renew its CRC, so that a test can alter a finished file.
 */
#include "desktop/src/files/testing/image_fixtures.h"

#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace zarim::testing {
namespace {

// Width is widened before the multiplication so that the byte count is not computed in 32 bits.
// The explicit fill means the start colour, transparent black, does not depend on what PixelBuffer
// puts in new storage.
RgbaImage blank(std::uint32_t width, std::uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels = PixelBuffer(std::size_t{width} * height * 4);
  std::fill(image.pixels.begin(), image.pixels.end(), 0);
  return image;
}

// Rows are packed without padding, so the pixel index is y * width + x. Nothing checks the range;
// x and y must lie inside the image.
void put(RgbaImage& image, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> c) {
  std::memcpy(image.pixels.data() + (std::size_t{y} * image.width + x) * 4, c.data(), 4);
}

// libpng write callback. The io pointer is the Bytes object registered with png_set_write_fn, so
// the file grows by one append per call.
void append_to(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Writes a PNG with libpng; a libpng failure aborts the test binary.
Bytes write_png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth, bool interlace,
                const std::vector<const std::uint8_t*>& rows, const Bytes& palette, const Bytes& trns,
                const std::optional<Bytes>& exif, int level) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point. Aborting here means no local changed
  // after setjmp is ever read again.
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(png, &out, append_to, nullptr);
  png_set_IHDR(png, info, width, height, bit_depth, color_type,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> colors;
  // The bound i + 2 drops an incomplete last triple: 7 bytes give two colours.
  for (std::size_t i = 0; i + 2 < palette.size(); i += 3)
    colors.push_back({palette[i], palette[i + 1], palette[i + 2]});
  if (!colors.empty()) png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
  // For a palette image tRNS is a list of alpha values, one per palette entry from the first on.
  // The other colour types name a single transparent colour instead.
  if (!trns.empty() && color_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  } else if (!trns.empty()) {  // a 16-bit key: gray, or red, green and blue
    // Takes a byte offset, not a sample index, and joins two bytes high byte first: 01 02 becomes
    // 0x0102. The key therefore needs at least two bytes for gray and six for colour.
    auto key = [&](std::size_t i) { return static_cast<png_uint_16>(trns[i] << 8 | trns[i + 1]); };
    png_color_16 color{};
    if (trns.size() >= 6) {
      color.red = key(0);
      color.green = key(2);
      color.blue = key(4);
    } else {
      color.gray = key(0);
    }
    png_set_tRNS(png, info, nullptr, 0, &color);
  }
  // The chunk has to be set before png_write_info, which writes it. The cast only satisfies
  // libpng's non-const parameter.
  if (exif) png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif->size()), const_cast<png_bytep>(exif->data()));
  png_set_compression_level(png, level);
  png_write_info(png, info);
  // Needs one pointer per image row. For an interlaced file libpng goes over the same rows once
  // per Adam7 pass by itself.
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// One xorshift step. A zero state would stay zero for good, so the caller has to start from a
// non-zero one.
std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

RgbaImage quadrant_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage image = blank(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Integer halves give the extra column or row of an odd size to the right or bottom: at
      // width 5 columns 0 and 1 are left, 2 to 4 right. An image one pixel wide has only the right
      // colours.
      const bool right = x >= width / 2;
      const bool bottom = y >= height / 2;
      std::array<std::uint8_t, 4> c = !bottom ? (right ? std::array<std::uint8_t, 4>{0, 255, 0, 255}
                                                        : std::array<std::uint8_t, 4>{255, 0, 0, 255})
                                              : (right ? std::array<std::uint8_t, 4>{255, 255, 255, 255}
                                                       : std::array<std::uint8_t, 4>{0, 0, 255, 255});
      put(image, x, y, c);
    }
  }
  return image;
}

RgbaImage gradient_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage image = blank(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Dividing by size minus one makes the last column and row reach 255; at width 5, x = 1
      // gives 255 / 4 = 63. The max keeps the divisor from being zero when a side, or the whole
      // image, is one pixel.
      put(image, x, y,
          {static_cast<std::uint8_t>(x * 255 / std::max(1u, width - 1)),
           static_cast<std::uint8_t>(y * 255 / std::max(1u, height - 1)),
           static_cast<std::uint8_t>((x + y) * 255 / std::max(1u, width + height - 2)), 255});
    }
  }
  return image;
}

RgbaImage noise_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed, bool noisy_alpha) {
  RgbaImage image = blank(width, height);
  // Setting the low bit keeps the generator's state non-zero. It also means that seeds 2 and 3
  // yield the same image.
  std::uint32_t state = seed | 1;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    // One 32-bit draw supplies all four channels. The top byte is drawn even when alpha is fixed,
    // so the colours are the same with and without noisy alpha.
    const std::uint32_t r = next_random(state);
    image.pixels[i] = static_cast<std::uint8_t>(r);
    image.pixels[i + 1] = static_cast<std::uint8_t>(r >> 8);
    image.pixels[i + 2] = static_cast<std::uint8_t>(r >> 16);
    image.pixels[i + 3] = noisy_alpha ? static_cast<std::uint8_t>(r >> 24) : 255;
  }
  return image;
}

RgbaImage solid_image(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  RgbaImage image = blank(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::memcpy(&image.pixels[i], rgba.data(), 4);
  return image;
}

// Reads with the same offset formula as put and has no range check either.
std::array<std::uint8_t, 4> pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  std::array<std::uint8_t, 4> c{};
  std::memcpy(c.data(), image.pixels.data() + (std::size_t{y} * image.width + x) * 4, 4);
  return c;
}

// Writes a 26-byte TIFF structure, or 32 bytes with the prefix. The value is not checked, so a
// test can also ask for an orientation outside 1 to 8.
Bytes exif_orientation_block(std::uint16_t value, bool big_endian, bool bare) {
  Bytes out;
  if (!bare) out = {'E', 'x', 'i', 'f', 0, 0};
  auto u16 = [&](std::uint16_t v) {
    if (big_endian) {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  };
  // Built from two u16 calls in matching order, so both levels follow the same endianness: 8
  // becomes 00 00 00 08 or 08 00 00 00.
  auto u32 = [&](std::uint32_t v) {
    if (big_endian) {
      u16(static_cast<std::uint16_t>(v >> 16));
      u16(static_cast<std::uint16_t>(v));
    } else {
      u16(static_cast<std::uint16_t>(v));
      u16(static_cast<std::uint16_t>(v >> 16));
    }
  };
  // The letter is written twice, MM or II, and tells a reader which byte order the rest uses. TIFF
  // offsets count from here, not from the Exif prefix.
  const std::uint8_t order = big_endian ? 'M' : 'I';
  out.push_back(order);
  out.push_back(order);
  u16(42);
  u32(8);       // IFD0 right after the header
  u16(1);       // one entry
  u16(0x0112);  // Orientation
  u16(3);       // SHORT
  u32(1);       // one value
  // A SHORT sits in the first two bytes of the four-byte value field in either byte order, so the
  // padding comes after it. Writing it with u32 would misplace it in big-endian blocks.
  u16(value);
  u16(0);       // padding of the 4-byte value field
  u32(0);       // no next IFD
  return out;
}

Bytes make_png(const RgbaImage& image, const PngOptions& options) {
  std::vector<const std::uint8_t*> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.row(y);
  return write_png(image.width, image.height, PNG_COLOR_TYPE_RGB_ALPHA, 8, options.interlace, rows, {}, {},
                   options.exif, options.compression_level);
}

Bytes make_png_raw(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth, const Bytes& raw_rows,
                   const Bytes& palette, const Bytes& trns) {
  // The row size is derived, so height must not be zero and raw_rows must hold whole rows as PNG
  // packs them: 10 pixels at 1 bit take 2 bytes per row. If the rows are shorter than the header
  // implies, libpng reads past them.
  const std::size_t row_bytes = raw_rows.size() / height;
  std::vector<const std::uint8_t*> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = raw_rows.data() + y * row_bytes;
  return write_png(width, height, color_type, bit_depth, false, rows, palette, trns, std::nullopt, 6);
}

Bytes make_jpeg(const RgbaImage& image, const JpegOptions& options) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The standard handler prints the message and exits the process on a fatal error, so the calls
  // below have no failure path of their own.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer, libjpeg allocates the output itself and grows it as needed.
  // Pointer and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 4;
  // Both input layouts take four bytes per pixel, so the same rows serve for each. As RGBA the
  // fourth byte is ignored; as CMYK it is the K sample.
  cinfo.in_color_space = options.cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // The defaults depend on the input colour space and reset the other settings, so this stays
  // after in_color_space and before the calls below. The progressive script in turn depends on the
  // chosen JPEG colour space. With both flags set, cmyk overrides grayscale.
  jpeg_set_defaults(&cinfo);
  if (options.grayscale) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  if (options.cmyk) jpeg_set_colorspace(&cinfo, options.ycck ? JCS_YCCK : JCS_CMYK);
  jpeg_set_quality(&cinfo, options.quality, TRUE);
  if (options.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
  if (options.app1)
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, options.app1->data(), static_cast<unsigned>(options.app1->size()));
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.row(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The copy comes before the free. jpeg_destroy_compress releases libjpeg's own memory but not
  // this malloc'ed output buffer.
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

namespace {
// giflib compares the returned count with the length it asked for, so returning length reports a
// complete write.
int gif_append(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}
}  // namespace

Bytes make_gif(int screen_width, int screen_height, const std::vector<std::array<std::uint8_t, 3>>& palette,
               const std::vector<GifFrame>& frames) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_append, &error);
  if (gif == nullptr) throw std::runtime_error("EGifOpen failed");
  // A GIF colour table holds a power of two entries, at least 2. A palette of 5 colours grows to
  // 8, and the three added entries are black.
  int colors = 2;
  while (colors < static_cast<int>(palette.size())) colors *= 2;
  std::vector<GifColorType> entries(static_cast<std::size_t>(colors), GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < palette.size(); ++i) entries[i] = {palette[i][0], palette[i][1], palette[i][2]};
  ColorMapObject* map = GifMakeMapObject(colors, entries.data());
  // Selects GIF89a, the version that defines the graphics control extension written below. It has
  // to precede the screen descriptor, which emits the version header.
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, screen_width, screen_height, 8, 0, map) == GIF_ERROR)
    throw std::runtime_error("EGifPutScreenDesc failed");
  for (const GifFrame& frame : frames) {
    // Describes the image that follows it, so it is written before the image descriptor. The delay
    // is in hundredths of a second, so 10 is 100 ms, and a transparent index of -1 means none.
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = 10;
    gcb.TransparentColor = frame.transparent_index;
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&gcb, extension);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
    // The null colour map makes the frame use the global palette.
    if (EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlace, nullptr) ==
        GIF_ERROR)
      throw std::runtime_error("EGifPutImageDesc failed");
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.width));
    auto put_row = [&](int row) {
      // The row is copied because EGifPutLine takes a mutable line and may mask its pixels in
      // place. The frame must hold width * height indices.
      std::memcpy(line.data(), frame.indices.data() + std::size_t(row) * frame.width, line.size());
      EGifPutLine(gif, line.data(), frame.width);
    };
    if (frame.interlace) {
      // The descriptor flag only marks the image as interlaced; the rows must be supplied in pass
      // order. For height 10 the passes send 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int row = kStart[pass]; row < frame.height; row += kStep[pass]) put_row(row);
    } else {
      for (int row = 0; row < frame.height; ++row) put_row(row);
    }
  }
  // Closing writes the GIF trailer through gif_append, so out is complete only after this call.
  EGifCloseFile(gif, &error);
  // giflib made its own copy of the map for the screen descriptor, so this one still has to be
  // freed here.
  GifFreeMapObject(map);
  return out;
}

Bytes make_webp(const RgbaImage& image, const WebpOptions& options) {
  std::uint8_t* encoded = nullptr;
  // The simple lossless call keeps visible pixels exact but may change the RGB values of fully
  // transparent ones. The lossy call uses quality 80.
  const std::size_t size =
      options.lossless
          ? WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width),
                                   static_cast<int>(image.height), static_cast<int>(image.row_bytes()), &encoded)
          : WebPEncodeRGBA(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                           static_cast<int>(image.row_bytes()), 80, &encoded);
  if (size == 0) throw std::runtime_error("WebPEncode failed");
  Bytes out(encoded, encoded + size);
  WebPFree(encoded);
  if (!options.exif) return out;

  WebPMux* mux = WebPMuxNew();
  WebPData bitstream{out.data(), out.size()};
  // The last argument asks the mux to copy the data, so it does not depend on out staying
  // unchanged.
  WebPMuxSetImage(mux, &bitstream, 1);
  WebPData exif{options.exif->data(), options.exif->size()};
  WebPMuxSetChunk(mux, "EXIF", &exif, 1);
  WebPData assembled{};
  // Assembling yields a new file in the extended format, whose header carries the EXIF flag that a
  // reader can test before looking for the chunk. The result has its own buffer, cleared after the
  // copy.
  if (WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK) throw std::runtime_error("WebPMuxAssemble failed");
  Bytes with_exif(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return with_exif;
}

Bytes make_animated_webp(const std::vector<RgbaImage>& frames) {
  WebPAnimEncoderOptions anim_options;
  WebPAnimEncoderOptionsInit(&anim_options);
  // The first frame sets the canvas, so the list must not be empty. Later frames must have the
  // same size, because each is imported with this width and height.
  const int width = static_cast<int>(frames.front().width);
  const int height = static_cast<int>(frames.front().height);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &anim_options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const RgbaImage& frame : frames) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = width;
    picture.height = height;
    // Must be set before the import, so that the pixels are stored as ARGB, the form lossless
    // coding works on.
    picture.use_argb = 1;
    WebPPictureImportRGBA(&picture, frame.pixels.data(), static_cast<int>(frame.row_bytes()));
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // Timestamps are start times, so the last frame needs this closing call to get a duration: two
  // frames start at 0 and 100, and the end at 200 gives the second its 100 ms.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data{};
  if (!WebPAnimEncoderAssemble(encoder, &data)) throw std::runtime_error("WebPAnimEncoderAssemble failed");
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

std::size_t find_png_chunk(const Bytes& png, const char type[4]) {
  // Skips the 8-byte PNG signature. Each chunk then takes 12 bytes for length, type and CRC plus
  // its data: IHDR at 8 with 13 data bytes puts the next chunk at 33.
  std::size_t offset = 8;
  while (offset + 12 <= png.size()) {
    const std::uint32_t length = std::uint32_t{png[offset]} << 24 | std::uint32_t{png[offset + 1]} << 16 |
                                 std::uint32_t{png[offset + 2]} << 8 | png[offset + 3];
    if (std::memcmp(&png[offset + 4], type, 4) == 0) return offset;
    offset += 12 + std::size_t{length};
  }
  return kNoChunk;
}

void fix_png_chunk_crc(Bytes& png, std::size_t offset) {
  const std::uint32_t length = std::uint32_t{png[offset]} << 24 | std::uint32_t{png[offset + 1]} << 16 |
                               std::uint32_t{png[offset + 2]} << 8 | png[offset + 3];
  // The CRC covers the type and the data but not the length field. The length is read from the
  // current bytes, so an edited length must still fit the vector. For IHDR at 8 the CRC goes to
  // 29, high byte first.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, &png[offset + 4], 4 + length));
  const std::size_t at = offset + 8 + length;
  png[at] = static_cast<std::uint8_t>(crc >> 24);
  png[at + 1] = static_cast<std::uint8_t>(crc >> 16);
  png[at + 2] = static_cast<std::uint8_t>(crc >> 8);
  png[at + 3] = static_cast<std::uint8_t>(crc);
}

}  // namespace zarim::testing
