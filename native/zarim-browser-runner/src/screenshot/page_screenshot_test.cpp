// Screenshots of a real WebKitGTK view on a loopback page: the fields are
// painted over, everything else is the webview's own picture.

#include "native/zarim-browser-runner/src/screenshot/page_screenshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "desktop/src/files/image_decoder.h"
#include "native/zarim-browser-runner/src/page_script/page_script_text.h"
#include "native/zarim-browser-runner/src/page_script/testing/test_webview.h"

namespace zarim::runner {
namespace {

using testing::TestWebView;
using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;
// The opaque colour that redaction paints with. It differs from the background and block colours
// of kFormPage, so those cannot be mistaken for paint.
constexpr Pixel kPaint = {24, 28, 38, 255};
constexpr std::string_view kTransferId = "browser-binary-0123456789abcdef0123456789abcdef";

// A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value; the caller then goes on with a default image.
RgbaImage decode(const Bytes& png) {
  DecodeContext context;
  auto decoder = open_png_decoder(png, context);
  EXPECT_TRUE(decoder.ok());
  if (!decoder.ok()) return {};
  auto image = (*decoder)->decode();
  EXPECT_TRUE(image.ok());
  return image.ok() ? std::move(*image) : RgbaImage{};
}

Pixel pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// A form field among coloured blocks, the field typed into.
constexpr std::string_view kFormPage =
    "<!doctype html><body style='margin:0;background:#f4f1ea'>"
    "<div style='position:absolute;left:20px;top:20px;width:300px;height:40px;background:#3a7'></div>"
    "<input id=f style='position:absolute;left:60px;top:100px;width:200px;height:30px' value='typed secret'>"
    "<p style='position:absolute;left:20px;top:160px;font:20px sans-serif'>Some page text</p>"
    "<div style='position:absolute;left:350px;top:200px;width:100px;height:100px;background:#c33'></div></body>";

class PageScreenshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing::start_test_display()) << "no private display"; }

  // The webview's own picture at `size`, as the operation takes it.
  static RgbaImage unredacted(TestWebView& web, PngSize size) {
    // This is a second snapshot, so comparing it pixel by pixel with the captured one relies on a
    // page that does not change in between.
    cairo_surface_t* surface = take_view_snapshot(web.view());
    EXPECT_NE(surface, nullptr);
    auto png = snapshot_surface_to_png(surface, size);
    cairo_surface_destroy(surface);
    return decode(std::get<Bytes>(png));
  }

  // Runs the same script as the capture does, so these are the rectangles it paints, in CSS pixels
  // whatever the picture's scale.
  static std::vector<HostRect> measured(TestWebView& web) {
    return std::get<std::vector<HostRect>>(redaction_rects_from(web.run(redaction_script())));
  }

  // Every pixel inside the scaled, widened rectangles is the paint; every
  // other one is the webview's own.
  static void expect_only_fields_painted(const RgbaImage& shot, const RgbaImage& plain,
                                         const std::vector<HostRect>& rects, double scale) {
    ASSERT_EQ(shot.width, plain.width);
    ASSERT_EQ(shot.height, plain.height);
    std::size_t painted = 0;
    std::size_t differing_under_paint = 0;
    for (std::uint32_t y = 0; y < shot.height; ++y) {
      for (std::uint32_t x = 0; x < shot.width; ++x) {
        bool inside = false;
        for (const auto& r : rects) {
          // Each side is widened by 2 CSS pixels before scaling, then rounded outward: a left edge
          // of 60 starts the paint at x = 58 at scale 1 and at x = 116 at scale 2. The right and
          // bottom limits are exclusive.
          inside = inside || (x >= std::floor((r.left - 2) * scale) && x < std::ceil((r.right + 2) * scale) &&
                              y >= std::floor((r.top - 2) * scale) && y < std::ceil((r.bottom + 2) * scale));
        }
        if (inside) {
          ++painted;
          // Counted because a plain picture that already had the paint's colour here would satisfy
          // the check below without anything being hidden.
          if (pixel(plain, x, y) != kPaint) ++differing_under_paint;
          ASSERT_EQ(pixel(shot, x, y), kPaint) << x << "," << y;
        } else {
          ASSERT_EQ(pixel(shot, x, y), pixel(plain, x, y)) << x << "," << y;
        }
      }
    }
    // With no rectangle on the picture, the loop would compare nothing but unpainted pixels and
    // prove nothing about the paint.
    EXPECT_GT(painted, 0u);
    EXPECT_GT(differing_under_paint, 0u) << "the field showed something that the paint now hides";
  }
};

