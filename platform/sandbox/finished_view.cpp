#include "platform/sandbox/finished_view.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/sandbox/run_views.h"

namespace zarim {

void places_still_shown(const FinishedView& view, std::deque<HiddenSource>& found_through,
                        std::vector<HiddenPlace>& out) {
  const auto device = [](unsigned major, unsigned minor) { return (static_cast<std::uint64_t>(major) << 32) | minor; };
  // What each copy of a given folder shows, within its device.
  std::unordered_map<std::uint64_t, std::vector<std::string_view>> given;
  for (const auto& entry : *view.table) {
    if (view.put_back.count(entry.id) != 0) given[device(entry.major, entry.minor)].push_back(entry.root);
  }
  const auto given_part = [&](const HiddenPlace& place) {
    if (place.source == nullptr || !place.source->view || !place.whole || place.overlay) return false;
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
  std::unordered_set<std::uint64_t> made = view.covers;
  made.insert(view.put_back.begin(), view.put_back.end());
  PlaceSearch search;
  search.table = view.table;
  search.tree = view.tree;
  search.layers = view.layers;
  search.own_place_too = true;
  search.made = &made;
  search.given = &view.given;
  // The copies of what was given show only their part.
  search.shows_only_given = given_part;
  closed_places(search, *view.sources, found_through, out);
}

}  // namespace zarim
