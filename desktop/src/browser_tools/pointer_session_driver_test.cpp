// A browser session under the user's pointer, end to end: the driver program
// (as root, and as an ordinary user made for the test) with the real runner
// and its nested display server, on an X server that also admits the user's
// processes by host and on one without access control. The user's pointer
// crosses the session's window over a link, a text field and elements with
// their own cursors (a theme's and an image's, which are ARGB cursors), clicks
// and presses a key there; the runner's side moves the pointer inside the
// nested display too. The server must live through it and the session go on
// answering.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/browser_tools/testing/browser_driver_fixture.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/testing/proc_files.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "platform/gtk_shell/testing/cookie_connection.h"
#include "platform/gtk_shell/testing/desktop_session.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::proc_text;
using testing::DriverSession;
using testing::wait_until;
using testing::XAccess;
using testing::XcbConnection;

constexpr uid_t kTestUser = testing::kBrowserTestUser;
constexpr char kManagedRun[] = "managed-run-pointer-0001";
constexpr int kViewportWidth = 800;
constexpr int kViewportHeight = 600;

struct Point {
  int x, y;
};
// Where the page's elements lie, in CSS pixels of the viewport.
constexpr Point kLink{80, 60};
constexpr Point kField{120, 160};
constexpr Point kHand{120, 270};
constexpr Point kImageCursor{120, 390};
constexpr Point kPlain{600, 500};

// A 16x16 image of many colours and partial alpha: as a cursor it is an ARGB
// one (a two-colour image would become a core cursor).
constexpr char kCursorImage[] =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAB9ElEQVR4nBXMobHQMAAA0L9B2SBIXBD4/gG4KxIXBD4MwF0icUHg8wfgLkhcEfj8A"
    "bgrG5QNyusb4D08XPXVi6u+eXnVx9dXfft41ffvrvrxw1U/fbrq53rVL1+v+u3pqk8/rvr911V/Pl/199+rPv+76p+Hh1NwCk7BKTgFp+AUnIJTcApOwS"
    "k4BafgFJx3cAgOwSE4BIfgEByCQ3AIDsEhOASH4BAcguMOpmAKpmAKpmAKpmAKpmAKpmAKpmAKpmAKpmDewS7YBbtgF+yCXbALdsEu2AW7YBfsgl2wC/Y"
    "7GIIhGIIhGIIhGIIhGIIhGIIhGIIhGIIhGIJxB13QBV3QBV3QBV3QBV3QBV3QBV3QBV3QBV3Q76AJmqAJmqAJmqAJmqAJmqAJmqAJmqAJmqAJ2h0UQREU"
    "QREUQREUQREUQREUQREUQREUQREUQbmDLMiCLMiCLMiCLMiCLMiCLMiCLMiCLMiCLMh3kARJkARJkARJkARJkARJkARJkARJkARJkATpDjbBJtgEm2ATbIJ"
    "NsAk2wSbYBJtgE2yCTbDdwSpYBatgFayCVbAKVsEqWAWrYBWsglWwCtY7iIIoiIIoiIIoiIIoiIIoiIIoiIIoiIJ4B0EQBEEQBEEQBEEQBEEQBEEQBEEQBE"
    "EQ7mARLIJFsAgWwSJYBItgESyCRbAIFsEiWARL/fMfSiEBH24tAnUAAAAASUVORK5CYII=";

std::string page() {
  return std::string(
             "<!doctype html><html><head><meta charset=utf-8><title>Указатель</title><style>"
             "body{margin:0;width:800px;height:600px;background:#fff;font-family:sans-serif}"
             "*{position:absolute;margin:0}"
             "#link{left:40px;top:40px;font-size:32px}"
             "#name{left:40px;top:140px;width:300px;height:40px;font-size:24px}"
             "#hand{left:40px;top:240px;width:300px;height:60px;cursor:pointer;background:#eef}"
             "#image{left:40px;top:360px;width:300px;height:60px;background:#efe;cursor:url(data:image/png;base64,") +
         kCursorImage +
         ") 8 8,crosshair}"
         "#keys{left:400px;top:40px;font-size:24px}"
         "</style></head><body>"
         "<a id=link href='/next.html' aria-label='Дальше'>Дальше</a>"
         "<input id=name type=text aria-label='Имя' autocomplete=off>"
         "<div id=hand aria-label=hand>hand</div>"
         "<div id=image aria-label=image>image</div>"
         "<p id=keys aria-label=keys>keys:</p>"
         "<script>document.addEventListener('keydown', e => {"
         "  if (e.target.id !== 'name') document.getElementById('keys').textContent = 'keys:' + e.key; });</script>"
         "</body></html>\n";
}


