// The runner's webview under Xvfb, driven through the host's start and
// teardown, against a development server in a process group of its own.

#include "native/zarim-browser-runner/src/webview/webview_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "native/zarim-browser-runner/host/host_commands.h"
#include "native/zarim-browser-runner/src/run_loop/main_run_loop.h"
#include "native/zarim-browser-runner/src/webview/testing/test_origin.h"
#include "native/zarim-browser-runner/src/webview/live_page_operations.h"
#include "native/zarim-browser-runner/src/webview/webview_page.h"
#include "platform/gtk_shell/testing/desktop_session.h"
#include "platform/origin_listener/origin_listener.h"
#include "platform/origin_listener/testing/test_process_group.h"

namespace zarim::browser_runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kStoredMarker;
using testing::TestOrigin;
using Clock = std::chrono::steady_clock;

// Runs the main loop for the whole duration, with no early end. It serves checks that something
// does not happen, where there is no condition to wait for.
void pump_for(std::chrono::milliseconds duration) {
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) runner::pump_main_run_loop();
}

// The limits are bounds on a hang, not timings: a loaded machine may take
// long to start WebKit's processes.
template <typename Condition>
bool pump_until(Condition condition, std::chrono::milliseconds limit = 60s) {
  const auto end = Clock::now() + limit;
  // The condition is tried before the deadline, so one that already holds returns true without
  // pumping, and one that comes true during the last pump still counts.
  while (!condition()) {
    if (Clock::now() >= end) return false;
    runner::pump_main_run_loop();
  }
  return true;
}

// Runs `body` as an async function in the page's main frame; its value as
// text, or nullopt when it threw or did not finish.
std::optional<std::string> run_in_page(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> value;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        // Set before the result is looked at, so a script that threw ends the wait at once with an
        // empty value, not at the 60 s limit.
        out->done = true;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                nullptr);
        if (value == nullptr) return;
        // The conversion is that of JavaScript's String: the bodies ending in `return 1;` give
        // "1", and a null would give "null". The text and the value both belong to the caller and
        // are released below.
        char* text = jsc_value_to_string(value);
        out->value = text != nullptr ? text : "";
        g_free(text);
        g_object_unref(value);
      },
      &outcome);
  // The callback is delivered by the main loop, so the wait has to pump it; a plain sleep would
  // never see done change.
  if (!pump_until([&] { return outcome.done; })) return std::nullopt;
  return outcome.value;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The view's own handlers alone: no page script, whose refusals would
// otherwise answer the page first.
class NoPageScript : public PageOperations {
 public:
  // An empty script counts as success, not as a code: the start goes on and build_view registers
  // no user script.
  std::variant<std::string, BrowserErrorCode> page_script(const HostOrigins&, std::string_view) override {
    return std::string();
  }
  // The tests that use this class work on the view directly and ask for no capture, screenshot or
  // action, so these three only have to answer with some code.
  std::variant<PageCapture, BrowserErrorCode> capture(WebKitWebView*, RunnerHostState&, const std::string&) override {
    return BrowserErrorCode::kHostIoFailed;
  }
  std::variant<ScreenshotTransfer, BrowserErrorCode> screenshot(WebKitWebView*, RunnerHostState&,
                                                                const std::string&) override {
    return BrowserErrorCode::kHostIoFailed;
  }
  BrowserErrorCode act(WebKitWebView*, RunnerHostState&, const std::string&, const std::string&, const ActionTarget&,
                       std::uint64_t, std::uint64_t, const std::optional<std::string>&) override {
    return BrowserErrorCode::kHostIoFailed;
  }
};

