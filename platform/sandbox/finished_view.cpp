#include "platform/sandbox/finished_view.h"

#include <string_view>

#include "platform/sandbox/run_views.h"

namespace zarim {

namespace {

std::uint64_t device_key(unsigned major, unsigned minor) {
  return (static_cast<std::uint64_t>(major) << 32) | minor;
}

}  // namespace

std::optional<ViewLeak> first_leak(const FinishedView& view) {
  const std::vector<MountEntry>& table = *view.table;
  const MountTree tree(table);
  std::unordered_map<std::uint64_t, std::vector<const HiddenSource*>> by_device;
  for (const auto& source : *view.sources) by_device[device_key(source.major, source.minor)].push_back(&source);
  // What was put back: where it lies within its device.
  std::unordered_map<std::uint64_t, std::vector<std::string_view>> given;
  for (const auto& entry : table) {
    if (view.put_back.count(entry.id) != 0) given[device_key(entry.major, entry.minor)].push_back(entry.root);
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    const MountEntry& mount = table[i];
    if (!tree.shown(i) || view.out_of_reach.count(mount.id) != 0) continue;
    if (mount.overlay) {
      bool unchecked = false;
      const HiddenSource* source = overlay_shows(mount.layers, *view.layers, *view.sources, unchecked);
      if (source != nullptr || unchecked) {
        std::string layers;
        for (const auto& layer : mount.layers) layers += (layers.empty() ? "" : ":") + layer;
        return ViewLeak{mount.mount_point, source != nullptr ? source->path : layers, source};
      }
    }
    const auto sources = by_device.find(device_key(mount.major, mount.minor));
    if (sources == by_device.end()) continue;
    for (const HiddenSource* source : sources->second) {
      if (at_or_beneath(mount.root, source->root)) {
        // Part of the source, shown whole: only as a folder the run was
        // given inside a shared folder's view (never inside a mask).
        const auto regions = given.find(device_key(mount.major, mount.minor));
        bool allowed = false;
        if (source->view && regions != given.end()) {
          for (std::string_view region : regions->second) {
            allowed = allowed || (at_or_beneath(mount.root, region) && at_or_beneath(region, source->root));
          }
        }
        if (!allowed) {
          return ViewLeak{mount.mount_point, joined_path(source->path, path_below(mount.root, source->root)), source};
        }
      } else if (at_or_beneath(source->root, mount.root)) {
        const std::string place = joined_path(mount.mount_point, path_below(source->root, mount.root));
        if (!tree.covered_within(mount, place)) return ViewLeak{place, source->path, source};
      }
    }
  }
  return std::nullopt;
}

std::string view_leak_refusal(const ViewLeak& leak) {
  std::string what;
  if (leak.source == nullptr) {
    what = "an overlay whose layers (" + leak.shown + ") could not be followed to what they show";
  } else if (leak.source->view) {
    what = (leak.shown == leak.source->path ? std::string() : leak.shown + " of ") + "the machine's shared folder " +
           leak.source->path;
  } else {
    what = leak.shown + ", which every run's view hides";
  }
  return "the run's view, read back once it was made, still shows " + what + " at " + leak.place +
         ", where nothing covers it; nothing was started";
}

}  // namespace zarim
