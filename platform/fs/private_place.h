#pragma once
// The user's one private place, "/tmp/zarim-<effective uid>": every start of
// the program keeps its private folder there, and scripts/run-session its
// session folder (its bus, its display's cookie, its keyring's sockets).
// Every confined run of every start masks the place whole. The name depends
// on nothing of a start's environment (neither TMPDIR nor HOME), so that all
// starts of one user agree on it; and since every start makes it before its
// first run, a run always finds it there to mask, and a mount over a
// directory hides whatever is made in it later.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

// A session folder of scripts/run-session in the place: the prefix, then 32
// lowercase hex digits; locked (locked_folder.h) by it and its servers.
inline constexpr std::string_view kSessionFolderPrefix = "zarim-session-";

// "/tmp/zarim-<effective uid>".
std::string private_place_path();

// Why the place is not held.
enum class PrivatePlaceFault : std::uint8_t {
  kNone,
  kNotMade,     // missing, and mkdir failed (a full /tmp, say)
  kUnopenable,  // there, but it could not be opened to be looked at
  kLink,        // a symbolic link, wherever it leads
  kNotFolder,   // a file, a FIFO, a socket, a device
  kOtherOwner,  // a folder of another user
  kWrongMode,   // the user's own folder, of a mode other than 0700
  // The place was held, but the start's own folder could not be made in
  // it (setup's finding, not this check's).
  kFolderNotMade,
};

// What was found at the place, as the check saw it through the descriptor
// it decided on.
struct PrivatePlaceFinding {
  PrivatePlaceFault fault = PrivatePlaceFault::kNone;
  // 0 when held; EPERM for a place that is there but not private; else the
  // errno of the step that failed.
  int error = 0;
  uid_t owner = 0;          // of what stands at the path (kLink to kWrongMode)
  mode_t mode = 0;          // its type and permission bits
  std::string link_target;  // kLink: what the link says, unresolved
};

// Makes the place at `path` (0700) when it is missing, and holds it: `out`
// open on it only when it is a directory, not a link, owned by the effective
// user and of mode 0700; else what stands there and why it is refused, and
// nothing is held. A place another user made first is never used, nor
// changed.
PrivatePlaceFinding check_private_place(const std::string& path, UniqueFd& out);

// check_private_place's errno alone: 0 when held, EPERM for one that is not
// private.
int open_private_place(const std::string& path, UniqueFd& out);

}  // namespace zarim
