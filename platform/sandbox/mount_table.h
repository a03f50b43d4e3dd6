#pragma once
// The calling process's mount table, and the places in it where a folder is
// shown again under another name. A folder is the object a mount shows, not
// one of its names: a bind of it, of a folder beneath it or of one above it
// whose subtree holds it shows it (or part of it) at a name that no
// canonical path leads back to. Only the table says so, by the device a
// mount shows and the folder of that device it shows as its root.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarim {

struct MountEntry {
  std::uint64_t id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the folder of its device it shows
  std::string mount_point;  // where this process's tree shows it
};

// The table's text (proc(5) mountinfo) parsed; none when a line is not of
// its form.
std::optional<std::vector<MountEntry>> parse_mount_table(std::string_view text);

// /proc/self/mountinfo, read whole in one pass and parsed: 0, or the errno
// (EFBIG beyond kMountTableMaxBytes, EINVAL for text not of its form).
inline constexpr std::size_t kMountTableMaxBytes = 16U << 20;
int read_mount_table(std::vector<MountEntry>& out);

struct ShownAgain {
  std::string place;  // where the tree shows it again
  std::string shown;  // what it shows there: the folder, or a path beneath it
};

// Every place of `table` outside `folder` (a canonical path that lies on the
// mount `mount_id`) that shows the folder or part of it: a mount of the same
// device whose root lies at or beneath the folder's shows part of it at its
// mount point; one whose root lies above it shows it whole at the matching
// path beneath its mount point. Places at or beneath the folder itself are
// left out (what covers the folder covers them). False when the mount is not
// in the table or does not hold the folder.
bool places_showing(const std::vector<MountEntry>& table, std::uint64_t mount_id, const std::string& folder,
                    std::vector<ShownAgain>& out);

// The mount the object `fd` refers to lies on (statx): 0, or the errno.
int mount_id_of(int fd, std::uint64_t& out);

}  // namespace zarim
