#include "platform/sandbox/hidden_places.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "desktop/src/lib/unique_fd.h"
#include "platform/sandbox/open_without_links.h"
#include "platform/sandbox/run_views.h"

namespace zarim {

int locate_hidden_source(const std::string& path, bool view, const MountTree& tree, HiddenSource& out, dev_t* dev,
                         ino_t* ino) {
  UniqueFd here(open_without_links(path, 0));
  if (!here) return errno;
  struct stat st {};
  if (::fstat(here.get(), &st) != 0) return errno;
  std::uint64_t mount_id = 0;
  if (int e = mount_id_of(here.get(), mount_id)) return e;
  const MountEntry* mount = tree.find(mount_id);
  if (mount == nullptr || !at_or_beneath(path, mount->mount_point)) return ESTALE;  // a mount made since
  out = HiddenSource{path, mount->major, mount->minor, path_in_device(*mount, path), view};
  if (dev != nullptr) *dev = st.st_dev;
  if (ino != nullptr) *ino = st.st_ino;
  return 0;
}

void follow_layers(const std::vector<MountEntry>& table, LayerPaths& out) {
  for (const auto& entry : table) {
    for (const auto& layer : entry.layers) {
      if (out.count(layer) != 0) continue;
      std::optional<std::string> followed;
      if (!layer.empty() && layer.front() == '/') {
        std::unique_ptr<char, decltype(&::free)> resolved(::realpath(layer.c_str(), nullptr), &::free);
        if (resolved) followed = resolved.get();
      }
      out.emplace(layer, std::move(followed));
    }
  }
}

const HiddenSource* overlay_shows(const std::vector<std::string>& layers, const LayerPaths& followed,
                                  const std::vector<HiddenSource>& sources, bool& unchecked) {
  unchecked = layers.empty();
  for (const auto& layer : layers) {
    const auto found = followed.find(layer);
    if (found == followed.end() || !found->second) {
      unchecked = true;
      continue;
    }
    const std::string& path = *found->second;
    for (const auto& source : sources) {
      if (at_or_beneath(path, source.path) || at_or_beneath(source.path, path)) return &source;
    }
  }
  return nullptr;
}

std::optional<HiddenPlace> place_shown_by(const MountEntry& entry, const HiddenSource& source, const MountTree& tree,
                                          const std::vector<HiddenSource>& sources, const LayerPaths& layers,
                                          bool own_place_too) {
  if (entry.overlay) {
    bool unchecked = false;
    const HiddenSource* shows = overlay_shows(entry.layers, layers, sources, unchecked);
    if (shows != nullptr && shows->path == source.path) {
      return HiddenPlace{std::string(entry.mount_point), source.path, &entry, true, true, &source};
    }
  }
  if (entry.major != source.major || entry.minor != source.minor) return std::nullopt;
  HiddenPlace found;
  found.mount = &entry;
  found.source = &source;
  if (at_or_beneath(entry.root, source.root)) {
    found.place = entry.mount_point;
    found.shown = joined_path(source.path, path_below(entry.root, source.root));
    found.whole = true;
  } else if (at_or_beneath(source.root, entry.root)) {
    found.place = joined_path(entry.mount_point, path_below(source.root, entry.root));
    found.shown = source.path;
    if (tree.covered_within(entry, found.place)) return std::nullopt;  // another mount stands over it there
  } else {
    return std::nullopt;
  }
  // Where it (or that part of it) is itself: its own mount, the mount it is
  // a folder of, a mount inside it of its own subfolder.
  if (found.place == found.shown && !own_place_too) return std::nullopt;
  return found;
}

void places_of(const HiddenSource& source, const std::vector<MountEntry>& table, const MountTree& tree,
               const std::vector<HiddenSource>& sources, const LayerPaths& layers, bool own_place_too,
               std::vector<HiddenPlace>& out) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    // What is shown is asked last: most mounts show nothing of the source,
    // and one made over a mount's root hides all of it.
    auto found = place_shown_by(table[i], source, tree, sources, layers, own_place_too);
    if (found && !(found->whole && tree.overmounted(table[i])) && tree.shown(i)) out.push_back(std::move(*found));
  }
}

void unchecked_overlays(const std::vector<MountEntry>& table, const MountTree& tree,
                        const std::vector<HiddenSource>& sources, const LayerPaths& layers,
                        std::vector<HiddenPlace>& out) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const MountEntry& entry = table[i];
    if (!entry.overlay) continue;
    bool unchecked = false;
    if (overlay_shows(entry.layers, layers, sources, unchecked) != nullptr || !unchecked || !tree.shown(i)) continue;
    std::string names;
    for (const auto& layer : entry.layers) names += (names.empty() ? "" : ":") + layer;
    out.push_back({std::string(entry.mount_point), "an overlay whose layers (" + names + ") lead nowhere that can be checked",
                   &entry, true, true, nullptr});
  }
}

}  // namespace zarim
