#include "platform/sandbox/mount_table.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "desktop/src/lib/unique_fd.h"
#include "platform/sandbox/run_views.h"

namespace zarim {

namespace {

// The kernel writes space, tab, newline and backslash in a path as a
// backslash and three octal digits.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 3 >= text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '7') return std::nullopt;
      value = value * 8 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xff) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 3;
  }
  return out;
}

// A field of a line, kept in `out`'s own text (unescaped where the kernel
// escaped it), and a view of it.
bool text_field(std::string_view text, MountTable& out, std::string_view& field) {
  if (text.find('\\') != std::string_view::npos) {
    auto plain = unescape(text);
    if (!plain) return false;
    field = out.unescaped.emplace_back(std::move(*plain));
  } else {
    field = out.keep(text);
  }
  return !field.empty();
}

// What the kernel adds to the path of a root whose name was removed.
constexpr std::string_view kRemoved = "//deleted";

template <class T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// An overlay's layers from its super options: "lowerdir" (a list split at
// colons, two of them before data-only layers; a backslash keeps the
// character after it), "lowerdir+", "datadir+", "upperdir" and "workdir".
// The options are split at commas, which a value cannot hold unescaped.
std::optional<std::vector<std::string>> overlay_layers(std::string_view options) {
  std::vector<std::string> layers;
  std::size_t pos = 0;
  while (pos <= options.size()) {
    std::size_t comma = options.find(',', pos);
    if (comma == std::string_view::npos) comma = options.size();
    const std::string_view option = options.substr(pos, comma - pos);
    pos = comma + 1;
    const std::size_t equals = option.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = option.substr(0, equals);
    auto value = unescape(option.substr(equals + 1));
    if (!value) return std::nullopt;
    if (key == "lowerdir") {
      std::string layer;
      for (std::size_t i = 0; i < value->size(); ++i) {
        const char c = (*value)[i];
        if (c == '\\' && i + 1 < value->size()) {
          layer.push_back((*value)[++i]);
        } else if (c == ':') {
          if (!layer.empty()) layers.push_back(std::move(layer));
          layer.clear();
        } else {
          layer.push_back(c);
        }
      }
      if (!layer.empty()) layers.push_back(std::move(layer));
    } else if (key == "lowerdir+" || key == "datadir+" || key == "upperdir" || key == "workdir") {
      layers.push_back(std::move(*value));
    }
  }
  return layers;
}

}  // namespace

namespace {

// One line of the table into `entry`; false when it is not of the form the
// kernel writes.
bool parse_mount_line(std::string_view line, MountTable& out, MountEntry& entry) {
  std::string_view fields[6];
  std::size_t at = 0;
  for (auto& field : fields) {
    const std::size_t space = line.find(' ', at);
    if (space == std::string_view::npos) return false;  // the optional fields and " - " follow the options
    field = line.substr(at, space - at);
    at = space + 1;
  }
  const std::size_t colon = fields[2].find(':');
  if (!number(fields[0], entry.id) || !number(fields[1], entry.parent) || colon == std::string_view::npos ||
      !number(fields[2].substr(0, colon), entry.major) || !number(fields[2].substr(colon + 1), entry.minor) ||
      fields[5].empty()) {
    return false;
  }
  // Where the tree shows it is always a path; what it shows is one unless it
  // is a file no folder holds.
  if (!text_field(fields[4], out, entry.mount_point) || entry.mount_point.front() != '/' ||
      !text_field(fields[3], out, entry.root)) {
    return false;
  }
  entry.root_is_path = entry.root.front() == '/';
  if (entry.root_is_path && entry.root.size() > kRemoved.size() && entry.root.ends_with(kRemoved)) {
    entry.removed = true;
    entry.root.remove_suffix(kRemoved.size());
  }
  // Any number of optional fields, then " - type source super-options".
  std::size_t separator = at - 1;
  while (line.compare(separator, 3, " - ") != 0) {
    separator = line.find(' ', separator + 1);
    if (separator == std::string_view::npos) return false;
  }
  const std::string_view rest = line.substr(separator + 3);
  const std::size_t type_end = rest.find(' ');
  const std::size_t source_end = type_end == std::string_view::npos ? type_end : rest.find(' ', type_end + 1);
  if (type_end == 0 || source_end == std::string_view::npos) return false;
  if (rest.substr(0, type_end) == "overlay") {
    auto layers = overlay_layers(rest.substr(source_end + 1));
    if (!layers) return false;
    entry.overlay = true;
    entry.layers = std::move(*layers);
  }
  return true;
}

// Each whole line of `text` parsed into `out`; what follows the last line
// end is left (its length in `rest`). False for a line not of its form.
bool parse_lines(std::string_view text, MountTable& out, std::size_t& rest, std::string* bad) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (!parse_mount_line(line, out, out.entries.emplace_back())) {
      if (bad != nullptr) *bad = line;
      return false;
    }
  }
  rest = text.size() - pos;
  return true;
}

}  // namespace

