#pragma once
// A nested display server's window on the user's display, handled over the
// grant's trusted connection (display_grant.h). Every request is checked: an
// X error (a window gone with its server, a display gone) is logged and
// returned as false, never the end of the process.
//
// The window is the session's size wherever it is shown. The server cannot
// resize or move it for good: its size hints say it has one size (and are
// put back should it change them), and while no window manager holds it a
// hold watching it from the trusted connection puts it back at its size and
// place at once when it changes. In a window manager's frame it is clipped to
// the frame, which the window manager sizes by those hints and places where
// it and the user like.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/src/lib/unique_fd.h"
#include "platform/display_grant/window_placement.h"

namespace zarim {

// The first window, among the root's children and theirs (a window manager's
// frame, its client) down to three levels, whose WM_CLASS instance is
// `instance`; nullopt when there is none or the display fails.
std::optional<xcb_window_t> find_window_by_instance(xcb_connection_t* connection, std::string_view instance);

// The screen, and the viewable top-level windows (their frames, under a
// window manager) of the client whose _NET_WM_PID is `pid`, in root
// coordinates.
WindowRect screen_rect(xcb_connection_t* connection);
std::vector<WindowRect> process_windows(xcb_connection_t* connection, pid_t pid);

// Unmaps the window and tells a window manager it is withdrawn.
bool withdraw_window(xcb_connection_t* connection, xcb_window_t window);
// Maps the window above its siblings.
bool show_window(xcb_connection_t* connection, xcb_window_t window);
// Places the window at `geometry` and sets its size hints to that one size
// (and its place as the program's).
bool fix_window_geometry(xcb_connection_t* connection, xcb_window_t window, const WindowRect& geometry);

// Holds a window at its geometry from a thread of its own, until destroyed
// (which joins it). The connection's events are its own from then on.
class WindowHold {
 public:
  // nullptr when the window cannot be watched (gone already).
  static std::unique_ptr<WindowHold> start(std::shared_ptr<xcb_connection_t> connection, xcb_window_t window,
                                           const WindowRect& geometry);
  WindowHold(const WindowHold&) = delete;
  WindowHold& operator=(const WindowHold&) = delete;
  ~WindowHold();

  // How often the window was put back.
  int corrections() const { return corrections_.load(); }

 private:
  WindowHold() = default;
  void run();
  void handle(const xcb_generic_event_t* event);
  void restore_geometry();  // the held size and place, as one request
  void restore_hints();

  std::shared_ptr<xcb_connection_t> connection_;
  xcb_window_t window_ = 0;
  xcb_window_t root_ = 0;
  WindowRect geometry_;
  bool parent_is_root_ = true;
  bool gone_ = false;
  UniqueFd wake_;
  std::atomic<int> corrections_{0};
  std::thread thread_;
};

}  // namespace zarim
