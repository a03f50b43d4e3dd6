#pragma once
// A run's view once it is built, as its own mount table says: which places of
// the tree the run will see still show a hidden folder or part of it. The
// copies of the folders the run was given bring back the mounts inside them,
// and names are the repository's to change while the view is made: what was
// built is what counts, by mount id, device and root.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/sandbox/hidden_places.h"
#include "platform/sandbox/mount_table.h"

namespace zarim {

struct FinishedView {
  const std::vector<MountEntry>* table = nullptr;
  const MountTree* tree = nullptr;
  const std::vector<HiddenSource>* sources = nullptr;  // views first, then masks
  const LayerPaths* layers = nullptr;
  // The first mount of each copy of a path the run was given, put back at its
  // path: it shows the part of a shared folder it was given as (a folder in
  // it, never the whole), and a mount inside it may show another part of that
  // same folder.
  std::unordered_set<std::uint64_t> put_back;
  // The covers the view is made of: with the copies, every mount made for
  // the run (and what stands on them), none of them hidden.
  std::unordered_set<std::uint64_t> covers;
  // The paths the run is given and its working folder.
  std::vector<std::string> given;
};

// Every place the walk from the root reaches that shows a source or part of
// it, a mount beneath one, or a place of either, closed under its own steps
// (closed_places), the views' first, then the overlays whose layers lead
// nowhere, then the masks'. What the places were found through is kept in
// `found_through`.
void places_still_shown(const FinishedView& view, std::deque<HiddenSource>& found_through,
                        std::vector<HiddenPlace>& out);

}  // namespace zarim
