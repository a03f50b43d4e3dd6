#pragma once
// The runner's webview on WebKitGTK: one view in the runner's window that may
// only load the session's loopback origin, reached only through the runner's
// own loopback proxy, with nothing of what the page stores kept beyond the
// session. The start waits, pumping the main loop, until the first page has
// loaded; the teardown removes the view and the proxy again.
//
// The view's handlers only ever touch the two shared flags:
// - every navigation action, in any frame, is judged by check_navigation_url;
//   an allowed one raises the navigation flag, a refused one is cancelled and
//   changes nothing;
// - page-ready follows the main frame's loads alone (started or committed:
//   false; finished: true; failed: stays false, and no error page is shown in
//   its place), so a frame navigating inside a loaded page leaves it ready;
// - a main-frame load that fails, or is still unfinished after 15 s, is
//   noted for the application's log (browser_link/runner_notes.h): the
//   replies say only that the page is not ready;
// - the end of the web content process clears page-ready and raises the
//   navigation flag.
// Main thread only.

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "native/zarim-browser-runner/host/host_state.h"
#include "native/zarim-browser-runner/src/proxy/loopback_proxy.h"

namespace zarim::browser_runner {

inline constexpr std::chrono::milliseconds kFirstPageWait{15000};

// The flags of the host state that the view's handlers set.
struct PageFlags {
  std::shared_ptr<std::atomic<bool>> navigation;
  std::shared_ptr<std::atomic<bool>> page_ready;
};

struct WebviewSessionSettings {
  GtkWindow* window = nullptr;  // the runner's window; the view goes inside it
  HostOrigins origins;
  std::uint16_t viewport_width = 0;
  std::uint16_t viewport_height = 0;
  // Registered at document start in every frame; none when empty.
  std::string page_script;
  pid_t origin_process_group = 0;
  OriginCheck origin_owned;  // the proxy's authority check; empty: the process tables
  PageFlags flags;
  std::chrono::milliseconds first_page_wait = kFirstPageWait;
};

struct ViewHandlers;

// What a session holds: the view with its web context and website data, the
// handlers' state, and the proxy. Going away without a teardown releases all
// of it all the same, without touching the window.
class WebviewSession {
 public:
  WebviewSession();
  WebviewSession(const WebviewSession&) = delete;
  WebviewSession& operator=(const WebviewSession&) = delete;
  ~WebviewSession();

  WebKitWebView* view() const { return view_; }
  std::uint16_t proxy_port() const { return proxy_.port(); }

 private:
  friend std::variant<std::unique_ptr<WebviewSession>, BrowserErrorCode> start_webview_session(
      const WebviewSessionSettings& settings);
  friend void release_session(WebviewSession& session);

  runner::ProxyHandle proxy_;
  std::unique_ptr<ViewHandlers> handlers_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebsiteDataManager* data_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Starts the proxy, sizes the window's content to the viewport, builds the
// view and loads the canonical origin, then waits for the first page and
// shows the window. kHostIoFailed when the proxy cannot be started or no page
// finished loading within the wait (everything is torn down again).
std::variant<std::unique_ptr<WebviewSession>, BrowserErrorCode> start_webview_session(
    const WebviewSessionSettings& settings);

// Clears page-ready; when a session is given: asks for all of its website
// data to be removed (not awaited), releases the view and stops the proxy.
// Hides the window. Never fails.
void teardown_webview_session(GtkWindow* window, const PageFlags& flags, std::unique_ptr<WebviewSession> session);

}  // namespace zarim::browser_runner
