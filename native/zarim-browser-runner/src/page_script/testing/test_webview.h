#pragma once
// A page for the runner's page tests: a WebKitGTK view in a window on a
// private X server, with the page script registered at document start in
// every frame, showing pages that a loopback server of the test serves.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

typedef struct _SoupServer SoupServer;

namespace zarim::runner::testing {

// Starts the private display and GTK once per process; false when either
// cannot be had.
bool start_test_display();

// An HTTP server on 127.0.0.1 answering the paths it was given and counting
// every request by path (404 for the others).
class LoopbackPages {
 public:
  LoopbackPages();
  ~LoopbackPages();
  LoopbackPages(const LoopbackPages&) = delete;
  LoopbackPages& operator=(const LoopbackPages&) = delete;

  void serve(const std::string& path, std::string body, std::string content_type = "text/html");
  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int hits(const std::string& path) const;
  int total_hits() const;

 private:
  struct Page {
    std::string body;
    std::string content_type;
  };
  static void handle(SoupServer*, void* message, const char* path, void*, void* self);
  SoupServer* server_ = nullptr;
  std::uint16_t port_ = 0;
  std::map<std::string, Page> pages_;
  std::map<std::string, int> hits_;
};

class TestWebView {
 public:
  // The view's size in CSS pixels.
  TestWebView(int width = 800, int height = 600);
  ~TestWebView();
  TestWebView(const TestWebView&) = delete;
  TestWebView& operator=(const TestWebView&) = delete;

  LoopbackPages& pages() { return pages_; }
  WebKitWebView* view() { return view_; }
  const std::string& boundary() const { return boundary_; }
  std::string origin() const { return pages_.origin(); }

  // Loads the path of the origin and waits until it has finished loading and
  // the page has been painted at least once.
  bool load(std::string_view path);

  // The completion value of `script` as JSON text ("" when it threw).
  std::string run(std::string_view script);
  // The body of an async function, its awaited value as JSON text; a thrown
  // value's text as "throw:<name>:<message>".
  std::string run_async(std::string_view body);

  // Runs the main loop for a while, so that the page's events and paints go
  // through.
  static void settle(int milliseconds = 50);

 private:
  LoopbackPages pages_;
  std::string boundary_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace zarim::runner::testing
