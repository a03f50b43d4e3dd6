#pragma once
// A user's keys and clicks sent through the X server's XTEST extension to the
// display GDK uses: they reach whichever window has the focus or lies under
// the pointer, as a real keyboard's and mouse's would.

namespace zarim::testing {

bool x_input_available();
void x_press_return();
// A left click at a point of the screen.
void x_click_at(int root_x, int root_y);

}  // namespace zarim::testing