TEST_F(PageScreenshotTest, AFilledFieldIsPaintedAndTheRestIsUnchanged) {
  TestWebView web(800, 600);
  web.pages().serve("/form", std::string(kFormPage));
  ASSERT_TRUE(web.load("/form"));
  const auto rects = measured(web);
  ASSERT_EQ(rects.size(), 1u);
  // Left and top come straight from the style; width and height are not checked, as the control's
  // border and padding can add to them.
  EXPECT_DOUBLE_EQ(rects[0].left, 60);
  EXPECT_DOUBLE_EQ(rects[0].top, 100);

  auto shot = capture_page_screenshot(web.view(), kTransferId, 800, 600);
  ASSERT_TRUE(std::holds_alternative<PageScreenshot>(shot));
  const auto& s = std::get<PageScreenshot>(shot);
  EXPECT_EQ(s.metadata.binary_transfer_id, kTransferId);
  EXPECT_EQ(s.metadata.width, 800u);
  EXPECT_EQ(s.metadata.height, 600u);
  EXPECT_EQ(s.metadata.byte_length, s.png.size());
  const RgbaImage image = decode(s.png);
  // What the page shows is there: its blocks and background.
  EXPECT_EQ(pixel(image, 100, 40), (Pixel{0x33, 0xaa, 0x77, 255}));
  EXPECT_EQ(pixel(image, 400, 250), (Pixel{0xcc, 0x33, 0x33, 255}));
  EXPECT_EQ(pixel(image, 700, 550), (Pixel{0xf4, 0xf1, 0xea, 255}));
  // Inside the field, which starts at (60, 100) and is styled 200 by 30.
  EXPECT_EQ(pixel(image, 100, 115), kPaint);
  expect_only_fields_painted(image, unredacted(web, {800, 600}), rects, 1.0);
}

TEST_F(PageScreenshotTest, ASmallViewportIsScaledToEightHundredWide) {
  TestWebView web(400, 300);
  web.pages().serve("/form", std::string(kFormPage));
  ASSERT_TRUE(web.load("/form"));
  const auto rects = measured(web);
  auto shot = capture_page_screenshot(web.view(), kTransferId, 400, 300);
  ASSERT_TRUE(std::holds_alternative<PageScreenshot>(shot));
  const auto& s = std::get<PageScreenshot>(shot);
  // The target is 800 wide, so 400 x 300 doubles to 800 x 600, and the 2 pixel margin around the
  // field becomes 4.
  EXPECT_EQ(s.metadata.width, 800u);
  EXPECT_EQ(s.metadata.height, 600u);
  expect_only_fields_painted(decode(s.png), unredacted(web, {800, 600}), rects, 2.0);
}

