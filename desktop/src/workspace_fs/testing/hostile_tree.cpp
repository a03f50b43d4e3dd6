/*
 * Builds and alters a throwaway tree for tests: a workspace and an outside folder side by side in
 * one private temporary directory, which the destructor removes. The building methods open the top
 * folder afresh, walk by handle to the parent of the last name and act relative to it, so paths
 * may be longer than PATH_MAX and a link among the folders on the way is refused, not followed.
 * Failures while building are thrown, while teardown carries on past what it cannot remove. Apart
 * from the tree, a helper opens a workspace session on a folder, and another type points HOME at a
 * temporary folder for its own lifetime.
 */
#include "desktop/src/workspace_fs/testing/hostile_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/state/setup.h"
#include "desktop/src/workspace_fs/workspace_root.h"

namespace zarim::testing {
namespace {

// An error number of 0 means there is no system error to name, and the message then ends after
// `what`.
[[noreturn]] void fail(const std::string& what, int error_number = 0) {
  std::string message = "hostile tree fixture: " + what;
  if (error_number != 0) message += ": " + std::string(std::strerror(error_number));
  throw std::runtime_error(message);
}

// Empty pieces are dropped: "a//b/" gives "a" and "b", and "" gives nothing. "." and ".." are kept
// as names.
std::vector<std::string> split(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > pos) out.emplace_back(rel.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// O_NOFOLLOW makes a link in the place of a folder fail here instead of leading the walk
// elsewhere. EEXIST from mkdirat is accepted because someone else may have made the name in
// between; the second open then decides whether it is usable.
UniqueFd open_child_dir(int parent, const std::string& name, bool create) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + name, errno);
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) fail("open directory " + name, errno);
  return UniqueFd(fd);
}

// Removes `name` below `parent` with everything under it, walking by handle
// (paths may be far longer than PATH_MAX) and restoring search permission
// where a test took it away.
void remove_tree_at(int parent, const std::string& name) {
  // Unlinking first settles everything that is not a directory, and removes a link itself rather
  // than what it points to. A name already gone counts as done.
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return;
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    ::fchmodat(parent, name.c_str(), 0700, 0);
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // What still cannot be opened is left behind without an exception: this runs from destructors,
  // where a throw would end the program.
  if (fd < 0) return;
  ::fchmod(fd, 0700);
  // The names are collected before anything is removed, so the directory does not change while it
  // is being read.
  std::vector<std::string> children;
  // The stream takes over the duplicate and closedir closes it; `fd` stays open for removing the
  // children.
  if (DIR* dir = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 3))) {
    while (const dirent* entry = ::readdir(dir)) {
      std::string child = entry->d_name;
      if (child != "." && child != "..") children.push_back(std::move(child));
    }
    ::closedir(dir);
  }
  for (const auto& child : children) remove_tree_at(fd, child);
  ::close(fd);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

std::filesystem::path make_private_directory(std::string_view prefix, const char* default_base = "/tmp") {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set and not empty wins over the caller's default base.
  std::filesystem::path base = tmp != nullptr && tmp[0] != '\0' ? tmp : default_base;
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X's in place, hence the mutable string, and makes
  // the folder accessible to its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", errno);
  std::error_code ec;
  // The base may itself lie behind a link; the returned path has all links resolved.
  auto canonical = std::filesystem::canonical(pattern, ec);
  if (ec) fail("canonical " + pattern);
  return canonical;
}

void remove_directory_tree(const std::filesystem::path& path) {
  UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) remove_tree_at(parent.get(), path.filename().string());
}

// Adds one entry for each name below `dir_fd`, keyed by its path from the starting folder. The
// value joins mode, size, modification time and inode number with a file's bytes or a link's
// target, so replacing a file with an identical copy shows as well.
void snapshot_at(int dir_fd, const std::string& prefix, std::map<std::string, std::string>& out) {
  std::vector<std::string> names;
  // A duplicated descriptor shares its read position with `dir_fd`, so the stream is rewound in
  // case the folder was read before.
  if (DIR* dir = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3))) {
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
  }
  for (const auto& name : names) {
    struct stat st {};
    // Describes a link itself, not its target; a name that has vanished since the listing is left
    // out.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string fingerprint = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                              std::to_string(st.st_mtim.tv_sec) + "." +
                              std::to_string(st.st_mtim.tv_nsec) + " " +
                              std::to_string(st.st_ino);
    const std::string path = prefix + name;
    if (S_ISREG(st.st_mode)) {
      UniqueFd f(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      char buf[4096];
      ssize_t n;
      while (f && (n = ::read(f.get(), buf, sizeof buf)) > 0) fingerprint.append(buf, n);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf, sizeof buf);
      if (n > 0) fingerprint += " -> " + std::string(buf, n);
    }
    out[path] = fingerprint;
    // A folder gets its own entry first, then its children under "name/". A link to a folder is
    // not entered, because its mode says link.
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) snapshot_at(child.get(), path + "/", out);
    }
  }
}

}  // namespace