// The desktop session and the storage directory are shared by the suite, while the window and the
// host are new for each test. A test first makes its origin, then a host on that origin's process
// group, and only then starts the webview; page, uri and the flag helpers need the host to exist.
class RunnerWebview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Wherever WebKit would keep anything it writes, before it starts.
    char pattern[] = "/tmp/zarim-runner-webview-XXXXXX";
    // mkdtemp writes the final name over the X's in the array itself, so the path may be read from
    // pattern only after this call.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    storage_ = new fs::path(pattern);
    for (const char* name : {"home", "data", "cache", "config", "tmp"}) fs::create_directories(*storage_ / name);
    ::setenv("HOME", (*storage_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*storage_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (*storage_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*storage_ / "config").c_str(), 1);
    ::setenv("TMPDIR", (*storage_ / "tmp").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Released into a static pointer that the fixture never deletes, so the desktop session is not
    // ended by a destructor between tests or at the suite's teardown.
    session_ = zarim::testing::DesktopSession::start().release();
    ASSERT_NE(session_, nullptr);
    session_->enter();
    session_->keep_until_exit();
    // GTK opens its default display here, so this comes after the desktop session was entered.
    // gtk_init_check returns FALSE without a display, where gtk_init would end the process.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    // The suite's teardown runs even when its setup failed, and the pointer is still null if no
    // directory could be made.
    if (storage_ != nullptr) fs::remove_all(*storage_);
  }

  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GdkGeometry minimum{};
    // The minimum lies below the 800x600 that start_command asks for, so it does not raise the
    // size that the viewport checks expect.
    minimum.min_width = 640;
    minimum.min_height = 480;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  }
  void TearDown() override {
    // The host goes first: its page only borrows the window and still has a view to take out of it
    // when a test ended without a teardown.
    host_.reset();
    gtk_widget_destroy(window_);
  }

  // Builds a host around a new WebviewPage but starts nothing. An empty `owned` leaves the proxy
  // to its process table check, so origin_pgid must then be the group of the server that really
  // listens. The default for `operations` is evaluated at each call, so no two hosts share an
  // object.
  void make_host(pid_t origin_pgid, OriginCheck owned = {}, std::chrono::milliseconds wait = kFirstPageWait,
                 std::unique_ptr<PageOperations> operations = std::make_unique<NoPageScript>()) {
    auto made = init_host_state(std::make_unique<WebviewPage>(GTK_WINDOW(window_), std::move(operations), wait),
        static_cast<std::uint32_t>(origin_pgid), std::move(owned));
    ASSERT_TRUE(std::holds_alternative<RunnerHostState>(made));
    host_ = std::make_unique<RunnerHostState>(std::move(std::get<RunnerHostState>(made)));
  }

  // The address carries no path, which is why the tests expect the loaded page at the origin
  // followed by "/". 800x600 is the viewport the size checks compare with.
  static browser_link::StartCommand start_command(const std::string& canonical, std::uint16_t port) {
    browser_link::StartCommand start;
    start.origin = {canonical, port};
    start.managed_run_id = "managed-run-0001";
    start.viewport_width = 800;
    start.viewport_height = 600;
    return start;
  }

  // A host on `origin` whose page has loaded.
  void start_on(const TestOrigin& origin) {
    make_host(origin.process_group());
    ASSERT_EQ(start_webview(*host_, start_command(origin.origin(), origin.port())), BrowserErrorCode::kOk);
  }

  // The cast holds because make_host puts nothing but a WebviewPage into the host.
  WebviewPage& page() { return static_cast<WebviewPage&>(*host_->page); }
  bool page_ready() const { return host_->page_ready->load(); }
  bool navigated() const { return host_->navigation_flag->load(); }
  // Call it only while a session runs: view() is nullptr without one.
  std::string uri() { return webkit_web_view_get_uri(page().view()); }

  std::unique_ptr<TestOrigin> new_origin() {
    auto origin = TestOrigin::start((*storage_ / "tmp").string());
    // A fatal assertion cannot be used in a function that returns a value, so each test asserts on
    // the pointer again before using it.
    EXPECT_NE(origin, nullptr);
    return origin;
  }

  // The files below the test's home, data, cache, configuration and
  // temporary directories that hold what the pages store.
  static std::vector<std::string> files_holding_marker(const char* marker = kStoredMarker) {
    std::vector<std::string> holding;
    for (const auto& entry : fs::recursive_directory_iterator(*storage_)) {
      // Directories, sockets and other special files are passed over; only regular files are
      // opened and read.
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The whole file is read as raw bytes, so the marker is also found in the middle of a binary
      // file, past any zero byte.
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(marker) != std::string::npos) holding.push_back(entry.path().string());
    }
    return holding;
  }

  static inline zarim::testing::DesktopSession* session_ = nullptr;
  static inline fs::path* storage_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<RunnerHostState> host_;
};

