/*
 * Decides whether a confined run may be given its folders, and words the refusal when it may not.
 * The paths are first compared with the shared folders, then the mount table is read, the views
 * and masks are located in it, and closed_places lists where they are shown. Each path is then
 * held against those places in order, and the first clash ends the check. A result carries an
 * error or a refusal, not both; with neither, no clash was found.
 */
#include "platform/sandbox/confined_paths.h"

#include <errno.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>

#include "platform/sandbox/hidden_places.h"
#include "platform/sandbox/mask_names.h"
#include "platform/sandbox/mount_table.h"
#include "platform/sandbox/run_views.h"

namespace zarim {

namespace {

std::optional<std::string> canonical(const std::string& name) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(name.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

ConfinedPathsCheck check_confined_paths(const std::string& working_folder, const std::vector<std::string>& given,
                                        const std::vector<std::string>& masks,
                                        const std::vector<std::string>& own_masks,
                                        const std::vector<std::string>& made) {
  ConfinedPathsCheck out;
  // As the launcher decides it: what lies in a folder the program made
  // beneath a mask is put back over the mask.
  const auto made_beneath = [&](const std::string& path, const std::string& hidden) {
    return std::any_of(made.begin(), made.end(), [&](const std::string& folder) {
      // With /a/m hidden and /a/m/run made, /a/m/run/f passes but /a/m/other does not. A made
      // folder that is itself the hidden one exempts nothing.
      return folder != hidden && at_or_beneath(path, folder) && at_or_beneath(folder, hidden);
    });
  };
  std::vector<std::string> paths = {working_folder};
  paths.insert(paths.end(), given.begin(), given.end());
  for (const auto& path : paths) {
    if (auto folder = shared_folder_shown_by(path)) {
      out.refusal = shared_folder_refusal(path, *folder);
      return out;
    }
  }
  MountTable read;
  if (int e = read_mount_table(read)) {
    out.error = e;
    return out;
  }
  const std::vector<MountEntry>& table = read.entries;
  const MountTree tree(table);
  std::vector<HiddenSource> sources;
  sources.reserve(kRunViewFolders.size() + masks.size() + own_masks.size());
  const auto locate = [&](const std::string& path, bool view) -> int {
    HiddenSource source;
    const int e = locate_hidden_source(path, view, tree, source);
    if (e == ENOENT || e == ENOTDIR) return 0;  // nothing there to hide
    if (e == 0) sources.push_back(std::move(source));
    return e;
  };
  for (const char* folder : kRunViewFolders) {
    // A machine may keep one of them behind a link (/var/run leads to /run).
    const auto path = canonical(folder);
    if (!path) continue;
    if (int e = locate(*path, true)) {
      out.error = e;
      return out;
    }
  }
  // Splits `sources`: views before this index, masks from it on. With three views and two masks
  // located it is 3, and the masks are entries 3 and 4.
  const std::size_t view_count = sources.size();
  const uid_t user = ::geteuid();
  for (const auto& mask : masks) {
    const MaskName name = resolve_mask_name(mask, user);
    // What the launcher could not resolve either refuses the run there, with
    // its own words.
    if (name.skip || name.error != 0) continue;
    // A mask that cannot be reached for lack of rights adds no source and does not stop the check;
    // for a view above, the same error does.
    if (int e = locate(name.path, false); e != 0 && e != EACCES) {
      out.error = e;
      return out;
    }
  }
  for (const auto& place : own_masks) {
    if (!own_place_masked(place, user)) continue;
    if (int e = locate(place, false); e != 0 && e != EACCES) {
      out.error = e;
      return out;
    }
  }
  LayerPaths layers;
  follow_layers(table, layers);
  std::vector<HiddenPlace> places;
  std::deque<HiddenSource> found_through;
  PlaceSearch search;
  search.table = &table;
  search.tree = &tree;
  search.layers = &layers;
  search.given = &paths;
  closed_places(search, sources, found_through, places);
  // Each mask itself, as a place of its own, before the masks' places.
  const auto masks_first = std::find_if(places.begin(), places.end(), [](const HiddenPlace& p) {
    return p.source != nullptr && !p.source->view;
  });
  // Gathered in a vector of their own, since growing `places` could invalidate `masks_first`. The
  // entries point into `sources`, which must not grow from here on.
  std::vector<HiddenPlace> themselves;
  for (std::size_t i = view_count; i < sources.size(); ++i) {
    themselves.push_back({sources[i].path, sources[i].path, nullptr, true, false, &sources[i]});
  }
  places.insert(masks_first, themselves.begin(), themselves.end());
  for (std::size_t p = 0; p < paths.size(); ++p) {
    const std::string& path = paths[p];
    for (const auto& found : places) {
      // The two kinds clash in opposite directions. A view's place refuses a path that holds it:
      // /w is refused for a place /w/t, while /w/t/x is refused only if that place is an overlay.
      // A mask's place refuses a path at or beneath it. A place without a source is treated as a
      // view's.
      if (found.source == nullptr || found.source->view) {
        // A mount inside the folder of another part of that same folder
        // shows nothing it was not given.
        const bool own_part = found.source != nullptr && found.whole && !found.overlay &&
                              at_or_beneath(found.shown, path);
        if ((at_or_beneath(found.place, path) && !own_part) || (found.overlay && at_or_beneath(path, found.place))) {
          out.refusal = shared_place_refusal(
              path, {found.source != nullptr ? found.source->hidden_thing() : std::string(), found.shown, found.place});
          return out;
        }
      } else if (at_or_beneath(path, found.place) && !made_beneath(path, found.place)) {
        // Index 0 is the working folder, put first in `paths`; the given paths follow and get
        // their own wording.
        out.refusal = p == 0 ? hidden_place_refusal(path, found.place) : hidden_given_path_refusal(path, found.place);
        return out;
      }
    }
  }
  return out;
}

}  // namespace zarim