HostileTree::HostileTree() {
  base_ = make_private_directory("zarim-hostile-");
  // As the two are siblings, a link at the top of the workspace with the target "../outside/x"
  // leads out of it.
  workspace_ = base_ / "workspace";
  outside_ = base_ / "outside";
  std::filesystem::create_directory(workspace_);
  std::filesystem::create_directory(outside_);
}

HostileTree::~HostileTree() { remove_directory_tree(base_); }

// O_NOFOLLOW covers only the last name of the path; links in the folders above it would still be
// followed.
UniqueFd HostileTree::open_dir(const std::filesystem::path& path) const {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail("open " + path.string(), errno);
  return fd;
}

UniqueFd HostileTree::open_workspace_fd() const { return open_dir(workspace_); }

// For "a/b/c" this opens "a", then "b" inside it, and returns the handle of "b" with the name "c",
// which is neither opened nor checked. Without `create` a missing folder on the way throws.
std::pair<UniqueFd, std::string> HostileTree::parent_of(int base_fd, std::string_view rel,
                                                        bool create) const {
  auto parts = split(rel);
  if (parts.empty()) fail("empty relative path");
  // A duplicate, so the returned handle has its own owner and outlives `base_fd` even when the
  // path is a single name.
  UniqueFd current(::fcntl(base_fd, F_DUPFD_CLOEXEC, 3));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    current = open_child_dir(current.get(), parts[i], create);
  }
  return {std::move(current), parts.back()};
}

HostileTree& HostileTree::dir(std::string_view rel) {
  auto base = open_workspace_fd();
  auto [parent, name] = parent_of(base.get(), rel, true);
  open_child_dir(parent.get(), name, true);
  return *this;
}

namespace {

void write_file_at(int parent, const std::string& name, std::string_view content) {
  // An existing file is emptied and rewritten, keeping its inode; a link at the name makes the
  // open fail, so nothing is written through it.
  UniqueFd fd(::openat(parent, name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       0644));
  if (!fd) fail("create file " + name, errno);
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so the loop goes on from `done`. Empty content
  // needs no write and leaves an empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n <= 0) fail("write " + name, errno);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

HostileTree& HostileTree::file(std::string_view rel, std::string_view content) {
  auto base = open_workspace_fd();
  auto [parent, name] = parent_of(base.get(), rel, true);
  write_file_at(parent.get(), name, content);
  return *this;
}

// The target is stored as given and not checked, so it may be absolute, lead outside or name
// nothing. A name already taken is an error.
HostileTree& HostileTree::symlink(std::string_view rel, std::string_view target) {
  auto base = open_workspace_fd();
  auto [parent, name] = parent_of(base.get(), rel, true);
  if (::symlinkat(std::string(target).c_str(), parent.get(), name.c_str()) != 0) {
    fail("symlink " + name, errno);
  }
  return *this;
}

// Opening such a name for reading blocks until a writer opens it, and that includes this class's
// own read().
HostileTree& HostileTree::fifo(std::string_view rel) {
  auto base = open_workspace_fd();
  auto [parent, name] = parent_of(base.get(), rel, true);
  if (::mkfifoat(parent.get(), name.c_str(), 0644) != 0) fail("mkfifo " + name, errno);
  return *this;
}

HostileTree& HostileTree::socket(std::string_view rel) {
  auto base = open_workspace_fd();
  auto [parent, name] = parent_of(base.get(), rel, true);
  // The node of a bound socket, made directly: binding needs a short path.
  if (::mknodat(parent.get(), name.c_str(), S_IFSOCK | 0644, 0) != 0) {
    fail("mknod socket " + name, errno);
  }
  return *this;
}

// With no flags fchmodat follows a link at the last name, so the mode of its target would change.
HostileTree& HostileTree::chmod(std::string_view rel, mode_t mode) {
  auto base = open_workspace_fd();
  auto [parent, name] = parent_of(base.get(), rel, false);
  if (::fchmodat(parent.get(), name.c_str(), mode, 0) != 0) fail("chmod " + name, errno);
  return *this;
}

HostileTree& HostileTree::outside_dir(std::string_view rel) {
  auto base = open_dir(outside_);
  auto [parent, name] = parent_of(base.get(), rel, true);
  open_child_dir(parent.get(), name, true);
  return *this;
}

HostileTree& HostileTree::outside_file(std::string_view rel, std::string_view content) {
  auto base = open_dir(outside_);
  auto [parent, name] = parent_of(base.get(), rel, true);
  write_file_at(parent.get(), name, content);
  return *this;
}

// The real folder stays beside the link as "name.swapped-away", so a handle opened before the swap
// still leads to it while the name now leads to `target`. The two steps are not atomic: for a
// moment the name does not exist.
HostileTree& HostileTree::swap_dir_for_symlink(std::string_view rel, std::string_view target) {
  auto base = open_workspace_fd();
  auto [parent, name] = parent_of(base.get(), rel, false);
  const std::string aside = name + ".swapped-away";
  if (::renameat(parent.get(), name.c_str(), parent.get(), aside.c_str()) != 0) {
    fail("move aside " + name, errno);
  }
  if (::symlinkat(std::string(target).c_str(), parent.get(), name.c_str()) != 0) {
    fail("symlink " + name, errno);
  }
  return *this;
}

HostileTree& HostileTree::rename(std::string_view from, std::string_view to) {
  auto base = open_workspace_fd();
  auto [from_parent, from_name] = parent_of(base.get(), from, false);
  // Missing folders are created on the receiving side only; the source must already be there.
  auto [to_parent, to_name] = parent_of(base.get(), to, true);
  if (::renameat(from_parent.get(), from_name.c_str(), to_parent.get(), to_name.c_str()) != 0) {
    fail("rename " + from_name, errno);
  }
  return *this;
}

HostileTree& HostileTree::remove(std::string_view rel) {
  auto base = open_workspace_fd();
  auto [parent, name] = parent_of(base.get(), rel, false);
  if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
    // Linux answers EISDIR when unlink meets a directory. The second attempt removes it only if it
    // is empty.
    if (errno != EISDIR || ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      fail("remove " + name, errno);
    }
  }
  return *this;
}

// Makes nested folders whose path, counted from the workspace, is exactly `total_bytes` long. With
// "d", 10 and 3 the prefix "d/" leaves 8 bytes: a name of 3 leaves 5, a slash and 3 more leave 1,
// and that byte lengthens the last name, giving "d/aaa/bbbb".
std::string HostileTree::deep_dirs(std::string_view rel, std::size_t total_bytes,
                                   std::size_t component_bytes) {
  // The limit is 254 because the last name may grow by one byte, and 255 is the longest name Linux
  // file systems usually take.
  if (component_bytes == 0 || component_bytes > 254) fail("component length out of range");
  std::string path(rel);
  if (!path.empty()) path += '/';
  if (total_bytes <= path.size()) fail("total shorter than the prefix");
  std::vector<std::size_t> lengths;
  std::size_t remaining = total_bytes - path.size();
  while (remaining > 0) {
    const std::size_t separator = lengths.empty() ? 0 : 1;
    // Not reached in the first round, where the separator is 0 and `remaining` is above 0, so
    // back() has an element.
    if (remaining == separator) {  // no room for another name: lengthen the last
      ++lengths.back();
      break;
    }
    const std::size_t length = std::min(component_bytes, remaining - separator);
    lengths.push_back(length);
    remaining -= separator + length;
  }
  auto base = open_workspace_fd();
  UniqueFd current = rel.empty() ? UniqueFd(::fcntl(base.get(), F_DUPFD_CLOEXEC, 3))
                                 : [&] {
                                     auto [parent, name] = parent_of(base.get(), rel, true);
                                     return open_child_dir(parent.get(), name, true);
                                   }();
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::string name(lengths[i], static_cast<char>('a' + i % 26));
    // Each folder is made relative to the one before, since the whole path may be too long for a
    // single system call.
    current = open_child_dir(current.get(), name, true);
    if (i > 0) path += '/';
    path += name;
  }
  return path;
}

