// The grant and the nested window's handling on a private X server, in a
// process without GTK or Xlib: an X error on the grant's connection must come
// back as a value, never end the process.

#include "platform/display_grant/display_grant.h"

#include <unistd.h>
#include <xcb/xcb_icccm.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/display_grant/host_window.h"
#include "platform/gtk_shell/testing/desktop_session.h"
#include "platform/gtk_shell/testing/wait_for.h"

namespace zarim {
namespace {

using testing::wait_for;

using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// With a null `cookie` xcb looks up the authorization itself, as an ordinary client does;
// otherwise the given cookie is the only one offered. xcb reports a failed connection through
// xcb_connection_has_error rather than a null pointer, so callers ask that.
Connection connect_with(const std::string& display, const SecretBytes* cookie) {
  if (cookie == nullptr) return Connection(xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  xcb_auth_info_t auth{};
  // 18 counts the characters of the protocol name without its NUL; xcb takes both lengths apart
  // from the pointers.
  auth.namelen = 18;
  auth.name = const_cast<char*>("MIT-MAGIC-COOKIE-1");
  auth.datalen = static_cast<int>(cookie->size());
  auth.data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(cookie->data()));
  return Connection(xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr), &xcb_disconnect);
}

// No reply counts as not present, so a dead connection also gives false. A caller that reads false
// as "untrusted" has to check the connection first.
bool has_xtest(xcb_connection_t* connection) {
  auto* reply = xcb_query_extension_reply(connection, xcb_query_extension(connection, 5, "XTEST"), nullptr);
  const bool present = reply != nullptr && reply->present != 0;
  std::free(reply);
  return present;
}

// Whether the server still takes the cookie as its untrusted authorization
// (a server without access control takes an unknown one as trusted).
bool cookie_untrusted(const std::string& display, const SecretBytes& cookie) {
  Connection connection = connect_with(display, &cookie);
  // Both halves are needed: a refused cookie leaves a connection in error, and on that one XTEST
  // would seem hidden too.
  return xcb_connection_has_error(connection.get()) == 0 && !has_xtest(connection.get());
}

// Needs a working connection: the setup data is read without a check, and the first screen's root
// is taken.
xcb_window_t root_of(xcb_connection_t* connection) {
  return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// A top-level window of another client, as a nested server's is.
xcb_window_t make_window(xcb_connection_t* connection, const WindowRect& at, std::string_view instance,
                         std::optional<std::uint32_t> pid = std::nullopt, bool mapped = true) {
  // The id is made up on the client's side, so the requests below can name the window before the
  // server has answered anything.
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root_of(connection), static_cast<std::int16_t>(at.x),
                    static_cast<std::int16_t>(at.y), static_cast<std::uint16_t>(at.width),
                    static_cast<std::uint16_t>(at.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0,
                    nullptr);
  // WM_CLASS is one value of two NUL-terminated strings, instance then class: for "other" that is
  // 6 + 9 = 15 bytes.
  const std::string names = std::string(instance) + '\0' + "Stand-in" + '\0';
  xcb_icccm_set_wm_class(connection, window, static_cast<std::uint32_t>(names.size()), names.data());
  if (pid) {
    // 11 is the length of the name, and the 0 before it lets the server create the atom when no
    // client has used it yet.
    auto* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 11, "_NET_WM_PID"), nullptr);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &*pid);
    std::free(atom);
  }
  if (mapped) xcb_map_window(connection, window);
  // The server takes one client's requests in order, so after this reply the window and its
  // properties are there for other connections to find.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));  // a round trip
  return window;
}

// Gives nullopt once the server no longer knows the window, which is how a test sees that it was
// destroyed. The position is relative to the parent, and make_window creates its windows directly
// under the root.
std::optional<WindowRect> geometry_of(xcb_connection_t* connection, xcb_window_t window) {
  auto* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
  if (reply == nullptr) return std::nullopt;
  const WindowRect rect{reply->x, reply->y, reply->width, reply->height};
  std::free(reply);
  return rect;
}

class DisplayGrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = testing::DesktopSession::start(1600, 1000);
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
    // `desktop_` without checking it.
    ASSERT_NE(desktop_, nullptr);
    desktop_->enter();  // the application's own connections use the session's cookie
  }
  const std::string& display() const { return desktop_->display(); }
  std::unique_ptr<testing::DesktopSession> desktop_;
};

// Follows one grant through its life: the cookie connects as untrusted beside a trusted client
// that still sees XTEST, then the revocation empties the grant and cuts off the client that used
// it.
TEST_F(DisplayGrantTest, TheCookieConnectsUntrustedUntilRevoked) {
  auto grant = grant_untrusted_display(display());
  ASSERT_TRUE(grant.ok()) << grant.error().message;
  DisplayGrant g = std::move(grant).value();
  EXPECT_EQ(g.cookie.size(), 16u);
  ASSERT_TRUE(g.connection);

  Connection untrusted = connect_with(display(), &g.cookie);
  ASSERT_EQ(xcb_connection_has_error(untrusted.get()), 0);
  EXPECT_FALSE(has_xtest(untrusted.get())) << "XTEST is hidden from the grant's clients";
  Connection trusted = connect_with(display(), nullptr);
  EXPECT_TRUE(has_xtest(trusted.get())) << "and shown to a trusted client";

  // A revocation the server accepts returns true, and it also clears the cookie and drops the
  // connection, as the next two checks show.
  EXPECT_TRUE(revoke_display_grant(g));
  EXPECT_EQ(g.cookie.size(), 0u);
  EXPECT_FALSE(g.connection);
  // The server closes every connection made with it.
  EXPECT_TRUE(wait_for([&] {
    // A connection nobody uses does not notice that its peer has closed it. The round trip makes
    // xcb read the socket, which sets the error asked for next.
    std::free(xcb_get_input_focus_reply(untrusted.get(), xcb_get_input_focus(untrusted.get()), nullptr));
    return xcb_connection_has_error(untrusted.get()) != 0;
  }));
  // The first call reset `g.connection`, so this one returns before it sends a request.
  EXPECT_FALSE(revoke_display_grant(g)) << "a second revocation does nothing";
}

TEST_F(DisplayGrantTest, RevokingAForgottenGrantIsLoggedNotFatal) {
  auto grant = grant_untrusted_display(display());
  ASSERT_TRUE(grant.ok()) << grant.error().message;
  DisplayGrant g = std::move(grant).value();
  // Revoked meanwhile by another trusted client: the server forgets it (its
  // cookie no longer makes an untrusted connection), and the revocation is
  // refused with SecurityBadAuthorization.
  DisplayGrant other{display(), g.id, SecretBytes(), std::shared_ptr<xcb_connection_t>(
                                                        xcb_connect(display().c_str(), nullptr), &xcb_disconnect),
                     nullptr};
  // Revoking needs just the id and a trusted connection, so the empty cookie and the null `in_use`
  // of `other` play no part.
  ASSERT_TRUE(revoke_display_grant(other));
  ASSERT_TRUE(wait_for([&] { return !cookie_untrusted(display(), g.cookie); }));
  ::testing::internal::CaptureStderr();
  // `g` still carries the id, but the server refuses it. The result is false, yet the grant's
  // connection is dropped all the same, as the last check shows.
  EXPECT_FALSE(revoke_display_grant(g));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("no longer knows it"), std::string::npos) << logged;
  EXPECT_FALSE(g.connection);
}

