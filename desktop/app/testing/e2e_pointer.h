#pragma once
// The test's user's own pointer on the display the program draws on (its
// DISPLAY), through the XTEST extension: what the server receives is what a
// mouse would send, so windows over the spot (a tooltip, another program's
// window) take it as they would take a mouse's.

namespace zarim::e2e {

// Moves the pointer to (x, y) of the screen and clicks the first button
// there; false when the display or XTEST cannot be reached.
bool pointer_click(int x, int y);

// Moves the pointer to (x, y) and turns the wheel `notches` times towards
// the page's end.
bool pointer_wheel_down(int x, int y, int notches);

}  // namespace zarim::e2e