// Looks at the name itself, so a link whose target is missing still exists. A missing parent, or
// one that is a link, makes parent_of throw, which is turned into false here.
bool HostileTree::exists(std::string_view rel) const {
  auto base = open_workspace_fd();
  try {
    auto [parent, name] = parent_of(base.get(), rel, false);
    struct stat st {};
    return ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string HostileTree::read(std::string_view rel) const {
  auto base = open_workspace_fd();
  auto [parent, name] = parent_of(base.get(), rel, false);
  // A link at the last name is an error, so the bytes returned come from the file at that very
  // name.
  UniqueFd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail("open file " + name, errno);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Taken before and after an operation, two equal maps show that no entry outside was added,
// removed, replaced or rewritten.
std::map<std::string, std::string> HostileTree::outside_snapshot() const {
  std::map<std::string, std::string> out;
  auto base = open_dir(outside_);
  snapshot_at(base.get(), "", out);
  return out;
}

WorkspaceSession open_test_session(const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) fail("canonical " + root.string());
  auto opened = open_root_directory(canonical);
  if (!opened.ok()) fail("open root: " + json_dump(api_error_to_json(opened.error())));
  return describe_workspace_session(*opened, std::nullopt);
}

// setenv changes the whole process, so construct and destroy this while no other thread reads the
// environment, and let nested instances end in reverse order.
TemporaryHome::TemporaryHome() {
  if (const char* home = std::getenv("HOME")) {
    had_home_ = true;
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    // The flag keeps an unset HOME apart from an empty one.
    previous_home_ = home;
  }
  // Where a home lies for runs: outside /tmp, of which a run sees only its
  // workspace.
  home_ = make_private_directory("zarim-home-", "/var/tmp");
  ::setenv("HOME", home_.c_str(), 1);
  app_data_dir_ = home_ / "Library" / "Application Support" / std::string(kBundleIdentifier);
  std::filesystem::create_directories(app_data_dir_);
}

TemporaryHome::~TemporaryHome() {
  // HOME is put back before the folder is removed, so it does not name a folder that is gone.
  if (had_home_) {
    ::setenv("HOME", previous_home_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  remove_directory_tree(home_);
}

}  // namespace zarim::testing
