// The cost of redaction beside the cost of the picture it redacts: a form
// page in a real WebKitGTK view (on a private X server), the webview's
// snapshot of it (alone, and scaled and encoded as the operation takes it),
// and redact_screenshot_png on that very image with the page's own
// rectangles. The goal is redaction at most as costly as the capture.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "native/zarim-browser-runner/src/page_script/page_script_text.h"
#include "native/zarim-browser-runner/src/page_script/testing/test_webview.h"
#include "native/zarim-browser-runner/src/screenshot/page_screenshot.h"

namespace {

using namespace zarim::runner;

std::string form_page() {
  std::string html = "<!doctype html><body style='margin:0;font:16px sans-serif;background:#fafafa'><h1>Sign up</h1>";
  for (int i = 0; i < 10; ++i) {
    html += "<p>Field " + std::to_string(i) + " <input value='typed value " + std::to_string(i) +
            "' style='width:300px'> <select><option>one</option></select></p>";
  }
  return html + "<textarea rows=4 cols=60>notes</textarea><p>" + std::string(400, 'x') + "</p></body>";
}

struct Page {
  std::unique_ptr<testing::TestWebView> web;
  std::vector<HostRect> rects;
  std::vector<std::uint8_t> png;
};

Page& page() {
  static Page* p = [] {
    if (!testing::start_test_display()) std::abort();
    auto* out = new Page;
    out->web = std::make_unique<testing::TestWebView>(800, 600);
    out->web->pages().serve("/form", form_page());
    if (!out->web->load("/form")) std::abort();
    out->rects = std::get<std::vector<HostRect>>(redaction_rects_from(out->web->run(redaction_script())));
    cairo_surface_t* surface = take_view_snapshot(out->web->view());
    out->png = std::get<std::vector<std::uint8_t>>(snapshot_surface_to_png(surface, {800, 600}));
    cairo_surface_destroy(surface);
    return out;
  }();
  return *p;
}

void BM_WebviewSnapshot(benchmark::State& state) {
  auto& p = page();
  for (auto _ : state) {
    cairo_surface_t* surface = take_view_snapshot(p.web->view());
    if (surface == nullptr) std::abort();
    cairo_surface_destroy(surface);
  }
}
BENCHMARK(BM_WebviewSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebviewSnapshotToPng(benchmark::State& state) {
  auto& p = page();
  for (auto _ : state) {
    cairo_surface_t* surface = take_view_snapshot(p.web->view());
    auto png = snapshot_surface_to_png(surface, {800, 600});
    cairo_surface_destroy(surface);
    if (!std::holds_alternative<std::vector<std::uint8_t>>(png)) std::abort();
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_WebviewSnapshotToPng)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RedactRealScreenshot(benchmark::State& state) {
  auto& p = page();
  for (auto _ : state) {
    auto out = redact_screenshot_png(p.png, 800, 600, 800, 600, p.rects);
    if (!std::holds_alternative<std::vector<std::uint8_t>>(out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rects"] = static_cast<double>(p.rects.size());
}
BENCHMARK(BM_RedactRealScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
