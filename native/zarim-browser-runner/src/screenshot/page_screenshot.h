#pragma once
// The screenshot operation on a live webview: the page measures its form
// fields and marked regions, the webview's visible region is taken, scaled
// to the transfer size and encoded as PNG, and the fields are painted over
// before the image leaves. Every failure after the snapshot drops the image.

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "native/browser_link/contract_records.h"
#include "native/zarim-browser-runner/src/page/page_answers.h"
#include "native/zarim-browser-runner/src/screenshot/screenshot_image.h"

namespace zarim::runner {

inline constexpr std::chrono::milliseconds kSnapshotWait{15000};

struct PageScreenshot {
  browser_link::ScreenshotBinaryMetadata metadata;
  std::vector<std::uint8_t> png;  // redacted
};

// The redaction script's answer: kFrameTooLarge for a text of 0 or more than
// 2 MiB or more than 256 rectangles, kSerializationFailed for anything but an
// array of rectangles.
std::variant<std::vector<HostRect>, BrowserErrorCode> redaction_rects_from(std::string_view json);

// The surface scaled to `size` and encoded as 8-bit RGBA PNG (alpha taken out
// of cairo's premultiplied form). kHostIoFailed when the surface is unusable
// or the encoder fails.
std::variant<std::vector<std::uint8_t>, BrowserErrorCode> snapshot_surface_to_png(cairo_surface_t* surface,
                                                                                  PngSize size);

// The visible region of `view` as a cairo surface, or nullptr when WebKit
// fails or nothing arrives within `wait`. Main thread only; the caller owns
// the surface.
cairo_surface_t* take_view_snapshot(WebKitWebView* view, std::chrono::milliseconds wait = kSnapshotWait);

// The whole operation for a session whose viewport is `viewport_width` x
// `viewport_height` CSS pixels, under `binary_transfer_id` (made by the
// host). Codes: kInvalidTransition without a view; kRequestInvalid for a zero
// viewport side; the redaction script's as for a page script (kHostIoFailed,
// kFrameTooLarge) and redaction_rects_from's; kHostIoFailed when the snapshot
// fails or is late; then png_dimensions', redact_screenshot_png's and
// build_screenshot_metadata's.
std::variant<PageScreenshot, BrowserErrorCode> capture_page_screenshot(WebKitWebView* view,
                                                                       std::string_view binary_transfer_id,
                                                                       std::uint16_t viewport_width,
                                                                       std::uint16_t viewport_height);

}  // namespace zarim::runner
