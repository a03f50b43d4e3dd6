#pragma once
// The calling process's mount table, and how its mounts stand on one
// another. A folder is the object a mount shows, not one of its names: only
// the table says where else it is shown, by the device a mount shows and the
// folder of that device it shows as its root (hidden_places.h). An overlay
// has a device of its own: what it shows is its layers, which the table
// gives only as the names its mounter used.
//
// The table's text (proc(5) mountinfo), one line a mount:
//   id parent major:minor root mount-point options [optional fields…] - type source super-options
// with space, tab, newline and backslash in a path written as a backslash
// and three octal digits. The root is a path of its device, or, for a mount
// of a file that is no folder's (a namespace file bound at a name, as named
// network namespaces are kept; a pipe, a socket or an anonymous inode bound
// from a descriptor), the kernel's name for it ("net:[4026532173]"). A root
// whose name was removed since it was bound ends in "//deleted".

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarim {

struct MountEntry {
  MountEntry() = default;
  MountEntry(std::uint64_t id, std::uint64_t parent, unsigned major, unsigned minor, std::string_view root,
             std::string_view mount_point)
      : id(id), parent(parent), major(major), minor(minor), root(root), mount_point(mount_point) {}

  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  unsigned major = 0;
  unsigned minor = 0;
  // Views of the text the table was read from (MountTable), which must
  // outlive the entry.
  std::string_view root;         // the folder of its device it shows (without "//deleted")
  std::string_view mount_point;  // where this process's tree shows it
  // The root is a path of its device. A mount whose root is no path (a
  // namespace file) shows nothing of any folder: it can be no place.
  bool root_is_path = true;
  // The root's name was removed from its device since the mount was made:
  // the mount still shows it, but nothing can be mounted over it.
  bool removed = false;
  // An overlay's layers (lower, data, upper and work folders), as its
  // mounter named them; empty for every other file system.
  bool overlay = false;
  std::vector<std::string> layers;
};

// A table and the text its entries' paths are views of.
struct MountTable {
  std::vector<MountEntry> entries;
  std::deque<std::unique_ptr<char[]>> text;  // the paths, a block at a time
  std::deque<std::string> unescaped;          // paths the kernel wrote escaped

  // `path` copied into the table's text, and a view of the copy.
  std::string_view keep(std::string_view path);

 private:
  std::size_t block_size_ = 0;
  std::size_t kept_ = 0;  // bytes used of the last block
};

// The table's text parsed into `out`; false when a line is not of the form
// the kernel writes, that line in `bad` (when given).
bool parse_mount_table(std::string_view text, MountTable& out, std::string* bad = nullptr);

// /proc/self/mountinfo, read whole in one pass and parsed: 0, or the errno
// (EFBIG beyond kMountTableMaxBytes, EINVAL for a line not of the kernel's
// form, that line in `bad` when given).
inline constexpr std::size_t kMountTableMaxBytes = 16U << 20;
int read_mount_table(MountTable& out, std::string* bad = nullptr);

// `path` with `base` (at or above it) taken off its front: "" or "/…".
std::string_view path_below(std::string_view path, std::string_view base);
// `rest` ("" or "/…") put after `base`.
std::string joined_path(std::string_view base, std::string_view rest);

// Where `path` (at or beneath the mount point of `entry`) lies within the
// device `entry` shows.
std::string path_in_device(const MountEntry& entry, const std::string& path);

// How the mounts of a table stand on one another: which of them a walk from
// the root of the tree reaches with anything of their own to show (a mount
// is hidden when a mount made over its root covers it, when another child of
// its parent covers a folder on the way to it, or when its parent is
// hidden; where two children of one mount stand on the same folder, neither
// is taken as hidden), and which places within a mount its children cover.
// Built lazily: a look-up by id and a place's cover are answered by a pass
// over the table until the first question of what is shown builds the whole
// tree, so that a table whose mounts show nothing hidden costs no sort.
// Not for use from two threads at once.
class MountTree {
 public:
  // `table` must outlive the tree.
  explicit MountTree(const std::vector<MountEntry>& table) : table_(table) {}

  const MountEntry* find(std::uint64_t id) const;
  // The table's line `index` shows anything.
  bool shown(std::size_t index) const;
  // A child of `mount` stands on `place` (beneath its mount point) or on a
  // folder above it within the mount, so the mount shows nothing there.
  bool covered_within(const MountEntry& mount, std::string_view place) const;
  // A mount made over the root of `mount` hides all of it.
  bool overmounted(const MountEntry& mount) const;

 private:
  void build() const;
  // With `above_only`, a child on the place itself does not count.
  bool covers(const MountEntry& mount, std::string_view place, bool above_only) const;
  // The lines whose parent is `parent`, as a range of by_parent_.
  std::pair<std::size_t, std::size_t> children_of(std::uint64_t parent) const;

  const std::vector<MountEntry>& table_;
  // Once built: two sorted lists, each one allocation for the whole table
  // (the lines by id, and by parent and mount point, each mount's children
  // together), and what each line shows.
  struct ById {
    std::uint64_t id;
    std::size_t index;
  };
  struct ByParent {
    std::uint64_t parent;
    std::string_view point;
    std::size_t index;
  };
  mutable bool built_ = false;
  mutable std::vector<ById> by_id_;
  mutable std::vector<ByParent> by_parent_;
  mutable std::vector<bool> shown_;
};

// The device number (st_dev) of the table's major:minor.
dev_t device_number(unsigned major, unsigned minor);

// The mount the object `fd` refers to lies on (statx), and whether the
// object is that mount's root: 0, or the errno.
int mount_id_of(int fd, std::uint64_t& out, bool* is_mount_root = nullptr);

}  // namespace zarim
