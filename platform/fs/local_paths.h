#pragma once
// Paths that a file (a repository's, say) names, followed by the
// application's own process only across file systems the kernel serves from
// local storage or memory. A file system answered by a server (FUSE, NFS,
// SMB, 9p...) can take a request and never answer: a thread that looks at a
// path there waits in the kernel, beyond the reach of every signal (SIGKILL
// included), until the server answers. Such a mount is refused before it is
// entered: each name is opened alone, relative to the folder before it, and
// a name that leads onto another mount is entered only when that mount is
// of a local kind, or lies on the way to the home folder (the workspace's own
// mount, which the application reads anyway). Links are read and followed by
// this walk itself, as realpath(3) follows them. Nothing on a refused mount
// is looked at, its root included.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

class LocalPaths {
 public:
  // The mounts a walk may enter around `home` (a canonical folder), as the
  // mount table shows them now. With `held`, the folder `home` was opened as:
  // every path at or beneath `home` is walked from that folder, never
  // through `home`'s name, which another process may have pointed elsewhere
  // since (found paths still read `home`/...).
  static LocalPaths around(const std::filesystem::path& home, std::shared_ptr<const UniqueFd> held = nullptr);

  struct Found {
    enum Kind {
      kFound,    // `path` is canonical (links resolved), `type` its file type
      kMissing,  // a name on the way does not exist
      kRefused,  // the path leads onto a mount that is not entered
      kFailed,   // any other failure (`error`): not a folder, too many links...
    };
    Kind kind = kFailed;
    std::filesystem::path path;
    mode_t type = 0;  // S_IFMT bits
    int error = 0;
  };

  // As realpath(3): every link followed, the last one included.
  Found resolve(const std::filesystem::path& path) const;
  // As lstat(2): links on the way followed, a link at the end not.
  Found look(const std::filesystem::path& path) const;
  // A regular file's whole content, at most `limit` bytes (more is no
  // answer), opened without following a link at its end and without waiting
  // on a FIFO; nullopt when it cannot be read so.
  std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit) const;
  // A folder as a held descriptor (O_PATH), not through a link at its end.
  UniqueFd open_folder(const std::filesystem::path& path) const;

  struct Mount {
    std::uint64_t id = 0;
    std::string point;  // as the mount table shows it, unescaped
    std::string type;
  };
  // Whether a walk enters `mount`.
  bool enters(const Mount& mount) const;
  // The kinds of file system a walk enters wherever they are mounted.
  static bool local_kind(const std::string& type);

 private:
  struct Walked;
  Walked walk(const std::filesystem::path& path, bool follow_last) const;
  const Mount* mount_at(const std::string& point) const;

  std::filesystem::path home_;
  std::shared_ptr<const UniqueFd> held_home_;
  std::vector<Mount> mounts_;
};

}  // namespace zarim
