/*
 * Sends synthetic key and pointer events over the X connection GDK already holds, so GDK must have
 * opened an X11 display before any call here.
 */
#include "platform/gtk_shell/testing/x_input.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace zarim::testing {

namespace {
Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
}  // namespace

bool x_input_available() {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(display(), &event, &error, &major, &minor) == True;
}

void x_press_return() {
  KeyCode key = XKeysymToKeycode(display(), XK_Return);
  XTestFakeKeyEvent(display(), key, True, CurrentTime);
  XTestFakeKeyEvent(display(), key, False, CurrentTime);
  // Xlib queues requests on the client side; without the flush they could stay there while a test
  // waits for their effect.
  XFlush(display());
}

void x_click_at(int root_x, int root_y) {
  XTestFakeMotionEvent(display(), -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(display(), 1, False, CurrentTime);
  XFlush(display());
}

}  // namespace zarim::testing