bool parse_mount_table(std::string_view text, MountTable& out, std::string* bad) {
  std::size_t rest = 0;
  if (!parse_lines(text, out, rest, bad)) return false;
  const std::string_view last = text.substr(text.size() - rest);
  if (rest == 0 || parse_mount_line(last, out, out.entries.emplace_back())) return true;
  if (bad != nullptr) *bad = last;
  return false;
}

std::string_view MountTable::keep(std::string_view path) {
  constexpr std::size_t kBlock = 64U << 10;
  if (text.empty() || kept_ + path.size() > block_size_) {
    block_size_ = std::max(kBlock, path.size());
    text.emplace_back(new char[block_size_]);
    kept_ = 0;
  }
  char* at = text.back().get() + kept_;
  std::memcpy(at, path.data(), path.size());
  kept_ += path.size();
  return std::string_view(at, path.size());
}

// Read a chunk at a time (the kernel writes the table a page at a time) into
// one buffer, each whole line parsed as it comes and an unfinished one moved
// to the front; only the paths are kept, in the table's own text.
int read_mount_table(MountTable& out, std::string* bad) {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno;
  out = MountTable();
  out.entries.reserve(1024);
  std::size_t size = 64U << 10;
  std::unique_ptr<char[]> buffer(new char[size]);
  std::size_t used = 0;   // bytes of an unfinished line at the front
  std::size_t total = 0;  // bytes read in all
  for (;;) {
    if (used == size) {
      // One line longer than the buffer.
      if (size >= kMountTableMaxBytes) return EFBIG;
      const std::size_t larger = std::min(size * 2, kMountTableMaxBytes);
      std::unique_ptr<char[]> grown(new char[larger]);
      std::memcpy(grown.get(), buffer.get(), used);
      buffer = std::move(grown);
      size = larger;
    }
    const ssize_t n = ::read(fd.get(), buffer.get() + used, size - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMountTableMaxBytes) return EFBIG;
    std::size_t rest = 0;
    const std::size_t filled = used + static_cast<std::size_t>(n);
    if (!parse_lines(std::string_view(buffer.get(), filled), out, rest, bad)) return EINVAL;
    std::memmove(buffer.get(), buffer.get() + filled - rest, rest);
    used = rest;
  }
  if (used != 0 && !parse_mount_line(std::string_view(buffer.get(), used), out, out.entries.emplace_back())) {
    if (bad != nullptr) bad->assign(buffer.get(), used);
    return EINVAL;
  }
  return 0;
}

std::string_view path_below(std::string_view path, std::string_view base) {
  if (base == "/") return path == "/" ? std::string_view() : path;
  return path.substr(base.size());
}

std::string joined_path(std::string_view base, std::string_view rest) {
  if (rest.empty()) return std::string(base);
  if (base == "/") return std::string(rest);
  return std::string(base) + std::string(rest);
}

std::string path_in_device(const MountEntry& entry, const std::string& path) {
  return joined_path(entry.root, path_below(path, entry.mount_point));
}

void MountTree::build() const {
  if (built_) return;
  built_ = true;
  const std::vector<MountEntry>& table = table_;
  const std::size_t n = table.size();
  by_id_.reserve(n);
  by_parent_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    by_id_.push_back({table[i].id, i});
    by_parent_.push_back({table[i].parent, table[i].mount_point, i});
  }
  std::sort(by_id_.begin(), by_id_.end(), [](const ById& a, const ById& b) { return a.id < b.id; });
  std::sort(by_parent_.begin(), by_parent_.end(), [](const ByParent& a, const ByParent& b) {
    return a.parent != b.parent ? a.parent < b.parent : a.point < b.point;
  });
  // reached: the walk gets to the mount's mount point, where it shows itself
  // unless a mount over its root covers it.
  std::vector<char> reached(n, 0);
  shown_.assign(n, false);
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < n; ++i) {
    const MountEntry* parent = find(table[i].parent);
    if (parent == nullptr || parent == &table[i]) {
      todo.push_back(i);
      reached[i] = 1;
    }
  }
  while (!todo.empty()) {
    const std::size_t at = todo.back();
    todo.pop_back();
    const MountEntry& mount = table[at];
    const std::string_view point = mount.mount_point;
    const auto [first, last] = children_of(mount.id);
    // The root of a namespace's tree is its own parent, not its own cover.
    shown_[at] = reached[at] != 0 && !overmounted(mount);
    for (std::size_t c = first; c < last; ++c) {
      const std::size_t child = by_parent_[c].index;
      if (child == at) continue;
      const std::string_view mine = by_parent_[c].point;
      // Over the parent's root, or on a folder of it that no other child
      // covers on the way.
      reached[child] = reached[at] != 0 && (mine == point || (shown_[at] && !covers(mount, mine, true)));
      todo.push_back(child);
    }
  }
}

