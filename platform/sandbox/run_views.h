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
// mount (a bind of /tmp elsewhere, of a folder in it, of / where /tmp is no
// mount of its own): the view covers the folder, so every such place is
// covered too, and a path that is or holds one is refused as the folder is.
struct SharedPlace {
  std::string folder;  // the shared folder, as the machine resolves its name now
  std::string shown;   // what the place shows: the folder or a path beneath it
  std::string place;   // where it is shown again
};

// The place of this process's mount table (mount_table.h) showing a shared
// folder again that the canonical `path` is or holds, in `out`: 0, or the
// errno when the table or a folder's mount cannot be read.
int shared_place_held_by(const std::string& canonical_path, std::optional<SharedPlace>& out);

std::string shared_place_refusal(const std::string& path, const SharedPlace& place);

// Why no run starts in `path`, which is or lies in `hidden`, a place every
// confined run sees only as an empty folder: the run would find nothing there.
std::string hidden_place_refusal(const std::string& path, const std::string& hidden);

}  // namespace zarim
