/*
 * Takes a picture of what a web view shows, with the page's measured rectangles painted over, and
 * hands it back with its metadata. capture_page_screenshot runs its steps in a fixed order: target
 * size, rectangles from the page's script, snapshot, PNG, redaction, metadata; the first step that
 * fails returns its code and no image. WebKit's snapshot is asynchronous, so take_view_snapshot
 * turns the main loop until on_snapshot has filled the PendingSnapshot that both share.
 * snapshot_surface_to_png turns cairo's premultiplied pixels into plain RGBA, and the redaction
 * works on that encoded PNG.
 */
#include "native/zarim-browser-runner/src/screenshot/page_screenshot.h"

#include <memory>
#include <string>

#include "desktop/src/files/png_encoder.h"
#include "native/zarim-browser-runner/src/page_script/page_evaluation.h"
#include "native/zarim-browser-runner/src/page_script/page_script_text.h"
#include "native/zarim-browser-runner/src/run_loop/main_run_loop.h"

namespace zarim::runner {
namespace {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Shared by the waiting caller and the completion handler, which always runs
// in the end and frees its share.
struct PendingSnapshot {
  // Set on failure as well, so the wait ends at once and a null surface then tells the caller that
  // the snapshot failed.
  bool arrived = false;
  SurfacePtr surface;
};

// Takes over the heap-allocated shared_ptr passed as data and frees it on return. After a timeout
// this is the last share, so a surface that still comes in is destroyed with it instead of
// leaking.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<PendingSnapshot>> pending(static_cast<std::shared_ptr<PendingSnapshot>*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) g_error_free(error);
  (*pending)->surface.reset(surface);
  (*pending)->arrived = true;
}

// Divides the alpha out again, adding half of it first to round to nearest: channel 64 at alpha
// 128 gives (64 * 255 + 64) / 128 = 128. Alpha 0 has no colour to recover and would divide by
// zero; a channel above its alpha is capped at 255.
std::uint8_t unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
  if (alpha == 255) return static_cast<std::uint8_t>(channel);
  if (alpha == 0) return 0;
  const std::uint32_t v = (channel * 255 + alpha / 2) / alpha;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

}  // namespace

std::variant<std::vector<HostRect>, BrowserErrorCode> redaction_rects_from(std::string_view json) {
  if (json.empty() || json.size() > kLargestScriptResult) return BrowserErrorCode::kFrameTooLarge;
  auto rects = parse_redaction_rects(json);
  if (const auto* code = std::get_if<BrowserErrorCode>(&rects)) return *code;
  if (std::get<std::vector<HostRect>>(rects).size() > kMostRedactionRects) return BrowserErrorCode::kFrameTooLarge;
  return rects;
}

std::variant<std::vector<std::uint8_t>, BrowserErrorCode> snapshot_surface_to_png(cairo_surface_t* surface,
                                                                                  PngSize size) {
  if (surface == nullptr || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS || size.width == 0 ||
      size.height == 0) {
    return BrowserErrorCode::kHostIoFailed;
  }
  // Whatever kind the view's surface is, its pixels are read through an
  // image; at the target size already (a viewport 800 wide) it is taken as
  // it is, else drawn scaled into one of our own.
  SurfacePtr source(cairo_surface_map_to_image(surface, nullptr));
  const int source_width = cairo_image_surface_get_width(source.get());
  const int source_height = cairo_image_surface_get_height(source.get());
  // The format counts too: the loop below reads the top byte of each pixel as alpha, which cairo
  // defines for ARGB32 but not for RGB24.
  const bool same_size = source_width == size.width && source_height == size.height &&
                         cairo_image_surface_get_format(source.get()) == CAIRO_FORMAT_ARGB32;
  // Stays null when the mapped image has no width or height, or when drawing fails; the result is
  // then kHostIoFailed.
  SurfacePtr scaled;
  if (!same_size && source_width > 0 && source_height > 0) {
    scaled.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height));
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(scaled.get()));
    cairo_scale(cr.get(), static_cast<double>(size.width) / source_width,
                static_cast<double>(size.height) / source_height);
    cairo_set_source_surface(cr.get(), source.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
    // The edge pixels are repeated outward, or scaling would blend the
    // border of the picture with transparency.
    cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) scaled.reset();
  }
  cairo_surface_t* pixels = same_size ? source.get() : scaled.get();
  std::variant<std::vector<std::uint8_t>, BrowserErrorCode> out = BrowserErrorCode::kHostIoFailed;
  if (pixels != nullptr) {
    // Cairo may hold back drawing, so the surface is flushed before its memory is read directly.
    cairo_surface_flush(pixels);
    RgbaImage image;
    image.width = size.width;
    image.height = size.height;
    image.pixels = PixelBuffer(std::size_t{size.width} * size.height * 4);
    const unsigned char* data = cairo_image_surface_get_data(pixels);
    const int stride = cairo_image_surface_get_stride(pixels);
    for (std::uint32_t y = 0; y < size.height; ++y) {
      // Rows are stepped by the stride in bytes, which cairo may make longer than width * 4.
      const auto* in = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
      std::uint8_t* row = image.row(y);
      for (std::uint32_t x = 0; x < size.width; ++x) {
        const std::uint32_t p = in[x];  // native-endian premultiplied ARGB
        const std::uint32_t a = p >> 24;
        // For p = 0x80804000 the alpha is 128 and the channels are 128, 64 and 0; the row receives
        // 255, 128, 0, 128.
        row[x * 4 + 0] = unpremultiply((p >> 16) & 0xFF, a);
        row[x * 4 + 1] = unpremultiply((p >> 8) & 0xFF, a);
        row[x * 4 + 2] = unpremultiply(p & 0xFF, a);
        row[x * 4 + 3] = static_cast<std::uint8_t>(a);
      }
    }
    if (auto png = encode_png_rgba8(image)) out = std::move(*png);
  }
  // Has to follow the pixel loop, since pixels may be the mapped image itself. Unmapping also
  // destroys that image, so the pointer is released rather than left to SurfacePtr.
  cairo_surface_unmap_image(surface, source.release());
  return out;
}

