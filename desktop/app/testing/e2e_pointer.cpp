#include "desktop/app/testing/e2e_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>

namespace zarim::e2e {
namespace {

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayConnection = std::unique_ptr<Display, CloseDisplay>;

// A connection of its own, apart from the toolkit's: the events it fakes
// reach the program through the server like any device's.
DisplayConnection with_xtest() {
  DisplayConnection display(XOpenDisplay(nullptr));
  if (!display) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event, &error, &major, &minor)) return nullptr;
  return display;
}

bool press(int x, int y, unsigned button, int times) {
  DisplayConnection display = with_xtest();
  if (!display) return false;
  XTestFakeMotionEvent(display.get(), -1, x, y, CurrentTime);
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(display.get(), button, True, CurrentTime);
    XTestFakeButtonEvent(display.get(), button, False, CurrentTime);
  }
  XSync(display.get(), False);
  return true;
}

}  // namespace

bool pointer_click(int x, int y) { return press(x, y, 1, 1); }

bool pointer_wheel_down(int x, int y, int notches) { return press(x, y, 5, notches); }

}  // namespace zarim::e2e
