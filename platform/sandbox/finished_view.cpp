#include "platform/sandbox/finished_view.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "platform/sandbox/run_views.h"

namespace zarim {

void places_still_shown(const FinishedView& view, std::vector<HiddenPlace>& out) {
  const auto device = [](unsigned major, unsigned minor) { return (static_cast<std::uint64_t>(major) << 32) | minor; };
  // What each copy of a given folder shows, within its device.
  std::unordered_map<std::uint64_t, std::vector<std::string_view>> given;
  for (const auto& entry : *view.table) {
    if (view.put_back.count(entry.id) != 0) given[device(entry.major, entry.minor)].push_back(entry.root);
  }
  const auto given_part = [&](const HiddenPlace& place) {
    if (!place.source->view || !place.whole || place.overlay) return false;
    const auto regions = given.find(device(place.mount->major, place.mount->minor));
    if (regions == given.end()) return false;
    for (std::string_view region : regions->second) {
      // Inside the folder: a copy of the whole of it would be the folder
      // itself at another name.
      if (at_or_beneath(place.mount->root, region) && at_or_beneath(region, place.source->root) &&
          region != place.source->root) {
        return true;
      }
    }
    return false;
  };
  bool overlays_found = false;
  for (const auto& source : *view.sources) {
    if (!source.view && !overlays_found) {
      unchecked_overlays(*view.table, *view.tree, *view.sources, *view.layers, out);
      overlays_found = true;
    }
    // The copies of what was given show only their part.
    const std::size_t first = out.size();
    places_of(source, *view.table, *view.tree, *view.sources, *view.layers, true, out);
    out.erase(std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), given_part), out.end());
  }
  if (!overlays_found) unchecked_overlays(*view.table, *view.tree, *view.sources, *view.layers, out);
}

}  // namespace zarim