cairo_surface_t* take_view_snapshot(WebKitWebView* view, std::chrono::milliseconds wait) {
  if (view == nullptr) return nullptr;
  auto pending = std::make_shared<PendingSnapshot>();
  GCancellable* cancellable = g_cancellable_new();
  // The handler gets its own shared_ptr on the heap, so the state outlives this function if the
  // wait is given up.
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancellable,
                               &on_snapshot, new std::shared_ptr<PendingSnapshot>(pending));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!pending->arrived) {
    if (std::chrono::steady_clock::now() >= deadline) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
      return nullptr;
    }
    pump_main_run_loop();
  }
  g_object_unref(cancellable);
  return pending->surface.release();
}

std::variant<PageScreenshot, BrowserErrorCode> capture_page_screenshot(WebKitWebView* view,
                                                                       std::string_view binary_transfer_id,
                                                                       std::uint16_t viewport_width,
                                                                       std::uint16_t viewport_height) {
  if (view == nullptr) return BrowserErrorCode::kInvalidTransition;
  const auto target_size = screenshot_target_size(viewport_width, viewport_height);
  if (!target_size) return BrowserErrorCode::kRequestInvalid;

  // Measured before the snapshot: a field that appears in between is
  // painted where it was measured.
  auto text = evaluate_page_script_bounded(view, redaction_script());
  if (const auto* code = std::get_if<BrowserErrorCode>(&text)) return *code;
  auto rects = redaction_rects_from(std::get<std::string>(text));
  if (const auto* code = std::get_if<BrowserErrorCode>(&rects)) return *code;

  SurfacePtr surface(take_view_snapshot(view));
  if (!surface) return BrowserErrorCode::kHostIoFailed;
  auto png = snapshot_surface_to_png(surface.get(), *target_size);
  surface.reset();
  if (const auto* code = std::get_if<BrowserErrorCode>(&png)) return *code;
  const auto& raw = std::get<std::vector<std::uint8_t>>(png);

  auto dimensions = png_dimensions(raw);
  if (const auto* code = std::get_if<BrowserErrorCode>(&dimensions)) return *code;
  const PngSize size = std::get<PngSize>(dimensions);
  // The rectangles are in CSS pixels and the picture in its own, so both sizes go along: a 400 x
  // 300 viewport in an 800 x 600 picture doubles each coordinate.
  auto redacted = redact_screenshot_png(raw, size.width, size.height, viewport_width, viewport_height,
                                        std::get<std::vector<HostRect>>(rects));
  if (const auto* code = std::get_if<BrowserErrorCode>(&redacted)) return *code;
  auto& image = std::get<std::vector<std::uint8_t>>(redacted);
  // Built from the redacted bytes, and before they are moved out below, so the metadata describes
  // the image that is returned.
  auto metadata = build_screenshot_metadata(std::string(binary_transfer_id), size.width, size.height, image);
  if (const auto* code = std::get_if<BrowserErrorCode>(&metadata)) return *code;
  return PageScreenshot{std::move(std::get<browser_link::ScreenshotBinaryMetadata>(metadata)), std::move(image)};
}

}  // namespace zarim::runner
