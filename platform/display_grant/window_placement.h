#pragma once
// Where a new window goes on a screen without a window manager: beside the
// windows it must not cover, or wherever the screen leaves the most room.

#include <vector>

namespace zarim {

struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

// The area two rectangles share, in pixels.
long overlap_area(const WindowRect& a, const WindowRect& b);

// The place of a `width` x `height` window on `screen` that covers none of
// `avoid` when one exists: first right of the first of them, then left of it,
// below it, above it, then any place the others leave; else the place that
// covers the least of them. Inside the screen whenever the window fits.
WindowRect place_window(const WindowRect& screen, const std::vector<WindowRect>& avoid, int width, int height);

}  // namespace zarim