// The live process whose command line holds `-name <instance>`, the nested
// server showing that window.
std::optional<pid_t> server_named(const std::string& instance) {
  const std::string wanted = std::string("-name") + '\0' + instance + '\0';
  for (const pid_t pid : testing::process_ids()) {
    if (proc_text("/proc/" + std::to_string(pid) + "/cmdline").find(wanted) != std::string::npos) return pid;
  }
  return std::nullopt;
}

bool alive(pid_t pid) {
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

struct SessionWindow {
  Window window = 0;
  std::string instance;  // its WM_CLASS instance: the nested server's -name
  int x = 0, y = 0;      // on the root
};

// The nested server's window on the user's display once it is shown.
std::optional<SessionWindow> shown_session_window(Display* user) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(user, DefaultRootWindow(user), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<SessionWindow> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XClassHint hint{};
    if (XGetClassHint(user, children[i], &hint) == 0) continue;
    const std::string instance = hint.res_name != nullptr ? hint.res_name : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
    XWindowAttributes attributes{};
    if (instance.starts_with("zarim-browser-display-") && XGetWindowAttributes(user, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      found = SessionWindow{children[i], instance, attributes.x, attributes.y};
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// A connection to the nested display as the runner has it: the server's
// socket in its /tmp and the cookie it was started with, reached through
// the server's root.
XcbConnection connect_as_the_runner(pid_t server) {
  const fs::path tmp = "/proc/" + std::to_string(server) + "/root/tmp";
  std::string socket;
  for (const std::string& name : testing::directory_names(tmp / ".X11-unix")) {
    // X1 is the relay's, the server's way to the user's display.
    if (name != "X1") socket = (tmp / ".X11-unix" / name).string();
  }
  if (socket.empty()) return XcbConnection(nullptr, &xcb_disconnect);
  return testing::connect_with_cookie(socket, (tmp / "authority").string());
}

// The name of the cursor the display shows now, as XFixes reports it (asked
// by hand: the build has no XFixes binding of xcb). A theme's cursor is
// named; the server's own "×" is not. nullopt when the display has no
// XFixes or does not answer.
std::optional<std::string> shown_cursor_name(xcb_connection_t* c) {
  static xcb_extension_t xfixes{"XFIXES", 0};
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xfixes);
  if (extension == nullptr || extension->present == 0) return std::nullopt;
  const auto ask = [&](std::uint8_t opcode, void* body, std::size_t size) {
    iovec parts[4]{};
    parts[2] = {body, size};
    xcb_protocol_request_t request{2, &xfixes, opcode, 0};
    return static_cast<std::uint8_t*>(
        xcb_wait_for_reply(c, xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request), nullptr));
  };
  // QueryVersion first: the server answers a client by the version it named.
  struct {
    std::uint8_t major, minor;
    std::uint16_t length;
    std::uint32_t client_major, client_minor;
  } version{0, 0, 0, 5, 0};
  std::free(ask(0, &version, sizeof version));
  // GetCursorImageAndName: width and height at 12 and 14, the name's length
  // at 28, the image from 32 and the name after it.
  struct {
    std::uint8_t major, minor;
    std::uint16_t length;
  } get{0, 0, 0};
  std::uint8_t* reply = ask(25, &get, sizeof get);
  if (reply == nullptr) return std::nullopt;
  std::uint16_t width = 0, height = 0, name_length = 0;
  std::memcpy(&width, reply + 12, 2);
  std::memcpy(&height, reply + 14, 2);
  std::memcpy(&name_length, reply + 28, 2);
  std::string name(reinterpret_cast<const char*>(reply + 32 + 4 * std::size_t{width} * height), name_length);
  std::free(reply);
  return name;
}

class BrowserSessionUnderThePointer : public ::testing::TestWithParam<std::tuple<bool, XAccess>>,
                                      protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    const bool as_user = std::get<0>(GetParam());
    // Reading the nested server's /tmp through its root, and making the
    // test user, need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_NO_FATAL_FAILURE(make_root("pointer-session"));
    std::ofstream(root() / "home" / "project" / "index.html") << page();
    write_arrival_page();
    ASSERT_NO_FATAL_FAILURE(
        start_servers(as_user ? std::optional<uid_t>(kTestUser) : std::nullopt, std::get<1>(GetParam())));
    // The display's cookie, as this process (the user's own input) uses it.
    ::setenv("XAUTHORITY", desktop().authority().c_str(), 1);
    user_ = XOpenDisplay(desktop().display().c_str());
    ASSERT_NE(user_, nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(user_, &event, &error, &major, &minor)) << "the user's own input needs XTEST";
  }
  void TearDown() override {
    if (user_ != nullptr) XCloseDisplay(user_);
  }

  // The user's pointer (XTEST on the user's display, as a mouse would move
  // it) at a point of the session's window.
  void user_pointer_at(const SessionWindow& window, Point at) {
    XTestFakeMotionEvent(user_, -1, window.x + at.x, window.y + at.y, CurrentTime);
    XSync(user_, False);
  }

  Display* user_ = nullptr;
};

