#include "platform/fs/local_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>

#include "platform/fs/fs_calls.h"

namespace zarim {

namespace fs = std::filesystem;

namespace {

// As many links as realpath(3) follows.
constexpr int kMaxLinks = 40;
// A machine's mount table is a few kilobytes; one of containers, a few
// hundred.
constexpr std::size_t kMaxMountTableBytes = 16 << 20;

// One name beneath `dir`, no link followed on the way.
int open_name(int dir, const char* name, int flags, std::uint64_t resolve) {
  return open_beneath(dir, name, flags, resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

// The type and mount of what `fd` holds, from the kernel's cached attributes:
// asked without a sync, even a server's file system answers this itself.
bool cached_attributes(int fd, mode_t& type, std::uint64_t& mount) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MNT_ID, &st) != 0) {
    return false;
  }
  type = st.stx_mode & S_IFMT;
  mount = (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0;
  return true;
}

// Whether `inner` is `outer` or below it, whole names compared.
bool within(std::string_view inner, std::string_view outer) {
  if (outer == "/") return !inner.empty() && inner.front() == '/';
  if (inner.substr(0, outer.size()) != outer) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

// A mount table field with its octal escapes (\040 for a blank) undone.
std::string unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digit = [](char c) { return c >= '0' && c <= '7'; };
      if (digit(field[i + 1]) && digit(field[i + 2]) && digit(field[i + 3])) {
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<LocalPaths::Mount> read_mount_table() {
  std::vector<LocalPaths::Mount> mounts;
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return mounts;
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kMaxMountTableBytes) return {};
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // id parent major:minor root point options [optional...] - type source super
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const auto blank = line.find(' ');
      fields.push_back(line.substr(0, blank));
      line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    }
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    LocalPaths::Mount mount;
    for (char c : fields[0]) {
      if (c < '0' || c > '9') break;
      mount.id = mount.id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    mount.point = unescaped(fields[4]);
    mount.type = std::string(fields[dash + 1]);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::deque<std::string> names_of(std::string_view path) {
  std::deque<std::string> names;
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    if (!name.empty()) names.emplace_back(name);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return names;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

struct LocalPaths::Walked {
  Found found;
  UniqueFd fd;      // what the path names (O_PATH), when found
  UniqueFd parent;  // the folder holding it (O_PATH), when found
  std::string name;
};

LocalPaths LocalPaths::around(const fs::path& home, std::shared_ptr<const UniqueFd> held) {
  LocalPaths paths;
  paths.home_ = home.lexically_normal();
  if (held && *held) paths.held_home_ = std::move(held);
  paths.mounts_ = read_mount_table();
  return paths;
}

bool LocalPaths::local_kind(const std::string& type) {
  // Block devices and memory, read by the kernel itself. Every other kind
  // (fuse and fuseblk, nfs, cifs and smb3, 9p, ceph, virtiofs, autofs...)
  // may wait on a server or a daemon.
  static constexpr std::array<std::string_view, 26> kLocal = {
      "ext2", "ext3", "ext4", "xfs", "btrfs", "bcachefs", "f2fs", "jfs", "reiserfs", "nilfs2", "zfs", "tmpfs", "ramfs",
      "vfat", "msdos", "exfat", "ntfs", "ntfs3", "hfs", "hfsplus", "udf", "iso9660", "squashfs", "erofs", "overlay",
      "devtmpfs"};
  for (std::string_view local : kLocal) {
    if (type == local) return true;
  }
  return false;
}

bool LocalPaths::enters(const Mount& mount) const {
  return local_kind(mount.type) || within(home_.native(), mount.point);
}

const LocalPaths::Mount* LocalPaths::mount_at(const std::string& point) const {
  // Mounts stacked on one point: the one mounted last is the one seen.
  const Mount* seen = nullptr;
  for (const Mount& m : mounts_) {
    if (m.point == point) seen = &m;
  }
  return seen;
}

LocalPaths::Walked LocalPaths::walk(const fs::path& path, bool follow_last) const {
  Walked out;
  const auto fail = [&](Found::Kind kind, int error = 0) {
    out.found.kind = kind;
    out.found.error = error;
    return std::move(out);
  };
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return fail(Found::kFailed, EINVAL);

  struct Frame {
    UniqueFd fd;
    std::string path;
  };
  std::vector<Frame> frames;
  const std::deque<std::string> home_names = held_home_ ? names_of(home_.native()) : std::deque<std::string>();
  // From "/", or from the held home when the names to walk begin with its
  // own: its name is not looked up again.
  const auto from_root = [&](std::deque<std::string>& names) -> bool {
    frames.clear();
    if (held_home_ && names.size() >= home_names.size() &&
        std::equal(home_names.begin(), home_names.end(), names.begin())) {
      UniqueFd home(::fcntl(held_home_->get(), F_DUPFD_CLOEXEC, 3));
      if (!home) return false;
      names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(home_names.size()));
      frames.push_back({std::move(home), home_.native()});
      return true;
    }
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return false;
    frames.push_back({std::move(root), "/"});
    return true;
  };
  std::deque<std::string> names = names_of(text);
  if (!from_root(names)) return fail(Found::kFailed, errno);

  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (frames.size() > 1) {
        frames.pop_back();
      } else if (frames.front().path != "/") {
        // Above the held home: its parent, walked from "/" by name.
        std::deque<std::string> above = names_of(fs::path(frames.front().path).parent_path().native());
        names.insert(names.begin(), above.begin(), above.end());
        if (!from_root(names)) return fail(Found::kFailed, errno);
      }
      continue;
    }
    const bool last = names.empty();
    const Frame& folder = frames.back();
    const std::string here = joined(folder.path, name);
    UniqueFd fd(open_name(folder.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW, RESOLVE_NO_XDEV));
    if (!fd && errno == EXDEV) {
      // Another mount begins here: looked up in the table, never looked at.
      const Mount* mount = mount_at(here);
      if (mount == nullptr || !enters(*mount)) return fail(Found::kRefused);
      fd.reset(open_name(folder.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW, 0));
      mode_t type = 0;
      std::uint64_t id = 0;
      // The mount entered must be the one judged.
      if (fd && (!cached_attributes(fd.get(), type, id) || id != mount->id)) return fail(Found::kRefused);
    }
    if (!fd) return fail(errno == ENOENT ? Found::kMissing : Found::kFailed, errno);
    mode_t type = 0;
    std::uint64_t mount = 0;
    if (!cached_attributes(fd.get(), type, mount)) return fail(Found::kFailed, errno);
    if (S_ISLNK(type) && (!last || follow_last)) {
      if (++links > kMaxLinks) return fail(Found::kFailed, ELOOP);
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return fail(Found::kFailed, n < 0 ? errno : ENAMETOOLONG);
      const std::string_view link(target, static_cast<std::size_t>(n));
      std::deque<std::string> more = names_of(link);
      names.insert(names.begin(), more.begin(), more.end());
      if (link.front() == '/' && !from_root(names)) return fail(Found::kFailed, errno);
      continue;
    }
    if (last) {
      out.found = Found{Found::kFound, fs::path(here), type, 0};
      out.fd = std::move(fd);
      out.parent = UniqueFd(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 3));
      out.name = std::move(name);
      return out;
    }
    if (!S_ISDIR(type)) return fail(Found::kFailed, ENOTDIR);
    frames.push_back({std::move(fd), here});
  }
  // The root itself, or a path that ended at a folder through "..".
  out.found = Found{Found::kFound, fs::path(frames.back().path), S_IFDIR, 0};
  out.fd = std::move(frames.back().fd);
  return out;
}

LocalPaths::Found LocalPaths::resolve(const fs::path& path) const { return walk(path, true).found; }

LocalPaths::Found LocalPaths::look(const fs::path& path) const { return walk(path, false).found; }

std::optional<std::string> LocalPaths::read(const fs::path& path, std::size_t limit) const {
  Walked walked = walk(path, false);
  if (walked.found.kind != Found::kFound || !S_ISREG(walked.found.type) || !walked.parent) return std::nullopt;
  // The name opened again, for reading, where the walk found it: a file put
  // there since is read only if it is a regular file on the same mount.
  UniqueFd fd(open_name(walked.parent.get(), walked.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                           RESOLVE_NO_XDEV));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  std::string text(limit + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > limit) return std::nullopt;
  text.resize(size);
  return text;
}

UniqueFd LocalPaths::open_folder(const fs::path& path) const {
  Walked walked = walk(path, false);
  if (walked.found.kind != Found::kFound || !S_ISDIR(walked.found.type)) return UniqueFd();
  return std::move(walked.fd);
}

}  // namespace zarim