bool MountTree::shown(std::size_t index) const {
  build();
  return shown_[index];
}

std::pair<std::size_t, std::size_t> MountTree::children_of(std::uint64_t parent) const {
  const auto first = std::lower_bound(by_parent_.begin(), by_parent_.end(), parent,
                                      [](const ByParent& a, std::uint64_t p) { return a.parent < p; });
  const auto last = std::upper_bound(first, by_parent_.end(), parent,
                                     [](std::uint64_t p, const ByParent& a) { return p < a.parent; });
  return {static_cast<std::size_t>(first - by_parent_.begin()), static_cast<std::size_t>(last - by_parent_.begin())};
}

const MountEntry* MountTree::find(std::uint64_t id) const {
  if (!built_) {
    for (const auto& entry : table_) {
      if (entry.id == id) return &entry;
    }
    return nullptr;
  }
  const auto found =
      std::lower_bound(by_id_.begin(), by_id_.end(), id, [](const ById& a, std::uint64_t v) { return a.id < v; });
  return found == by_id_.end() || found->id != id ? nullptr : &table_[found->index];
}

bool MountTree::covered_within(const MountEntry& mount, std::string_view place) const {
  return covers(mount, place, false);
}

bool MountTree::overmounted(const MountEntry& mount) const {
  if (built_) {
    const auto [first, last] = children_of(mount.id);
    for (std::size_t c = first; c < last; ++c) {
      if (by_parent_[c].point == mount.mount_point && by_parent_[c].index != static_cast<std::size_t>(&mount - table_.data())) {
        return true;
      }
    }
    return false;
  }
  for (const auto& entry : table_) {
    if (entry.parent == mount.id && &entry != &mount && entry.mount_point == mount.mount_point) return true;
  }
  return false;
}

bool MountTree::covers(const MountEntry& mount, std::string_view place, bool above_only) const {
  std::pair<std::size_t, std::size_t> range{0, 0};
  if (built_) {
    range = children_of(mount.id);
    if (range.first == range.second) return false;
  }
  // A child on `point`, a folder at or above the place within the mount.
  const auto child_at = [&](std::string_view point) {
    if (!built_) {
      for (const auto& entry : table_) {
        if (entry.parent == mount.id && &entry != &mount && entry.mount_point == point) return true;
      }
      return false;
    }
    const auto begin = by_parent_.begin() + static_cast<std::ptrdiff_t>(range.first);
    const auto end = by_parent_.begin() + static_cast<std::ptrdiff_t>(range.second);
    const auto found = std::lower_bound(begin, end, point, [](const ByParent& a, std::string_view p) { return a.point < p; });
    return found != end && found->point == point;
  };
  std::string_view at = place;
  bool itself = true;
  while (at.size() > mount.mount_point.size()) {
    if ((!itself || !above_only) && child_at(at)) return true;
    itself = false;
    const std::size_t slash = at.rfind('/');
    if (slash == std::string_view::npos || slash == 0) break;
    at = at.substr(0, slash);
  }
  return false;
}

dev_t device_number(unsigned major, unsigned minor) {
  // As the C library's makedev packs them.
  const auto hi = static_cast<dev_t>(major), lo = static_cast<dev_t>(minor);
  return ((hi & 0xfffff000U) << 32) | ((hi & 0xfffU) << 8) | ((lo & 0xffffff00U) << 12) | (lo & 0xffU);
}

int mount_id_of(int fd, std::uint64_t& out, bool* is_mount_root) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) return errno;
  if ((st.stx_mask & STATX_MNT_ID) == 0) return ENOSYS;
  out = st.stx_mnt_id;
  if (is_mount_root != nullptr) {
    if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return ENOSYS;
    *is_mount_root = (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  return 0;
}

}  // namespace zarim