TEST_F(RunnerWebview, ThePageLoadsThroughTheProxyAndTheWindowShowsTheViewport) {
  auto origin = new_origin();
  ASSERT_NE(origin, nullptr);
  // The origin's ownership as the proxy sees it, withdrawn below.
  auto owned = std::make_shared<std::atomic<bool>>(true);
  // The switch is combined with the real ownership check, so the start still has to pass the
  // latter, and the refusal can later be brought about while the server keeps running. The lambda
  // holds its own share of the atomic, which lives as long as the check does.
  make_host(origin->process_group(), [owned](std::uint16_t port, pid_t group) {
    return owned->load() && zarim::origin_listener_owned(port, group);
  });
  ASSERT_EQ(start_webview(*host_, start_command(origin->origin(), origin->port())), BrowserErrorCode::kOk);

  EXPECT_TRUE(page_ready());
  // decide_policy raises the flag for the first load like for any allowed one, so it must have
  // been lowered again by the time the start returns.
  EXPECT_FALSE(navigated()) << "the first load is not a navigation of the session";
  EXPECT_TRUE(page().has_webview());
  EXPECT_NE(page().proxy_port(), 0);
  EXPECT_EQ(uri(), origin->origin() + "/");
  EXPECT_TRUE(contains(origin->requested_paths(), "/"));
  EXPECT_TRUE(gtk_widget_get_visible(window_));
  // start_webview_session waits up to one second for this size but succeeds without it, so a view
  // of the wrong size shows up only here.
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(page().view())), 800);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(page().view())), 600);
  EXPECT_EQ(host_->viewport_width, 800);
  ASSERT_TRUE(host_->origins.has_value());
  EXPECT_EQ(host_->origins->http, origin->origin());

  // The proxy is the view's only way out: once it has stopped, an allowed
  // navigation never reaches the server and the page is not ready.
  owned->store(false);
  // Leaves time for the withdrawn ownership to take effect before the page asks for anything.
  pump_for(300ms);
  // Setting location.href only schedules the navigation, so the old page can still return its
  // value.
  ASSERT_TRUE(run_in_page(page().view(), "location.href = '/other'; return 1;").has_value());
  pump_for(1500ms);
  EXPECT_FALSE(contains(origin->requested_paths(), "/other"));
  EXPECT_FALSE(page_ready());
  // The flag is raised when the navigation is allowed, before any connection is tried, so it is up
  // even though nothing was loaded.
  EXPECT_TRUE(navigated());

  teardown_webview(*host_);
  EXPECT_FALSE(page().has_webview());
  EXPECT_FALSE(page().has_proxy());
  EXPECT_EQ(page().view(), nullptr);
  EXPECT_FALSE(page_ready());
  EXPECT_FALSE(gtk_widget_get_visible(window_));
  EXPECT_FALSE(host_->origins.has_value());
  EXPECT_EQ(host_->viewport_width, 0);
}

