#pragma once
// The check of a run's view once it is built: the run's own mount table,
// read again after every mount of the view is made (views, masks, the copies
// of what the run was given), says by mount id, device and root whether any
// mount the run can walk to still shows a hidden folder or part of it. The
// plan that built the view looked places up by name, which a run of another
// workspace may change meanwhile, and a copy of a given folder brings back
// the mounts inside it: what was built is what counts.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/sandbox/hidden_places.h"
#include "platform/sandbox/mount_table.h"

namespace zarim {

struct FinishedView {
  const std::vector<MountEntry>* table = nullptr;
  const std::vector<HiddenSource>* sources = nullptr;
  const LayerPaths* layers = nullptr;
  // The first mount of each copy of a path the run was given, put back at
  // its path: it may show the part of a shared folder it was given as.
  std::unordered_set<std::uint64_t> put_back;
  // Mounts that a folder the run's user cannot search keeps out of its reach
  // (found so when the view was planned).
  std::unordered_set<std::uint64_t> out_of_reach;
};

struct ViewLeak {
  std::string place;  // where the run's tree shows it
  std::string shown;  // what it shows there
  const HiddenSource* source = nullptr;  // null for an overlay whose layers could not be checked
};

// The first mount the run reaches that shows a hidden source, or part of one,
// not covered; none when the view holds.
std::optional<ViewLeak> first_leak(const FinishedView& view);

// Why the run is refused for `leak`.
std::string view_leak_refusal(const ViewLeak& leak);

}  // namespace zarim