TEST_F(PageScreenshotTest, NoImageLeavesWhenTheRedactionCannotBeTrusted) {
  TestWebView web(800, 600);
  // Script that the page runs as it loads, and the code the capture must then return instead of an
  // image.
  struct Case {
    const char* page_code;
    BrowserErrorCode code;
  };
  const Case cases[] = {
      // The page reports an empty rectangle for its field.
      {"Element.prototype.getBoundingClientRect = () => ({ width: 1, height: 1, left: 10, right: 10, top: 5,"
       " bottom: 9 });",
       BrowserErrorCode::kRequestInvalid},
      // The measuring throws.
      {"Element.prototype.getClientRects = () => { throw new Error('no'); };", BrowserErrorCode::kFrameTooLarge},
      // Something that is not a list of rectangles.
      {"Array.prototype.push = function (v) { this[this.length] = 'x'; return this.length; };",
       BrowserErrorCode::kSerializationFailed},
  };
  for (const auto& c : cases) {
    // The script comes after the input and runs during the load, so its overrides are in place
    // before the capture measures. Each load starts with fresh built-ins, so one case does not
    // carry over into the next.
    web.pages().serve("/hostile", std::string("<!doctype html><input value=secret><script>") + c.page_code +
                                      "</script>");
    ASSERT_TRUE(web.load("/hostile"));
    auto shot = capture_page_screenshot(web.view(), kTransferId, 800, 600);
    ASSERT_TRUE(std::holds_alternative<BrowserErrorCode>(shot)) << c.page_code;
    EXPECT_EQ(std::get<BrowserErrorCode>(shot), c.code) << c.page_code;
  }
  EXPECT_EQ(std::get<BrowserErrorCode>(capture_page_screenshot(nullptr, kTransferId, 800, 600)),
            BrowserErrorCode::kInvalidTransition);
  // The last page above is still loaded and would give kSerializationFailed, so this code shows
  // that the viewport is checked before the page is asked.
  EXPECT_EQ(std::get<BrowserErrorCode>(capture_page_screenshot(web.view(), kTransferId, 0, 600)),
            BrowserErrorCode::kRequestInvalid);
}

TEST(RedactionRectsFrom, AtMostTwoHundredFiftySixRectangles) {
  auto list = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"left":1,"top":2,"right":3,"bottom":4})";
    return out + "]";
  };
  EXPECT_EQ(std::get<std::vector<HostRect>>(redaction_rects_from(list(256))).size(), 256u);
  // One past the limit refuses the whole list rather than cutting it to 256, which would leave a
  // field unpainted.
  EXPECT_EQ(std::get<BrowserErrorCode>(redaction_rects_from(list(257))), BrowserErrorCode::kFrameTooLarge);
  EXPECT_EQ(std::get<BrowserErrorCode>(redaction_rects_from("")), BrowserErrorCode::kFrameTooLarge);
  // Valid JSON of the wrong shape is the parser's to refuse, as is the rectangle below without its
  // bottom.
  EXPECT_EQ(std::get<BrowserErrorCode>(redaction_rects_from("null")), BrowserErrorCode::kSerializationFailed);
  EXPECT_EQ(std::get<BrowserErrorCode>(redaction_rects_from(R"([{"left":1,"top":2,"right":3}])")),
            BrowserErrorCode::kSerializationFailed);
}

TEST(SnapshotSurfaceToPng, ScalesAndTakesOutThePremultipliedAlpha) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 2);
  cairo_t* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // Cairo stores this half-transparent colour premultiplied, as about 128, 64, 0 with alpha 128.
  // Dividing the alpha out gives 255, 128, 0 again. One even colour keeps the scaling filter from
  // changing the expected values.
  cairo_set_source_rgba(cr, 1.0, 0.5, 0.0, 0.5);
  cairo_paint(cr);
  cairo_destroy(cr);
  auto png = snapshot_surface_to_png(surface, {8, 4});
  cairo_surface_destroy(surface);
  const RgbaImage image = decode(std::get<Bytes>(png));
  ASSERT_EQ(image.width, 8u);
  ASSERT_EQ(image.height, 4u);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      const Pixel p = pixel(image, x, y);
      EXPECT_EQ(p[0], 255);
      // Green may be off by 2, since a rounding step in the stored 64 is doubled by the division;
      // red equals the alpha in storage and so comes back as exactly 255.
      EXPECT_NEAR(p[1], 128, 2);
      EXPECT_EQ(p[2], 0);
      EXPECT_NEAR(p[3], 128, 1);
    }
  }
  EXPECT_EQ(std::get<BrowserErrorCode>(snapshot_surface_to_png(nullptr, {8, 4})), BrowserErrorCode::kHostIoFailed);
}

}  // namespace
}  // namespace zarim::runner