// A class value that breaks the two-string form must still be read up to its first NUL or its end,
// whichever comes first, and be matched as a whole.
TEST_F(DisplayGrantTest, ClassesThatAreNotTwoTerminatedNamesAreReadWithinTheirValue) {
  auto grant = grant_untrusted_display(display());
  ASSERT_TRUE(grant.ok()) << grant.error().message;
  xcb_connection_t* c = grant.value().connection.get();
  Connection others = connect_with(display(), nullptr);
  // Windows as some window managers and clients name them: an empty class
  // (the library wrote before its value and read past it), one name without
  // its NUL, filling the value's last word or not, or the instance alone.
  const std::string values[] = {"", "four", "noclass", std::string("solo\0", 5), "zarim-browser-display-test"};
  // make_window writes a proper class first and the raw bytes then replace it. "four" fills one
  // 4-byte word exactly, while "noclass" has 7 bytes and leaves one byte of padding.
  for (const std::string& value : values) {
    const xcb_window_t window = make_window(others.get(), {0, 0, 64, 48}, "unused");
    xcb_change_property(others.get(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
  }
  // The searches run on another connection, and the server promises no order between two clients;
  // this wait makes sure that the properties are set first.
  std::free(xcb_get_input_focus_reply(others.get(), xcb_get_input_focus(others.get()), nullptr));  // a round trip
  // The instance without its NUL is still that instance.
  EXPECT_TRUE(find_window_by_instance(c, "zarim-browser-display-test"));
  EXPECT_TRUE(find_window_by_instance(c, "noclass"));
  EXPECT_TRUE(find_window_by_instance(c, "solo"));
  EXPECT_TRUE(find_window_by_instance(c, "four"));
  // It shares a long prefix with a window that exists, so a match on the beginning alone would
  // show up here.
  EXPECT_FALSE(find_window_by_instance(c, "zarim-browser-display-other"));
}

TEST_F(DisplayGrantTest, AWindowGoneWithItsServerIsLoggedNotFatal) {
  auto grant = grant_untrusted_display(display());
  ASSERT_TRUE(grant.ok()) << grant.error().message;
  DisplayGrant g = std::move(grant).value();
  xcb_connection_t* c = g.connection.get();

  Connection server = connect_with(display(), nullptr);
  make_window(server.get(), {0, 0, 640, 480}, "zarim-browser-display-test");
  const auto found = find_window_by_instance(c, "zarim-browser-display-test");
  ASSERT_TRUE(found);
  EXPECT_FALSE(find_window_by_instance(c, "zarim-browser-display-other"));
  // The calls first succeed on the living window, so their failures further down can be put down
  // to its absence.
  EXPECT_TRUE(withdraw_window(c, *found));
  EXPECT_TRUE(fix_window_geometry(c, *found, {100, 50, 640, 480}));

  // Closing a client's connection destroys its windows, but the server does that in its own time,
  // hence the wait.
  server.reset();  // the server ends: its window goes with it
  ASSERT_TRUE(wait_for([&] { return !geometry_of(c, *found); }));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(show_window(c, *found));
  EXPECT_FALSE(withdraw_window(c, *found));
  EXPECT_FALSE(fix_window_geometry(c, *found, {0, 0, 640, 480}));
  // Selecting events on the missing window fails, so start() returns null before it creates a
  // thread.
  EXPECT_EQ(WindowHold::start(g.connection, *found, {0, 0, 640, 480}), nullptr);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("BadWindow"), std::string::npos) << logged;
  // The connection goes on working.
  EXPECT_EQ(xcb_connection_has_error(c), 0);
  EXPECT_TRUE(revoke_display_grant(g));
}

TEST_F(DisplayGrantTest, TheHoldPutsTheWindowBackWhateverItsClientDoes) {
  auto grant = grant_untrusted_display(display());
  ASSERT_TRUE(grant.ok()) << grant.error().message;
  DisplayGrant g = std::move(grant).value();
  // The nested server's place: a client with the grant's cookie.
  Connection server = connect_with(display(), &g.cookie);
  ASSERT_EQ(xcb_connection_has_error(server.get()), 0);
  // Made at another place and size than `held`, so the first correction is a real change: 640x480
  // at 0,0 becomes 800x600 at 300,200.
  const xcb_window_t window = make_window(server.get(), {0, 0, 640, 480}, "zarim-browser-display-hold");
  const WindowRect held{300, 200, 800, 600};
  ASSERT_TRUE(fix_window_geometry(g.connection.get(), window, held));
  // The hold works on the grant's trusted connection while `s` belongs to the window's own client,
  // so a change and its correction come from two different clients.
  auto hold = WindowHold::start(g.connection, window, held);
  ASSERT_NE(hold, nullptr);
  xcb_connection_t* s = server.get();
  // Asked over the window's own client, which may query its own window although it is untrusted.
  const auto held_again = [&] {
    const auto now = geometry_of(s, window);
    return now && *now == held;
  };

  struct Change {
    const char* name;
    std::uint16_t mask;
    std::vector<std::uint32_t> values;
  };
  const std::vector<Change> changes = {
      {"the whole screen", XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
       {0, 0, 1600, 1000}},
      {"larger in place", XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, {1280, 1000}},
      {"moved over the app", XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {0, 0}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // Taken before the change is sent. The geometry alone would match at once, before the server
    // had applied the change, and the wait would prove nothing.
    const int before = hold->corrections();
    xcb_configure_window(s, window, change.mask, change.values.data());
    // xcb buffers requests. The wait looks at corrections() first and makes no round trip until
    // that grows, so without the flush the change might never leave the buffer.
    xcb_flush(s);
    EXPECT_TRUE(wait_for([&] { return hold->corrections() > before && held_again(); }));
  }
  // Size hints that would let a window manager resize it are put back too.
  xcb_size_hints_t loose{};
  xcb_icccm_size_hints_set_min_size(&loose, 100, 100);
  xcb_icccm_size_hints_set_max_size(&loose, 1600, 1000);
  // Replaces the fixed 800x600 by a range from 100x100 to 1600x1000; the hold hears of it as a
  // property change, not as a configure notice.
  xcb_icccm_set_wm_normal_hints(s, window, &loose);
  xcb_flush(s);
  EXPECT_TRUE(wait_for([&] {
    xcb_size_hints_t now{};
    return xcb_icccm_get_wm_normal_hints_reply(s, xcb_icccm_get_wm_normal_hints(s, window), &now, nullptr) != 0 &&
           now.min_width == held.width && now.max_width == held.width && now.max_height == held.height;
  }));
  // Ends and joins the hold's thread while the connection it shares is still open.
  hold.reset();
  EXPECT_TRUE(revoke_display_grant(g));
}

// Four windows, one match: the second is not mapped, the third carries another process id and the
// fourth has none.
TEST_F(DisplayGrantTest, TheProcessWindowsAreItsViewableTopLevelsByPid) {
  auto grant = grant_untrusted_display(display());
  ASSERT_TRUE(grant.ok()) << grant.error().message;
  DisplayGrant g = std::move(grant).value();
  Connection app = connect_with(display(), nullptr);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  make_window(app.get(), {10, 20, 700, 500}, "zarim-code", pid);
  make_window(app.get(), {900, 20, 300, 300}, "zarim-code", pid, false);  // not shown
  make_window(app.get(), {50, 600, 200, 200}, "other", pid + 1);
  make_window(app.get(), {400, 600, 200, 200}, "unnamed");

  const auto windows = process_windows(g.connection.get(), static_cast<pid_t>(pid));
  ASSERT_EQ(windows.size(), 1u);
  // make_window gives its windows no border, so the rectangle found equals the one asked for.
  EXPECT_EQ(windows[0], (WindowRect{10, 20, 700, 500}));
  EXPECT_EQ(screen_rect(g.connection.get()), (WindowRect{0, 0, 1600, 1000}));
  EXPECT_TRUE(revoke_display_grant(g));
}

}  // namespace
}  // namespace zarim
