/*
 * Lists candidate places in order of preference, each pulled inside the screen where it fits, then
 * keeps the earliest one whose summed overlap with the avoided windows is smallest.
 */
#include "platform/display_grant/window_placement.h"

#include <algorithm>

namespace zarim {

long overlap_area(const WindowRect& a, const WindowRect& b) {
  // Rectangles that only touch give 0 here and ones apart give a negative. Both signs are tested
  // below, since two negatives would multiply to a positive area.
  const long width = std::min<long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long height = std::min<long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return width > 0 && height > 0 ? width * height : 0;
}

WindowRect place_window(const WindowRect& screen, const std::vector<WindowRect>& avoid, int width, int height) {
  // std::clamp needs its low bound no higher than its high one, so a window wider than the screen
  // must not reach it.
  const auto clamp_x = [&](int x) {
    return width >= screen.width ? screen.x : std::clamp(x, screen.x, screen.x + screen.width - width);
  };
  const auto clamp_y = [&](int y) {
    return height >= screen.height ? screen.y : std::clamp(y, screen.y, screen.y + screen.height - height);
  };
  // In order of preference: beside the first window, then against the edges
  // of every window and of the screen.
  std::vector<WindowRect> candidates;
  const auto add = [&](int x, int y) { candidates.push_back({clamp_x(x), clamp_y(y), width, height}); };
  if (!avoid.empty()) {
    const WindowRect& first = avoid.front();
    add(first.x + first.width, first.y);
    add(first.x - width, first.y);
    add(first.x, first.y + first.height);
    add(first.x, first.y - height);
  }
  // These two entries keep the candidates from being empty when there is nothing to avoid, as
  // min_element's result is dereferenced.
  std::vector<int> xs = {screen.x, screen.x + screen.width - width};
  std::vector<int> ys = {screen.y, screen.y + screen.height - height};
  for (const auto& a : avoid) {
    xs.insert(xs.end(), {a.x + a.width, a.x - width, a.x});
    ys.insert(ys.end(), {a.y + a.height, a.y - height, a.y});
  }
  for (const int y : ys) {
    for (const int x : xs) add(x, y);
  }
  // Where avoided windows overlap each other, the shared part counts once for each.
  const auto covered = [&](const WindowRect& place) {
    long area = 0;
    for (const auto& a : avoid) area += overlap_area(place, a);
    return area;
  };
  // The first of the least covering: min_element keeps the earliest.
  return *std::min_element(candidates.begin(), candidates.end(),
                           [&](const WindowRect& a, const WindowRect& b) { return covered(a) < covered(b); });
}

}  // namespace zarim
