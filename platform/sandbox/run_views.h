#pragma once
// The folders every user of the machine shares, where names are made by
// anyone and sockets act for whoever reaches them: a confined run (one with
// a PID namespace) sees each only as a view of its own (confinement.h), with
// what it was given beneath it put back. A path that is such a folder or
// holds one cannot be given to a run: showing it would show the machine's
// whole folder, so such a run is refused rather than the view switched off.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zarim {

inline constexpr std::array<const char*, 4> kRunViewFolders = {"/tmp", "/run", "/dev/shm", "/dev/mqueue"};

// `path` is `parent` or lies beneath it (both plain absolute paths).
bool at_or_beneath(std::string_view path, std::string_view parent);

// The shared folder (as the machine resolves its name now) that the
// canonical `path` is or holds; none when it lies beneath them or apart.
std::optional<std::string> shared_folder_shown_by(const std::string& canonical_path);

// Why a run cannot be given `path`, which is or holds `folder`, and what the
// user can do instead.
std::string shared_folder_refusal(const std::string& path, const std::string& folder);

// A shared folder, or part of it, shown again at another name by a second
// mount (hidden_places.h: a bind of /tmp elsewhere, of a folder in it, of /
// where /tmp is no mount of its own, one inside a workspace in /tmp, an
// overlay on it): the view covers the folder, so every such place is covered
// too, and a path that is or holds one is refused as the folder is.
struct SharedPlace {
  std::string folder;  // the shared folder, as the machine resolves its name now; empty where unknown
  std::string shown;   // what the place shows: the folder, a path beneath it, or words for it
  std::string place;   // where it is shown again
};

std::string shared_place_refusal(const std::string& path, const SharedPlace& place);
// The same for a folder made for the run (its execution folder) that lies in
// such a place: no workspace the user opens changes where it is made.
std::string own_folder_place_refusal(const std::string& path, const SharedPlace& place);

// Why no run starts in `path`, which is or lies in `hidden`, a place every
// confined run sees only as an empty folder: the run would find nothing there.
std::string hidden_place_refusal(const std::string& path, const std::string& hidden);
// The same for another path a run would be given (one it writes or reads).
std::string hidden_given_path_refusal(const std::string& path, const std::string& hidden);

}  // namespace zarim
