#include "platform/sandbox/hidden_places.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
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
  // A namespace file (or another file no folder holds) shows nothing.
  if (!entry.root_is_path) return std::nullopt;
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

namespace {

// The closure's state: everything hidden found so far, in the order found,
// and what was already searched.
class PlaceClosure {
 public:
  PlaceClosure(const PlaceSearch& search, std::deque<HiddenSource>& found_through, std::vector<HiddenPlace>& out)
      : s_(search), table_(*search.table), found_through_(found_through), out_(out) {
    for (std::size_t i = 0; i < table_.size(); ++i) {
      if (table_[i].overlay) overlays_.push_back(i);
    }
  }

  void run(const std::vector<HiddenSource>& sources) {
    for (const auto& source : sources) add(&source);
    for (const auto& source : sources) add_mounts_beneath(source);
    for (std::size_t k = 0; k < hidden_.size(); ++k) search(*hidden_[k]);
    unchecked();
  }

 private:
  struct Region {
    unsigned major, minor;
    std::string root;
    bool view;
    bool operator==(const Region&) const = default;
  };

  void add(const HiddenSource* source) {
    // A bind of it is searched for once a region; an overlay once a path.
    hidden_.push_back(source);
  }

  bool searched_region(const HiddenSource& x) {
    const Region r{x.major, x.minor, x.root, x.view};
    if (std::find(regions_.begin(), regions_.end(), r) != regions_.end()) return true;
    regions_.push_back(r);
    return false;
  }

  // The caller made it, or made a mount it stands on.
  bool made(std::size_t index) {
    if (s_.made == nullptr || s_.made->empty()) return false;
    if (s_.made->count(table_[index].id) != 0) return true;
    if (by_id_.empty()) {
      by_id_.reserve(table_.size());
      for (std::size_t i = 0; i < table_.size(); ++i) by_id_.emplace(table_[i].id, i);
    }
    for (std::size_t depth = 0; depth <= table_.size(); ++depth) {
      const MountEntry& e = table_[index];
      if (s_.made->count(e.id) != 0) return true;
      const auto parent = by_id_.find(e.parent);
      if (parent == by_id_.end() || parent->second == index) return false;
      index = parent->second;
    }
    return false;
  }

  bool given(std::string_view path) const {
    if (s_.given == nullptr) return false;
    for (const auto& g : *s_.given) {
      if (at_or_beneath(path, g)) return true;
    }
    return false;
  }

  // Every mount at or beneath a viewed folder or masked thing is hidden
  // with it: found by its own device and root wherever else it is shown.
  void add_mounts_beneath(const HiddenSource& source) {
    for (std::size_t i = 0; i < table_.size(); ++i) {
      const MountEntry& e = table_[i];
      if (!e.root_is_path || !at_or_beneath(e.mount_point, source.path)) continue;
      // The source's own mount.
      if (e.mount_point == source.path && e.major == source.major && e.minor == source.minor &&
          e.root == source.root) {
        continue;
      }
      if (given(e.mount_point) || made(i)) continue;
      HiddenSource beneath{std::string(e.mount_point), e.major, e.minor, std::string(e.root), source.view,
                           source.hidden_thing(), i};
      add(&found_through_.emplace_back(std::move(beneath)));
    }
  }

  static std::string seen_key(const MountEntry& mount, std::string_view place, bool view) {
    return std::to_string(mount.id) + (view ? " v " : " m ") + std::string(place);
  }

  void found(HiddenPlace place, const HiddenSource& through) {
    // A place of a view and of a mask is refused for different paths: each
    // is kept.
    if (s_.shows_only_given && s_.shows_only_given(place)) return;
    if (!seen_.insert(seen_key(*place.mount, place.place, through.view)).second) return;
    const MountEntry& e = *place.mount;
    // What it shows is hidden in turn: a bind of it, an overlay on it.
    HiddenSource next{place.place, place.whole ? e.major : through.major, place.whole ? e.minor : through.minor,
                      place.whole ? std::string(e.root) : through.root, through.view, through.hidden_thing(),
                      std::nullopt};
    if (place.overlay) next.root = std::string(e.root);
    next.shows = place.shown;
    out_.push_back(std::move(place));
    // A place's path matters only to an overlay's layers; a region searched
    // already (thousands of binds of /tmp) need not be searched again.
    const Region r{next.major, next.minor, next.root, next.view};
    if (overlays_.empty() && std::find(regions_.begin(), regions_.end(), r) != regions_.end()) return;
    add(&found_through_.emplace_back(std::move(next)));
  }

