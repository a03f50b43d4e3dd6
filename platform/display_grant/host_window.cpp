/*
 * Finds, hides, raises and pins X windows over an xcb connection, and lists the visible windows of
 * one process. The free functions wait for the server's answer and turn an X error or a lost
 * display into an empty result or a logged false. WindowHold adds a thread that watches one window
 * and puts its geometry and size hints back after a change. It subscribes to the window's events
 * before it compares the present geometry, so no change falls between the two, and its destructor
 * wakes and joins the thread. Callers may use the same connection meanwhile, which the thread's
 * timed wait allows for.
 */
#include "platform/display_grant/host_window.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <xcb/xcb_icccm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/display_grant/display_grant.h"

namespace zarim {

namespace {

// A window manager's frame and its client, and one more level for those
// that nest frames.
constexpr int kSearchDepth = 3;
// How long the hold waits on the socket before it looks at the queue again:
// events that another thread's reply wait read off the socket are queued
// without waking it.
constexpr int kQueueCheckMs = 100;

// xcb allocates replies and errors with malloc and leaves them to the caller, so they are released
// with free, not delete.
template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

// A null pointer stays null, so one test of the result covers a refused request and a lost
// connection alike.
template <typename T>
XcbReply<T> own(T* reply) {
  return XcbReply<T>(reply, &std::free);
}

// Null means that no X error came back; checked() passes it on just when the connection itself has
// failed. XCB_WINDOW is xcb's name for the BadWindow error code.
std::string error_text(const xcb_generic_error_t* error) {
  if (error == nullptr) return "the display is gone";
  if (error->error_code == XCB_WINDOW) return "the window is gone (BadWindow)";
  return "X error " + std::to_string(error->error_code);
}

// `cookie` must come from a _checked request, whose error is kept for xcb_request_check instead of
// going to the event queue. The check waits for the server. No error is not yet success, as a dead
// connection yields none either.
bool checked(xcb_connection_t* connection, xcb_void_cookie_t cookie, const char* what) {
  auto error = own(xcb_request_check(connection, cookie));
  if (!error && xcb_connection_has_error(connection) == 0) return true;
  log_display_grant(std::string(what) + ": " + error_text(error.get()));
  return false;
}

// Returns 0, which is no window's id, when there is no root: a failed connection has no setup data
// to walk through.
xcb_window_t root_of(xcb_connection_t* connection) {
  if (xcb_connection_has_error(connection) != 0) return 0;
  const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  return screens.rem > 0 ? screens.data->root : 0;
}

// A window destroyed before the server got to the query gives an empty list, so searches pass over
// it. The ids lie inside the reply and are copied out before it is freed.
std::vector<xcb_window_t> children_of(xcb_connection_t* connection, xcb_query_tree_cookie_t cookie) {
  auto reply = own(xcb_query_tree_reply(connection, cookie, nullptr));
  if (!reply) return {};
  const xcb_window_t* children = xcb_query_tree_children(reply.get());
  return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(reply.get()));
}

// A client can store a property under any type and size, so the value is read just when it is a
// 32-bit CARDINAL of at least 4 bytes.
std::optional<std::uint32_t> cardinal_of(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
  auto reply = own(xcb_get_property_reply(connection, cookie, nullptr));
  if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
      xcb_get_property_value_length(reply.get()) < 4) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  std::memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
  return value;
}

