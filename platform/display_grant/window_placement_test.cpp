/*
 * Runs place_window over a table of cases on one 1600 by 1000 screen and compares whole
 * rectangles, so the order of preference is checked as well as the area covered.
 */
#include "platform/display_grant/window_placement.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

TEST(WindowPlacement, GoesWhereItCoversNothingOrTheLeast) {
  const WindowRect screen{0, 0, 1600, 1000};
  struct Case {
    const char* name;
    std::vector<WindowRect> avoid;
    int width, height;
    WindowRect expected;
  };
  // In the least covered case, right of the app clamps to 320,0 and covers 580 x 800 = 464000,
  // while the corner 320,200 covers 580 x 700 = 406000 and wins. Over the full-screen app every
  // place covers 640 x 480, so the first candidate, 1600 clamped to 960, stays.
  const std::vector<Case> cases = {
      {"nothing to avoid: the screen's corner", {}, 800, 600, {0, 0, 800, 600}},
      {"right of the app", {{0, 0, 700, 900}}, 800, 600, {700, 0, 800, 600}},
      {"left of an app on the right", {{900, 100, 700, 800}}, 800, 600, {100, 100, 800, 600}},
      {"below a wide app", {{0, 0, 1600, 300}}, 1280, 600, {0, 300, 1280, 600}},
      {"above a wide app at the bottom", {{0, 500, 1600, 500}}, 1280, 480, {0, 20, 1280, 480}},
      {"beside, pushed inside the screen", {{100, 600, 400, 300}}, 1000, 700, {500, 300, 1000, 700}},
      {"in the corner two windows leave", {{0, 0, 800, 1000}, {800, 0, 800, 400}}, 640, 480, {960, 520, 640, 480}},
      // No free place: as little of the app covered as can be.
      {"no room: the least covered", {{0, 0, 900, 900}}, 1280, 800, {320, 200, 1280, 800}},
      {"a full-screen app: beside it as far as it goes", {{0, 0, 1600, 1000}}, 640, 480, {960, 0, 640, 480}},
      {"larger than the screen: at its origin", {{0, 0, 200, 200}}, 2000, 1200, {0, 0, 2000, 1200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowRect placed = place_window(screen, c.avoid, c.width, c.height);
    EXPECT_EQ(placed, c.expected) << placed.x << "," << placed.y;
    // A window larger than the screen cannot meet these bounds. They compare with 0 and the plain
    // sizes because this screen starts at 0,0.
    if (c.width <= screen.width && c.height <= screen.height) {
      EXPECT_GE(placed.x, 0);
      EXPECT_GE(placed.y, 0);
      EXPECT_LE(placed.x + placed.width, screen.width);
      EXPECT_LE(placed.y + placed.height, screen.height);
    }
  }
}

}  // namespace
}  // namespace zarim
