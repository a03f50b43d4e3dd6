#pragma once
// What a confined run must not see, and every place of a mount table that
// shows it. A run's view hides the folders every user shares (run_views.h)
// and masks the program's own secrets; a folder is the object a mount shows,
// not one of its names, so each is also hidden wherever the table shows it
// again: a bind of it, of a folder beneath it or of one above it, a bind
// inside it of another part of it (inside a workspace that lies in /tmp), an
// overlay whose layers lie at, beneath or above it; so is every mount inside
// it, and each place found is searched for in turn. The launcher covers or
// refuses each place when it builds a run's view; the program refuses before
// it asks the user about a run whose folders meet one.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/sandbox/mount_table.h"

namespace zarim {

struct HiddenSource {
  HiddenSource() = default;
  HiddenSource(std::string path, unsigned major, unsigned minor, std::string root, bool view, std::string origin = {},
               std::optional<std::size_t> own_line = std::nullopt)
      : path(std::move(path)), major(major), minor(minor), root(std::move(root)), view(view),
        origin(std::move(origin)), own_line(own_line) {}

  std::string path;  // canonical, in the tree of the table's process
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;  // the folder of its device it is
  bool view = false;  // a shared folder under a view, else a masked thing
  // What it is found through (closed_places): the viewed folder or masked
  // thing it is part of or a place of; empty for that folder or thing itself.
  std::string origin;
  // The table's line it was found as (a mount beneath a viewed folder),
  // which shows it where it is; none for one found by its path.
  std::optional<std::size_t> own_line;

  // For one found as a place: what of the hidden folder it shows (its
  // path there), for words.
  std::string shows;

  // The viewed folder or masked thing, for words.
  const std::string& hidden_thing() const { return origin.empty() ? path : origin; }
  // What of it this shows, for words.
  const std::string& shown_path() const { return shows.empty() ? path : shows; }
};

// `path` (canonical) as a source of `tree`: opened without following links,
// its mount found by id. 0, or the errno (ENOENT, ENOTDIR: nothing there;
// ESTALE: its mount is not in the table). `dev` and `ino` tell what was
// opened.
int locate_hidden_source(const std::string& path, bool view, const MountTree& tree, HiddenSource& out,
                         dev_t* dev = nullptr, ino_t* ino = nullptr);

// Each overlay layer of `table`, followed in the calling process's tree:
// the canonical path it leads to, or none when it leads nowhere (a folder
// renamed since, a name of another namespace, a relative name).
using LayerPaths = std::unordered_map<std::string, std::optional<std::string>>;
void follow_layers(const std::vector<MountEntry>& table, LayerPaths& out);

// The first of `sources` that an overlay of `layers` shows whole or in part,
// or null; `unchecked` when a layer leads nowhere.
const HiddenSource* overlay_shows(const std::vector<std::string>& layers, const LayerPaths& followed,
                                  const std::vector<HiddenSource>& sources, bool& unchecked);

struct HiddenPlace {
  std::string place;  // where the table shows it again
  std::string shown;  // what it shows there: the source, a path beneath it, or words for an unchecked overlay
  const MountEntry* mount = nullptr;  // the mount that shows it
  bool whole = false;    // the place is that mount's root
  bool overlay = false;  // the mount is an overlay
  const HiddenSource* source = nullptr;  // null: an overlay whose layers lead nowhere
  // Within the mount (not `whole`): the object the place must be, where
  // known (0 and 0: only its device is known).
  dev_t dev = 0;
  ino_t ino = 0;
};

// Where `entry` shows `source` or part of it, if it does: a bind of it, of
// a folder in it or of one above it (but where it is itself unless
// `own_place_too`), or an overlay of which it is the first of `sources`
// shown.
std::optional<HiddenPlace> place_shown_by(const MountEntry& entry, const HiddenSource& source, const MountTree& tree,
                                          const std::vector<HiddenSource>& sources, const LayerPaths& layers,
                                          bool own_place_too);

// What a search for places is closed over.
struct PlaceSearch {
  const std::vector<MountEntry>* table = nullptr;
  const MountTree* tree = nullptr;
  const LayerPaths* layers = nullptr;
  bool own_place_too = false;  // a mount shown at its own place over a cover counts too
  // Mounts the caller made (the covers and copies of a run's view), each
  // with every mount on it: none of them is hidden.
  const std::unordered_set<std::uint64_t>* made = nullptr;
  // The paths a run is given, its working folder among them: a mount at or
  // beneath one is the run's, not hidden.
  const std::vector<std::string>* given = nullptr;
  // A place that shows only what the run was given (a copy of a folder in
  // a viewed one, put back): neither a place nor searched for.
  std::function<bool(const HiddenPlace&)> shows_only_given;
};

// Every place the walk reaches that shows something hidden, the search
// closed under its own steps. Hidden are `sources` and every mount at or
// beneath one (a tmpfs in /tmp, /run/user/<uid>), found by its own device
// and root. A place is a mount whose device and root overlap something
// hidden or a place already found (a bind), or an overlay with a layer at,
// beneath or above one (its layers followed); each place found is searched
// for in turn, until nothing new is found. Then the overlays whose layers
// lead nowhere (source null). What places were found through is kept in
// `found_through` (out's sources point into it, or into `sources`).
void closed_places(const PlaceSearch& search, const std::vector<HiddenSource>& sources,
                   std::deque<HiddenSource>& found_through, std::vector<HiddenPlace>& out);

}  // namespace zarim