// The 1 asks for the atom only if it exists. XCB_ATOM_NONE then tells the caller that no window
// can carry such a property, and nothing new is created on the server.
xcb_atom_t existing_atom(xcb_connection_t* connection, std::string_view name) {
  auto reply = own(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Equal minimum and maximum sizes tell a window manager that the window is not resizable. The 0
// arguments mark position and size as the program's choice, not the user's.
xcb_size_hints_t one_size_hints(const WindowRect& geometry) {
  xcb_size_hints_t hints{};
  xcb_icccm_size_hints_set_position(&hints, 0, geometry.x, geometry.y);
  xcb_icccm_size_hints_set_size(&hints, 0, geometry.width, geometry.height);
  xcb_icccm_size_hints_set_min_size(&hints, geometry.width, geometry.height);
  xcb_icccm_size_hints_set_max_size(&hints, geometry.width, geometry.height);
  return hints;
}

// A window's WM_CLASS instance: the property's bytes up to its first NUL,
// read within the reply. xcb_icccm_get_wm_class_reply is not used: for a
// value that is not two NUL-terminated strings (windows of some window
// managers and clients) it reads past the reply's end.
std::optional<std::string> wm_class_instance(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
  const auto reply = own(xcb_get_property_reply(connection, cookie, nullptr));
  if (!reply || reply->type != XCB_ATOM_STRING || reply->format != 8) return std::nullopt;
  const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  if (value == nullptr || length <= 0) return std::nullopt;
  const std::string_view bytes(value, static_cast<std::size_t>(length));
  // Without a NUL, find gives npos and substr keeps the whole value, so "solo" with or without its
  // NUL reads as "solo".
  return std::string(bytes.substr(0, bytes.find('\0')));
}

}  // namespace

// Searches breadth first, from the root's children down at most kSearchDepth levels, so the
// shallowest match wins, and within a level the first one in the server's order.
std::optional<xcb_window_t> find_window_by_instance(xcb_connection_t* connection, std::string_view instance) {
  const xcb_window_t root = root_of(connection);
  if (root == 0) return std::nullopt;
  std::vector<xcb_window_t> level = children_of(connection, xcb_query_tree(connection, root));
  for (int depth = 0; depth < kSearchDepth && !level.empty(); ++depth) {
    // Asked all at once, answered in order: one round trip per level.
    std::vector<xcb_get_property_cookie_t> classes;
    std::vector<xcb_query_tree_cookie_t> trees;
    for (const xcb_window_t window : level) {
      classes.push_back(xcb_icccm_get_wm_class(connection, window));
      trees.push_back(xcb_query_tree(connection, window));
    }
    std::optional<xcb_window_t> found;
    std::vector<xcb_window_t> next;
    // The loop goes on after a match on purpose: each cookie's reply has to be collected, or xcb
    // would keep it for the life of the connection.
    for (std::size_t i = 0; i < level.size(); ++i) {
      const auto named = wm_class_instance(connection, classes[i]);
      // `named` is empty for a window without a readable class, and an empty optional equals no
      // instance, not even an empty one.
      if (!found && named == instance) found = level[i];
      const auto children = children_of(connection, trees[i]);
      next.insert(next.end(), children.begin(), children.end());
    }
    if (found) return found;
    level = std::move(next);
  }
  return std::nullopt;
}

// Read from the setup data received when the connection was made, so no request is sent and a
// later change of the screen's size does not show. Without a screen the rectangle is empty.
WindowRect screen_rect(xcb_connection_t* connection) {
  if (xcb_connection_has_error(connection) != 0) return {};
  const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  if (screens.rem == 0) return {};
  return {0, 0, screens.data->width_in_pixels, screens.data->height_in_pixels};
}

// Asks four things about each top-level window before it reads an answer, so the wait does not
// grow by a round trip per window. A window counts when it is viewable and it, or a direct child,
// carries `pid`.
std::vector<WindowRect> process_windows(xcb_connection_t* connection, pid_t pid) {
  const xcb_window_t root = root_of(connection);
  if (root == 0) return {};
  const xcb_atom_t pid_atom = existing_atom(connection, "_NET_WM_PID");
  if (pid_atom == XCB_ATOM_NONE) return {};
  const auto pid_cookie = [&](xcb_window_t window) {
    // The offset 0 and the length 1 count 32-bit units: at most one 4-byte value comes back.
    return xcb_get_property(connection, 0, window, pid_atom, XCB_ATOM_CARDINAL, 0, 1);
  };
  const std::vector<xcb_window_t> top = children_of(connection, xcb_query_tree(connection, root));
  struct Asked {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_get_property_cookie_t pid;
    xcb_query_tree_cookie_t tree;
  };
  std::vector<Asked> asked;
  for (const xcb_window_t window : top) {
    asked.push_back({xcb_get_window_attributes(connection, window), xcb_get_geometry(connection, window),
                     pid_cookie(window), xcb_query_tree(connection, window)});
  }
  std::vector<WindowRect> found;
  for (const Asked& a : asked) {
    // All four replies are taken before the test below can skip the window, so none is left behind
    // in the connection.
    auto attributes = own(xcb_get_window_attributes_reply(connection, a.attributes, nullptr));
    auto geometry = own(xcb_get_geometry_reply(connection, a.geometry, nullptr));
    const auto own_pid = cardinal_of(connection, a.pid);
    const auto children = children_of(connection, a.tree);
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->override_redirect != 0) {
      continue;
    }
    bool ours = own_pid == static_cast<std::uint32_t>(pid);
    // Under a window manager the property is on the frame's client.
    std::vector<xcb_get_property_cookie_t> client_pids;
    if (!ours) {
      for (const xcb_window_t child : children) client_pids.push_back(pid_cookie(child));
    }
    // The call stands before `|| ours` so that it runs for each cookie. The other way round, the
    // first match would leave the remaining replies unread.
    for (const auto& cookie : client_pids) ours = cardinal_of(connection, cookie) == static_cast<std::uint32_t>(pid) || ours;
    if (!ours) continue;
    // X reports the size inside the border but the position of its outer corner, so the border
    // counts on both sides: 300 wide with a border of 2 covers 304.
    const int border = geometry->border_width;
    found.push_back({geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border});
  }
  return found;
}

