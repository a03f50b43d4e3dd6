#include "platform/sandbox/mount_table.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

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

template <class T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// `path` with `base` (at or above it) taken off its front: "" or "/…".
std::string_view below(std::string_view path, std::string_view base) {
  if (base == "/") return path == "/" ? std::string_view() : path;
  return path.substr(base.size());
}

std::string joined(std::string_view base, std::string_view rest) {
  if (rest.empty()) return std::string(base);
  if (base == "/") return std::string(rest);
  return std::string(base) + std::string(rest);
}

}  // namespace

std::optional<std::vector<MountEntry>> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    std::string_view fields[5];
    std::size_t at = 0;
    for (auto& field : fields) {
      const std::size_t space = line.find(' ', at);
      if (space == std::string_view::npos) return std::nullopt;  // the options follow the mount point
      field = line.substr(at, space - at);
      at = space + 1;
    }
    MountEntry entry;
    const std::size_t colon = fields[2].find(':');
    if (!number(fields[0], entry.id) || colon == std::string_view::npos ||
        !number(fields[2].substr(0, colon), entry.major) || !number(fields[2].substr(colon + 1), entry.minor)) {
      return std::nullopt;
    }
    auto root = unescape(fields[3]);
    auto mount_point = unescape(fields[4]);
    if (!root || !mount_point || root->empty() || root->front() != '/' || mount_point->empty() ||
        mount_point->front() != '/') {
      return std::nullopt;
    }
    entry.root = std::move(*root);
    entry.mount_point = std::move(*mount_point);
    out.push_back(std::move(entry));
  }
  return out;
}

int read_mount_table(std::vector<MountEntry>& out) {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno;
  std::string text;
  std::size_t used = 0;
  text.resize(64U << 10);
  for (;;) {
    if (used == text.size()) {
      if (text.size() >= kMountTableMaxBytes) return EFBIG;
      text.resize(std::min(text.size() * 2, kMountTableMaxBytes));
    }
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  auto parsed = parse_mount_table(text);
  if (!parsed) return EINVAL;
  out = std::move(*parsed);
  return 0;
}

bool places_showing(const std::vector<MountEntry>& table, std::uint64_t mount_id, const std::string& folder,
                    std::vector<ShownAgain>& out) {
  const MountEntry* own = nullptr;
  for (const auto& entry : table) {
    if (entry.id == mount_id) own = &entry;
  }
  if (own == nullptr || !at_or_beneath(folder, own->mount_point)) return false;
  // The folder as its device knows it.
  const std::string root = joined(own->root, below(folder, own->mount_point));
  for (const auto& entry : table) {
    if (entry.major != own->major || entry.minor != own->minor) continue;
    ShownAgain found;
    if (at_or_beneath(entry.root, root)) {
      found.place = entry.mount_point;
      found.shown = joined(folder, below(entry.root, root));
    } else if (at_or_beneath(root, entry.root)) {
      found.place = joined(entry.mount_point, below(root, entry.root));
      found.shown = folder;
    } else {
      continue;
    }
    if (at_or_beneath(found.place, folder)) continue;
    out.push_back(std::move(found));
  }
  return true;
}

int mount_id_of(int fd, std::uint64_t& out) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) return errno;
  if ((st.stx_mask & STATX_MNT_ID) == 0) return ENOSYS;
  out = st.stx_mnt_id;
  return 0;
}

}  // namespace zarim