TEST_F(RunnerWebview, ARefusedNavigationIsCancelledAndThePageStays) {
  auto origin = new_origin();
  // A second live server, so that a navigation wrongly let through would appear in its list of
  // requests.
  auto elsewhere = new_origin();
  ASSERT_NE(origin, nullptr);
  ASSERT_NE(elsewhere, nullptr);
  start_on(*origin);
  const std::string port = std::to_string(origin->port());
  for (const std::string& target :
       {elsewhere->origin() + "/other", "http://localhost:" + port + "/other", "https://127.0.0.1:" + port + "/other",
        "http://user@127.0.0.1:" + port + "/other", "http://127.0.0.1:" + port + "/other%20page"}) {
    SCOPED_TRACE(target);
    // Lowered before each target, so a raised flag can only come from the navigation tried in this
    // round.
    host_->navigation_flag->store(false);
    ASSERT_TRUE(run_in_page(page().view(), "location.href = '" + target + "'; return 1;").has_value());
    pump_for(500ms);
    EXPECT_EQ(uri(), origin->origin() + "/");
    EXPECT_TRUE(page_ready());
    EXPECT_FALSE(navigated());
    // Running a script shows that the old document is still alive, not just that its address is
    // still reported. An empty optional never equals text, so a script that threw fails the check
    // too.
    EXPECT_EQ(run_in_page(page().view(), "return document.title;"), "origin page");
  }
  EXPECT_TRUE(elsewhere->requested_paths().empty());
  EXPECT_FALSE(contains(origin->requested_paths(), "/other"));
  EXPECT_FALSE(contains(origin->requested_paths(), "/other%20page"));

  // The same page, asked for by the view itself, is refused as well; an
  // allowed one loads.
  webkit_web_view_load_uri(page().view(), (elsewhere->origin() + "/").c_str());
  pump_for(500ms);
  EXPECT_EQ(uri(), origin->origin() + "/");
  ASSERT_TRUE(run_in_page(page().view(), "location.href = '/other'; return 1;").has_value());
  // Neither half is enough alone. Right after the script returns, page-ready is still true from
  // the old page; while the new page loads, the address may already be the new one with page-ready
  // false.
  EXPECT_TRUE(pump_until([&] { return page_ready() && uri() == origin->origin() + "/other"; }));
  EXPECT_TRUE(navigated());
  EXPECT_TRUE(elsewhere->requested_paths().empty());
}

TEST_F(RunnerWebview, AnOriginOnPort80FailsTheStartOnceTheWaitEnds) {
  // Every load of it is refused, the first included; ownership is granted so
  // that only the page wait can fail.
  make_host(zarim::testing::test_process_group(), [](std::uint16_t, pid_t) { return true; }, 1500ms);
  const auto began = Clock::now();
  EXPECT_EQ(start_webview(*host_, start_command("http://127.0.0.1:80", 80)), BrowserErrorCode::kHostIoFailed);
  const auto took = Clock::now() - began;
  // kHostIoFailed also stands for a proxy that could not start, which would come back at once.
  // Having taken at least the 1500 ms given to make_host shows that it was the page wait that ran
  // out.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 60s) << "a bound on a hang, not a timing";
  // The failed start had already torn its session down and returned a code, so the page never got
  // a session to hold.
  EXPECT_FALSE(page().has_webview());
  EXPECT_FALSE(page().has_proxy());
  EXPECT_FALSE(page_ready());
  EXPECT_FALSE(gtk_widget_get_visible(window_));
  EXPECT_FALSE(host_->origins.has_value());

  // A teardown with nothing left to remove only clears and hides.
  teardown_webview(*host_);
  EXPECT_FALSE(page().has_webview());
  EXPECT_FALSE(gtk_widget_get_visible(window_));
}

TEST_F(RunnerWebview, AFrameNavigatingAfterTheLoadLeavesThePageReady) {
  auto origin = new_origin();
  ASSERT_NE(origin, nullptr);
  start_on(*origin);
  // Waits until the server has seen the frame's first request, so the change of src below is a
  // later navigation and not part of the page's own load.
  ASSERT_TRUE(pump_until([&] { return contains(origin->requested_paths(), "/frame"); }));
  ASSERT_TRUE(run_in_page(page().view(), "document.getElementById('frame').src = '/frame2'; return 1;").has_value());
  // While the frame is between documents the script may throw or return another title; both differ
  // from "frame two", so the poll goes on. contentDocument can be read because the frame has the
  // page's own origin.
  EXPECT_TRUE(pump_until([&] {
    return run_in_page(page().view(), "return document.getElementById('frame').contentDocument.title;") ==
           "frame two";
  }));
  EXPECT_TRUE(contains(origin->requested_paths(), "/frame2"));
  EXPECT_TRUE(navigated()) << "a frame's navigation is still a navigation of the session";
  EXPECT_TRUE(page_ready());
  EXPECT_EQ(uri(), origin->origin() + "/");
}