bool withdraw_window(xcb_connection_t* connection, xcb_window_t window) {
  if (!checked(connection, xcb_unmap_window_checked(connection, window), "the nested window could not be hidden")) {
    return false;
  }
  // A window manager learns of the withdrawal from a synthetic UnmapNotify on
  // the root.
  xcb_unmap_notify_event_t notice{};
  notice.response_type = XCB_UNMAP_NOTIFY;
  notice.event = root_of(connection);
  notice.window = window;
  // Sent to the root with the two substructure masks, which is where a window manager listens.
  return checked(connection,
                 xcb_send_event_checked(connection, 0, notice.event,
                                        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                        reinterpret_cast<const char*>(&notice)),
                 "the window manager could not be told of the hidden window");
}

// Raised first and mapped second, so the window appears on top at once. A failure to raise it ends
// the call before it is mapped.
bool show_window(xcb_connection_t* connection, xcb_window_t window) {
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  return checked(connection,
                 xcb_configure_window_checked(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above),
                 "the nested window could not be raised") &&
         checked(connection, xcb_map_window_checked(connection, window), "the nested window could not be shown");
}

// Places the window first, then fixes its hints; if the first step fails, the hints stay as they
// were. A negative position survives the cast: -10 is sent as 4294967286, whose low 16 bits the
// server reads as -10 again.
bool fix_window_geometry(xcb_connection_t* connection, xcb_window_t window, const WindowRect& geometry) {
  const std::uint32_t values[] = {static_cast<std::uint32_t>(geometry.x), static_cast<std::uint32_t>(geometry.y),
                                  static_cast<std::uint32_t>(geometry.width),
                                  static_cast<std::uint32_t>(geometry.height)};
  xcb_size_hints_t hints = one_size_hints(geometry);
  return checked(connection,
                 xcb_configure_window_checked(connection, window,
                                              XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                                  XCB_CONFIG_WINDOW_HEIGHT,
                                              values),
                 "the nested window could not be placed") &&
         checked(connection, xcb_icccm_set_wm_normal_hints_checked(connection, window, &hints),
                 "the nested window's size could not be fixed");
}

std::unique_ptr<WindowHold> WindowHold::start(std::shared_ptr<xcb_connection_t> connection, xcb_window_t window,
                                              const WindowRect& geometry) {
  std::unique_ptr<WindowHold> hold(new WindowHold());
  hold->connection_ = std::move(connection);
  hold->window_ = window;
  hold->geometry_ = geometry;
  xcb_connection_t* c = hold->connection_.get();
  hold->root_ = root_of(c);
  if (hold->root_ == 0) return nullptr;
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  // An event mask belongs to one client, so this leaves the selections of the window's own client
  // alone, but replaces what this connection had selected on the window before.
  if (!checked(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask),
               "the nested window cannot be watched")) {
    return nullptr;
  }
  // Whatever changed before the watch began is put back too.
  auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
  auto now = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  if (!tree || !now) return nullptr;
  // Inside a window manager's frame, x and y are relative to that frame, so the position is
  // compared just while the window sits directly on the root.
  hold->parent_is_root_ = tree->parent == hold->root_;
  if (now->width != geometry.width || now->height != geometry.height ||
      (hold->parent_is_root_ && (now->x != geometry.x || now->y != geometry.y))) {
    if (!fix_window_geometry(c, window, geometry)) return nullptr;
  }
  hold->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!hold->wake_) return nullptr;
  // Comes last because run() uses the members set above from its first pass on. The thread holds a
  // plain pointer to the hold, which the destructor's join keeps valid.
  hold->thread_ = std::thread(&WindowHold::run, hold.get());
  return hold;
}