TEST_P(BrowserSessionUnderThePointer, TheUsersPointerAndKeysLeaveTheSessionAnswering) {
  auto driver = start_driver();
  ASSERT_TRUE(driver->started());
  const std::string port = open_project_with_server(*driver, kManagedRun, "operation-0000020001");
  ASSERT_FALSE(port.empty());
  const Json start = tool(*driver, "browser_start",
                          Json{{"origin", "http://127.0.0.1:" + port},
                               {"managed_run_id", kManagedRun},
                               {"viewport_width", kViewportWidth},
                               {"viewport_height", kViewportHeight}},
                          true);
  Json started = output_of(start);
  ASSERT_TRUE(started.is_object() && started["kind"] == "started") << start.dump() << driver->stderr_text();
  const Json session{{"session_id", started["status"]["sessionId"]}};
  Json first;
  ASSERT_TRUE(wait_until([&] {
    first = output_of(tool(*driver, "browser_snapshot", session, false));
    return first["kind"] == "snapshot" && first["snapshot"]["title"] == "Указатель";
  })) << first.dump();

  std::optional<SessionWindow> window;
  ASSERT_TRUE(wait_until([&] { return (window = shown_session_window(user_)).has_value(); }))
      << "the session's window is not shown on the user's display";
  const auto server = server_named(window->instance);
  ASSERT_TRUE(server) << "no nested server named " << window->instance;

  // The user's pointer enters the window and crosses it over each element
  // (their cursors are made on the way), clicks on the page's plain part
  // and presses a key there.
  user_pointer_at(*window, {-20, -20});
  for (int step = 0; step <= 20; ++step) {
    user_pointer_at(*window, {kViewportWidth * step / 20, kViewportHeight * step / 20});
  }
  for (const Point at : {kLink, kField, kHand, kImageCursor, kPlain, kImageCursor, kHand, kLink, kPlain}) {
    user_pointer_at(*window, at);
  }
  XTestFakeButtonEvent(user_, 1, True, CurrentTime);
  XTestFakeButtonEvent(user_, 1, False, CurrentTime);
  const KeyCode key = XKeysymToKeycode(user_, XK_a);
  XTestFakeKeyEvent(user_, key, True, CurrentTime);
  XTestFakeKeyEvent(user_, key, False, CurrentTime);
  XSync(user_, False);

  // The runner's side moves the pointer inside the nested display, over the
  // same elements.
  XcbConnection nested = connect_as_the_runner(*server);
  ASSERT_TRUE(nested && xcb_connection_has_error(nested.get()) == 0) << "the nested display cannot be reached";
  const xcb_window_t nested_root = xcb_setup_roots_iterator(xcb_get_setup(nested.get())).data->root;
  for (const Point at : {kPlain, kImageCursor, kLink, kField, kHand, kImageCursor}) {
    xcb_warp_pointer(nested.get(), XCB_NONE, nested_root, 0, 0, 0, 0, static_cast<std::int16_t>(at.x),
                     static_cast<std::int16_t>(at.y));
    std::free(xcb_get_input_focus_reply(nested.get(), xcb_get_input_focus(nested.get()), nullptr));
  }
  EXPECT_EQ(xcb_connection_has_error(nested.get()), 0) << "the nested server ended under the runner's pointer";
  // Over the page's plain part the window shows the arrow, not the
  // server's own "×", and over the hand element its hand.
  for (const auto& [at, wanted] : {std::pair{kPlain, "default"}, std::pair{kHand, "pointer"}}) {
    std::optional<std::string> cursor;
    EXPECT_TRUE(wait_until([&] {
      xcb_warp_pointer(nested.get(), XCB_NONE, nested_root, 0, 0, 0, 0, static_cast<std::int16_t>(at.x),
                       static_cast<std::int16_t>(at.y));
      cursor = shown_cursor_name(nested.get());
      return cursor == std::string(wanted);
    })) << "at " << at.x << "," << at.y << " the cursor is «" << cursor.value_or("?") << "», not «" << wanted << "»";
  }
  nested.reset();

  // The key reached the page: the user's input works, and the page has
  // handled every motion before it.
  Json reply, seen;
  EXPECT_TRUE(wait_until([&] {
    reply = tool(*driver, "browser_snapshot", session, false);
    seen = output_of(reply);
    const Json keys = seen["kind"] == "snapshot" ? node_named(seen["snapshot"], "keys") : Json();
    return keys.is_object() && keys["text"] == "keys:a";
  })) << reply.dump() << driver->stderr_text();
  ASSERT_TRUE(alive(*server)) << "the nested server ended under the user's pointer";
  EXPECT_EQ(server_named(window->instance), server);

  // The session answers: status, snapshot, fill and click.
  const Json status = output_of(tool(*driver, "browser_status", session, false));
  EXPECT_EQ(status["kind"], "status") << status.dump();
  const Json now = output_of(tool(*driver, "browser_snapshot", session, false));
  ASSERT_EQ(now["kind"], "snapshot") << now.dump();
  const Json field = node_named(now["snapshot"], "Имя");
  const Json link = node_named(now["snapshot"], "Дальше");
  ASSERT_TRUE(field.is_object() && link.is_object()) << now.dump();
  Json fill = session;
  fill["snapshot_id"] = now["snapshot"]["snapshotId"];
  fill["node_id"] = field["nodeId"];
  fill["value"] = "Ада";
  const Json filled = tool(*driver, "browser_fill", fill, true);
  EXPECT_EQ(output_of(filled)["kind"], "interaction") << filled.dump();
  follow_link(*driver, session, output_of(tool(*driver, "browser_snapshot", session, false)), "Дальше");
  EXPECT_TRUE(alive(*server));

  const Json stopped = tool(*driver, "browser_stop", session, true);
  EXPECT_EQ(output_of(stopped)["kind"], "stopped") << stopped.dump();
  EXPECT_EQ(driver->end(), 0);
  const std::string log = driver->stderr_text();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    AsRootAndAsAUser, BrowserSessionUnderThePointer,
    ::testing::Combine(::testing::Values(false, true),
                       ::testing::Values(XAccess::kCookieOrLocalUser, XAccess::kNone)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "User" : "Root") +
             (std::get<1>(info.param) == XAccess::kNone ? "WithoutAccessControl" : "AdmittedByHost");
    });

}  // namespace
}  // namespace zarim