TEST_F(RunnerWebview, NothingThePageStoredReachesTheDisk) {
  auto origin = new_origin();
  ASSERT_NE(origin, nullptr);
  start_on(*origin);
  // The page did store it: in its cookies (from the header and the script)
  // and its local storage.
  const auto cookies = run_in_page(page().view(), "return document.cookie;");
  // Fatal, because the two checks below dereference the optional.
  ASSERT_TRUE(cookies.has_value());
  EXPECT_NE(cookies->find(std::string("zarim_header_cookie=") + kStoredMarker), std::string::npos);
  EXPECT_NE(cookies->find(std::string("zarim_script_cookie=") + kStoredMarker), std::string::npos);
  EXPECT_EQ(run_in_page(page().view(), "return localStorage.getItem('zarim_local');"), kStoredMarker);
  // And in a database, whose committed transaction a stored session would
  // have written out by now.
  EXPECT_EQ(run_in_page(page().view(),
                        "const db = await new Promise((ok, no) => {"
                        "  const r = indexedDB.open('zarim', 1);"
                        "  r.onupgradeneeded = () => r.result.createObjectStore('s');"
                        "  r.onsuccess = () => ok(r.result); r.onerror = () => no(r.error); });"
                        "await new Promise((ok, no) => {"
                        "  const t = db.transaction('s', 'readwrite');"
                        "  t.objectStore('s').put('" +
                            std::string(kStoredMarker) +
                            "', 'k');"
                            "  t.oncomplete = ok; t.onerror = () => no(t.error); });"
                            "return 'stored';"),
            "stored");
  // Nothing of it on disk while the session runs (given time for a store
  // that writes behind, as local storage does), nor once it has ended and
  // its processes with it.
  pump_for(2000ms);
  // Compared with an empty list rather than tested for emptiness, so a failure prints the paths of
  // the files that hold the marker.
  EXPECT_EQ(files_holding_marker(), std::vector<std::string>{});
  // The page is left before the session ends, so the second search also covers what might be
  // written when a page is closed.
  ASSERT_TRUE(run_in_page(page().view(), "location.href = '/other'; return 1;").has_value());
  ASSERT_TRUE(pump_until([&] { return page_ready() && uri() == origin->origin() + "/other"; }));
  teardown_webview(*host_);
  // Destroys the page object too, after the teardown has released its session. The reset in
  // TearDown then finds nothing left to do.
  host_.reset();
  pump_for(1000ms);
  EXPECT_EQ(files_holding_marker(), std::vector<std::string>{});
}

TEST_F(RunnerWebview, TheEndOfTheWebProcessIsANavigationAndUnreadiesThePage) {
  auto origin = new_origin();
  ASSERT_NE(origin, nullptr);
  start_on(*origin);
  webkit_web_view_terminate_web_process(page().view());
  EXPECT_TRUE(pump_until([&] { return !page_ready(); }));
  // web_process_terminated clears page-ready and then raises the navigation flag in the same call
  // on this thread, so once the wait above has seen the first, the second is already set.
  EXPECT_TRUE(navigated());
}

TEST_F(RunnerWebview, ThePageGetsNoWindowDialogOrPermission) {
  auto origin = new_origin();
  ASSERT_NE(origin, nullptr);
  start_on(*origin);
  GList* before = gtk_window_list_toplevels();
  // The list may hold more than the runner's window, so the later count is compared with this one
  // and not with 1. The list itself is freed, but its windows are not owned.
  const guint toplevels = g_list_length(before);
  g_list_free(before);
  struct Case {
    const char* body;
    const char* answer;
  };
  // Each body tries one thing and must get the refusing answer: no window object, a confirm
  // answered no, a denied notification permission, and geolocation error 1. That code is
  // PERMISSION_DENIED; 2 and 3 would mean an unavailable position or a timeout, not a refusal.
  for (const Case& c : std::vector<Case>{
           {"return String(window.open('/other'));", "null"},
           // Dialogs return at once; a shown one would hold this script.
           {"alert('x'); return String(confirm('y'));", "false"},
           {"return await Notification.requestPermission();", "denied"},
           {"return await new Promise(done => navigator.geolocation.getCurrentPosition("
            "() => done('granted'), e => done('refused ' + e.code)));",
            "refused 1"},
       }) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(run_in_page(page().view(), c.body), c.answer);
  }
  // Gives a window that opens late the time to appear before the second count.
  pump_for(300ms);
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(after), toplevels);
  g_list_free(after);
  EXPECT_EQ(uri(), origin->origin() + "/");
  EXPECT_FALSE(contains(origin->requested_paths(), "/other"));
  EXPECT_TRUE(page_ready());
}