// A hold whose start() failed has no thread and needs no wake-up.
WindowHold::~WindowHold() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // The eventfd stays readable until it is read, so the wake-up is not lost when the thread is
    // busy with an event rather than waiting.
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
}

void WindowHold::run() {
  xcb_connection_t* c = connection_.get();
  for (;;) {
    // Emptied before each wait, because an event already in xcb's queue no longer makes the socket
    // readable.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      handle(event);
      std::free(event);
    }
    // Looked at after the queue is empty, so events that arrived before the display went away are
    // still handled.
    if (xcb_connection_has_error(c) != 0) return;
    pollfd waiting[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(waiting, 2, kQueueCheckMs) < 0 && errno != EINTR) return;
    if ((waiting[1].revents & POLLIN) != 0) return;
  }
}

// Once `gone_` is set the remaining events are ignored, and no more requests are sent for the
// destroyed window. The thread itself runs on until it is woken or the connection fails.
void WindowHold::handle(const xcb_generic_event_t* event) {
  if (gone_) return;
  // A window manager's synthetic notices say where the frame is, not that
  // the window changed.
  const bool synthetic = (event->response_type & 0x80) != 0;
  switch (event->response_type & 0x7f) {
    case 0: {
      // The restoring requests are unchecked, so their errors arrive here as type 0. BadWindow
      // merely means that the window went away meanwhile and ends the hold's work without a log
      // line.
      const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
      if (error->error_code == XCB_WINDOW) {
        gone_ = true;
      } else {
        log_display_grant("holding the nested window: " + error_text(error));
      }
      return;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      // In a window manager's frame the window is clipped to the frame, which
      // the window manager sizes by the hints: undoing its sizes would only
      // fight it (a tiling one ignores hints).
      if (synthetic || e->window != window_ || !parent_is_root_) return;
      // The hold's own correction comes back as a notice too; it matches here, which keeps the
      // hold from answering itself without end.
      if (e->width == geometry_.width && e->height == geometry_.height && e->x == geometry_.x &&
          e->y == geometry_.y) {
        return;
      }
      restore_geometry();
      return;
    }
    case XCB_REPARENT_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
      if (e->window != window_) return;
      parent_is_root_ = e->parent == root_;
      // Back on the root (a window manager gone, or the server's own doing):
      // at its size and place again.
      if (parent_is_root_) restore_geometry();
      return;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (e->window == window_ && e->atom == XCB_ATOM_WM_NORMAL_HINTS) restore_hints();
      return;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
      if (e->window == window_) gone_ = true;
      return;
    }
    default:
      return;
  }
}

// Does not wait for the outcome, so the event loop is not held up; an error reaches handle()
// later. The flush matters because the thread sleeps next and would leave the request in the
// buffer. The count says how many corrections were sent, not that they took effect.
void WindowHold::restore_geometry() {
  const std::uint32_t values[] = {static_cast<std::uint32_t>(geometry_.x), static_cast<std::uint32_t>(geometry_.y),
                                  static_cast<std::uint32_t>(geometry_.width),
                                  static_cast<std::uint32_t>(geometry_.height)};
  xcb_configure_window(connection_.get(), window_,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       values);
  xcb_flush(connection_.get());
  ++corrections_;
}

void WindowHold::restore_hints() {
  xcb_connection_t* c = connection_.get();
  xcb_size_hints_t now{};
  // The notice names just the property, so the present value is fetched. Hints that were deleted
  // or cannot be read count as different. Events that arrive during this wait are queued and
  // handled by the loop in run().
  const bool read = xcb_icccm_get_wm_normal_hints_reply(c, xcb_icccm_get_wm_normal_hints(c, window_), &now, nullptr) != 0;
  constexpr std::uint32_t kSizes = XCB_ICCCM_SIZE_HINT_P_MIN_SIZE | XCB_ICCCM_SIZE_HINT_P_MAX_SIZE;
  // Its own change comes back as a notice too: only a different one is undone.
  if (read && (now.flags & kSizes) == kSizes && now.min_width == geometry_.width && now.max_width == geometry_.width &&
      now.min_height == geometry_.height && now.max_height == geometry_.height) {
    return;
  }
  // Writes a whole new value, not just the two sizes, so other hints the client had set, such as
  // resize steps, are dropped.
  xcb_size_hints_t hints = one_size_hints(geometry_);
  xcb_icccm_set_wm_normal_hints(c, window_, &hints);
  xcb_flush(c);
  ++corrections_;
}

}  // namespace zarim
