/*
 * Runs the page script in a real WebKit view against a small HTTP server on the loopback
 * interface. The display must be started first; a TestWebView then builds the script for its own
 * server's port and registers it before any load. Server, view and script answers all depend on
 * the default GLib main context of this one thread, so every wait has to keep that context
 * turning. pump_until does this until a condition holds, and settle does it for a fixed time.
 */
#include "native/zarim-browser-runner/src/page_script/testing/test_webview.h"

#include <libsoup/soup.h>
#include <stdlib.h>
#include <sys/random.h>

#include <chrono>
#include <memory>
#include <thread>

#include "native/zarim-browser-runner/src/page_script/page_evaluation.h"
#include "native/zarim-browser-runner/src/page_script/page_script_text.h"
#include "platform/gtk_shell/testing/desktop_session.h"

namespace zarim::runner::testing {
namespace {

// Gives a fixed prefix and 32 hex digits, two for each of the 16 random bytes: 0xa5 becomes `a5`,
// from 0xa5 >> 4 = 10 and 0xa5 & 15 = 5.
std::string random_boundary() {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "__zarim_wk_boundary-";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Returns true as soon as `done` holds, and false once the limit has passed. The condition is
// tested before the clock, so one that already holds succeeds even with a limit of zero.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The iteration does not block, or a quiet context could hold the loop past its deadline. The
    // short sleep, taken only when nothing was dispatched, keeps the wait from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

bool start_test_display() {
  // Kept for the whole process: its servers must outlive every view.
  static zarim::testing::DesktopSession* session = nullptr;
  // The static initializer runs once; later calls return the same result, a failure included, and
  // do not try again.
  static const bool started = [] {
    session = zarim::testing::DesktopSession::start().release();
    if (session == nullptr) return false;
    session->enter();
    session->keep_until_exit();
    setenv("NO_AT_BRIDGE", "1", 1);
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return started;
}

// Listens on a port chosen by the system, as the requested port is 0, and reads the real one back
// from the server's address list. If listening fails, port_ keeps its initial value.
LoopbackPages::LoopbackPages() {
  server_ = soup_server_new(nullptr, nullptr);
  // No path is given, so `handle` receives the requests for all paths, with this object as its
  // user data; the object must therefore stay at its address while the server lives.
  soup_server_add_handler(server_, nullptr, reinterpret_cast<SoupServerCallback>(&LoopbackPages::handle), this,
                          nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    g_error_free(error);
    return;
  }
  GSList* uris = soup_server_get_uris(server_);
  if (uris != nullptr) port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

LoopbackPages::~LoopbackPages() {
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

void LoopbackPages::serve(const std::string& path, std::string body, std::string content_type) {
  pages_[path] = Page{std::move(body), std::move(content_type)};
}

int LoopbackPages::hits(const std::string& path) const {
  const auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

int LoopbackPages::total_hits() const {
  int total = 0;
  for (const auto& [path, n] : hits_) total += n;
  return total;
}

// Counts the request before looking for the page, so requests answered with 404 show up in hits
// and total_hits as well.
void LoopbackPages::handle(SoupServer*, void* message, const char* path, void*, void* self) {
  auto* pages = static_cast<LoopbackPages*>(self);
  auto* msg = static_cast<SoupServerMessage*>(message);
  ++pages->hits_[path];
  const auto it = pages->pages_.find(path);
  if (it == pages->pages_.end()) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  soup_server_message_set_status(msg, 200, nullptr);
  soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  // The body is copied, so a later `serve` for the same path cannot change a response that is
  // still being sent.
  soup_server_message_set_response(msg, it->second.content_type.c_str(), SOUP_MEMORY_COPY, it->second.body.data(),
                                   it->second.body.size());
}

// Wires the view in the order WebKit needs: the context and the content manager are set when the
// view is created, and the script is already registered then, so even the first document gets it.
// The local references are dropped once the new owner holds its own.
TestWebView::TestWebView(int width, int height) : boundary_(random_boundary()) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto script = build_page_script(origin(), "ws://127.0.0.1:" + std::to_string(pages_.port()), boundary_);
  WebKitUserScript* user_script =
      webkit_user_script_new(std::get<std::string>(script).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  // The container takes over the view's floating reference, so view_ is valid only as long as the
  // window exists.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
}

TestWebView::~TestWebView() {
  gtk_widget_destroy(window_);
  // Lets the main context run briefly, so that work queued by the destruction is handled before
  // the members go away.
  settle(20);
}

// Loads a path from the test server and waits for the finished event. False means that the event
// did not come in time; an HTTP error status is not told apart here.
bool TestWebView::load(std::string_view path) {
  bool finished = false;
  const gulong handler = g_signal_connect(
      view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
        if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
      }),
      &finished);
  webkit_web_view_load_uri(view_, (origin() + std::string(path)).c_str());
  const bool ok = pump_until([&] { return finished; });
  // The handler writes to a local variable, so it is disconnected before either return.
  g_signal_handler_disconnect(view_, handler);
  if (!ok) return false;
  // One frame through the compositor before anything measures or paints.
  run_async("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
  settle(100);
  return true;
}

std::string TestWebView::run(std::string_view script) {
  auto text = evaluate_page_script(view_, script);
  if (const auto* t = std::get_if<std::string>(&text)) return *t;
  return "<no answer>";
}

// Runs `body` as an async function and returns its awaited result as JSON, `error:` and the
// message if it fails, or `<no answer>` after the time limit.
std::string TestWebView::run_async(std::string_view body) {
  struct Pending {
    bool arrived = false;
    std::string text;
  };
  // Shared with the callback, which can still arrive after a timeout, when this function has
  // already returned.
  auto pending = std::make_shared<Pending>();
  webkit_web_view_call_async_javascript_function(
      view_, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the heap-allocated shared pointer passed as user data, so it is freed on each
        // path through the callback.
        std::unique_ptr<std::shared_ptr<Pending>> hold(static_cast<std::shared_ptr<Pending>*>(data));
        Pending* p = hold->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          char* json = jsc_value_to_json(value, 0);
          p->text = json != nullptr ? json : "<no json>";
          g_free(json);
          g_object_unref(value);
        } else {
          p->text = std::string("error:") + (error != nullptr ? error->message : "");
        }
        if (error != nullptr) g_error_free(error);
        p->arrived = true;
      },
      new std::shared_ptr<Pending>(pending));
  if (!pump_until([&] { return pending->arrived; })) return "<no answer>";
  return pending->text;
}

// Runs for the full time even when nothing happens; it waits for no particular event.
void TestWebView::settle(int milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zarim::runner::testing