TEST_F(RunnerWebview, NothingIsDownloaded) {
  auto origin = new_origin();
  ASSERT_NE(origin, nullptr);
  start_on(*origin);
  const auto downloads = [&] {
    // Kept in a local so that both iterators come from the same list. A count is needed, not
    // contains, because the same path is asked for twice.
    const auto paths = origin->requested_paths();
    return std::count(paths.begin(), paths.end(), "/download");
  };
  // A response the view cannot show, navigated to and asked for as a
  // download.
  ASSERT_TRUE(run_in_page(page().view(), "location.href = '/download'; return 1;").has_value());
  // The first request must have reached the server before the second is made, so that both ways
  // are really tried.
  ASSERT_TRUE(pump_until([&] { return downloads() == 1; }));
  // The number of requests is not checked after this click, since a download cancelled as it
  // starts may not have reached the server.
  ASSERT_TRUE(run_in_page(page().view(),
                          "const a = document.createElement('a'); a.href = '/download'; a.download = 'data.bin';"
                          "document.body.appendChild(a); a.click(); return 1;")
                  .has_value());
  pump_for(2000ms);
  // The old document stays because decide_policy ignores a response the view cannot show.
  // Page-ready is not checked: that load had started and then ended as failed, which leaves the
  // flag down.
  EXPECT_EQ(uri(), origin->origin() + "/");
  EXPECT_EQ(run_in_page(page().view(), "return document.title;"), "origin page");
  EXPECT_EQ(files_holding_marker(testing::kDownloadMarker), std::vector<std::string>{});
}

TEST_F(RunnerWebview, ThePageScriptRunsInEveryFrameAndThePageWorksThroughIt) {
  auto origin = new_origin();
  ASSERT_NE(origin, nullptr);
  // The live operations replace NoPageScript here, so a real page script is registered and capture
  // and screenshot do real work.
  make_host(origin->process_group(), {}, kFirstPageWait, std::make_unique<LivePageOperations>());
  ASSERT_EQ(start_webview(*host_, start_command(origin->origin(), origin->port())), BrowserErrorCode::kOk);
  const std::string api = "window['" + host_->boundary_name + "']";
  // typeof gives "undefined" for a missing property instead of throwing, so a failure shows what
  // was found.
  EXPECT_EQ(run_in_page(page().view(), "return typeof " + api + ";"), "object");
  // The frame's own document must be there first; until then its window may still be that of the
  // initial empty document.
  ASSERT_TRUE(pump_until([&] {
    return run_in_page(page().view(), "return document.getElementById('frame').contentDocument.title;") ==
           "frame one";
  }));
  // Each frame has its own global object, so finding the name in the main frame says nothing about
  // this one.
  EXPECT_EQ(run_in_page(page().view(), "return typeof document.getElementById('frame').contentWindow['" +
                                           host_->boundary_name + "'];"),
            "object");

  // Called on the page itself and not through a host command, so the answer comes straight from
  // the live operations on the session's view.
  const auto captured = page().capture(*host_, "browser-snapshot-0123456789abcdef0123456789abcdef");
  // The message after << is evaluated only when the assertion fails, and the variant then holds
  // the code that std::get asks for.
  ASSERT_TRUE(std::holds_alternative<PageCapture>(captured))
      << static_cast<int>(std::get<BrowserErrorCode>(captured));
  EXPECT_EQ(std::get<PageCapture>(captured).projection.title, "origin page");
  const auto shot = page().screenshot(*host_, "browser-binary-0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(std::holds_alternative<ScreenshotTransfer>(shot)) << static_cast<int>(std::get<BrowserErrorCode>(shot));
  EXPECT_FALSE(std::get<ScreenshotTransfer>(shot).image.empty());
}

}  // namespace
}  // namespace zarim::browser_runner