  void search(const HiddenSource& x) {
    if (!searched_region(x)) {
      for (std::size_t i = 0; i < table_.size(); ++i) {
        const MountEntry& e = table_[i];
        if (e.major != x.major || e.minor != x.minor || !e.root_is_path || x.own_line == i) continue;
        auto place = bind_place(e, x);
        // What is shown is asked last: most mounts show nothing of it, and
        // one made over a mount's root hides all of it.
        if (place && !(place->whole && s_.tree->overmounted(e)) && s_.tree->shown(i)) found(std::move(*place), x);
      }
    }
    if (!searched_paths_.insert(x.path).second) return;
    for (const std::size_t i : overlays_) {
      const MountEntry& e = table_[i];
      bool shows = false;
      for (const auto& layer : e.layers) {
        const auto followed = s_.layers->find(layer);
        if (followed == s_.layers->end() || !followed->second) continue;
        shows = shows || at_or_beneath(*followed->second, x.path) || at_or_beneath(x.path, *followed->second);
      }
      if (shows && !s_.tree->overmounted(e) && s_.tree->shown(i)) {
        found(HiddenPlace{std::string(e.mount_point), x.shown_path(), &e, true, true, &x}, x);
      }
    }
  }

  std::optional<HiddenPlace> bind_place(const MountEntry& e, const HiddenSource& x) const {
    HiddenPlace p;
    p.mount = &e;
    p.source = &x;
    std::string itself;  // where that part of it is itself
    if (at_or_beneath(e.root, x.root)) {
      p.place = e.mount_point;
      itself = joined_path(x.path, path_below(e.root, x.root));
      p.shown = joined_path(x.shown_path(), path_below(e.root, x.root));
      p.whole = true;
    } else if (at_or_beneath(x.root, e.root)) {
      p.place = joined_path(e.mount_point, path_below(x.root, e.root));
      itself = x.path;
      p.shown = x.shown_path();
      if (s_.tree->covered_within(e, p.place)) return std::nullopt;  // another mount stands over it there
      // What a place shows, in the hidden folder it is part of: where it is.
      if (!x.origin.empty() && at_or_beneath(p.place, x.origin) && !s_.own_place_too) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (p.place == itself && !s_.own_place_too) return std::nullopt;
    return p;
  }

  void unchecked() {
    for (const std::size_t i : overlays_) {
      const MountEntry& e = table_[i];
      bool unknown = e.layers.empty();
      for (const auto& layer : e.layers) {
        const auto followed = s_.layers->find(layer);
        unknown = unknown || followed == s_.layers->end() || !followed->second;
      }
      if (!unknown || seen_.count(seen_key(e, e.mount_point, true)) != 0 || seen_.count(seen_key(e, e.mount_point, false)) != 0 ||
          s_.tree->overmounted(e) || !s_.tree->shown(i)) {
        continue;
      }
      std::string names;
      for (const auto& layer : e.layers) names += (names.empty() ? "" : ":") + layer;
      out_.push_back({std::string(e.mount_point),
                      "an overlay whose layers (" + names + ") lead nowhere that can be checked", &e, true, true,
                      nullptr});
    }
  }

  const PlaceSearch& s_;
  const std::vector<MountEntry>& table_;
  std::deque<HiddenSource>& found_through_;
  std::vector<HiddenPlace>& out_;
  std::vector<const HiddenSource*> hidden_;
  std::vector<Region> regions_;
  std::unordered_set<std::string> searched_paths_;
  std::unordered_set<std::string> seen_;
  std::vector<std::size_t> overlays_;
  std::unordered_map<std::uint64_t, std::size_t> by_id_;
};

}  // namespace

void closed_places(const PlaceSearch& search, const std::vector<HiddenSource>& sources,
                   std::deque<HiddenSource>& found_through, std::vector<HiddenPlace>& out) {
  const std::size_t first = out.size();
  PlaceClosure(search, found_through, out).run(sources);
  // The views' places first, then the overlays that cannot be checked, then
  // the masks'.
  std::stable_partition(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), [](const HiddenPlace& p) {
    return p.source != nullptr && p.source->view;
  });
  std::stable_partition(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), [](const HiddenPlace& p) {
    return p.source == nullptr || p.source->view;
  });
}

}  // namespace zarim
