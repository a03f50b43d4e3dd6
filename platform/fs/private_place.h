#pragma once
// The user's one private place, "/tmp/zarim-<effective uid>": every start of
// the program keeps its private folder there, and scripts/run-session its
// session folder (its bus, its display's cookie, its keyring's sockets).
// Every confined run of every start masks the place whole. The name depends
// on nothing of a start's environment (neither TMPDIR nor HOME), so that all
// starts of one user agree on it; and since every start makes it before its
// first run, a run always finds it there to mask, and a mount over a
// directory hides whatever is made in it later.

#include <string>
#include <string_view>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

// A session folder of scripts/run-session in the place: the prefix, then 32
// lowercase hex digits; locked (locked_folder.h) by it and its servers.
inline constexpr std::string_view kSessionFolderPrefix = "zarim-session-";

// "/tmp/zarim-<effective uid>".
std::string private_place_path();

// Makes the place at `path` (0700) when it is missing, and holds it: 0 with
// `out` open on it only when it is a directory, not a link, owned by the
// effective user and of mode 0700; else an errno (EPERM for one that is not
// private), and nothing is held. A place another user made first is never
// used (nor changed).
int open_private_place(const std::string& path, UniqueFd& out);

}  // namespace zarim
