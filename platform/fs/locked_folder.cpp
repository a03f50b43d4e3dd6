/*
 * Locks a freshly made folder and gives it its final name, removes folder trees, and sweeps a root
 * for folders whose owner is gone. A held lock marks a folder as in use: lock_new_folder takes it
 * before the rename, and remove_left_folders deletes only what it could lock itself. Both ways of
 * removing share empty_directory, which works from open descriptors, so a folder renamed meanwhile
 * cannot lead it elsewhere.
 */
#include "platform/fs/locked_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zarim {

namespace {

// The top folder is depth 0, so a folder at depth 257 is left, and its parents stay too because
// they are not empty. Each level keeps two descriptors open while it recurses.
constexpr int kMaxRemovalDepth = 256;

// Empties the directory open at `fd`: entries are examined with
// AT_SYMLINK_NOFOLLOW and directories opened with O_NOFOLLOW.
void empty_directory(int fd, int depth) {
  if (depth > kMaxRemovalDepth) return;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and `fd` stays
  // usable below.
  const int listing_fd = ::dup(fd);
  if (listing_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), [](DIR* d) { return ::closedir(d); });
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  // All names are read before anything is unlinked, so that the removals cannot disturb the
  // listing.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat status {};
    if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link to a directory is not S_ISDIR here, so the link itself is unlinked.
    if (S_ISDIR(status.st_mode)) {
      UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) empty_directory(child.get(), depth + 1);
      ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
}

// The name as one of `names` would have it, and whether it is a new
// folder's.
bool left_folder_named(std::string_view name, std::span<const LeftFolderName> names, bool& is_new) {
  is_new = name.ends_with(kNewFolderSuffix);
  // With the prefix "zarim-test-run-" (15 characters), "zarim-test-run-" + 32 digits + ".new"
  // loses its last 4 characters and `rest` sees the 32 digits. A bare prefix never matches.
  if (is_new) name.remove_suffix(kNewFolderSuffix.size());
  for (const auto& n : names) {
    if (name.size() > n.prefix.size() && name.starts_with(n.prefix) && n.rest(name.substr(n.prefix.size()))) {
      return true;
    }
  }
  return false;
}

bool older_than(const struct stat& status, std::chrono::seconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds since the last inode change: for an age of 60, a change at 1000 is too young at
  // 1059 and old enough at 1060.
  return now.tv_sec - status.st_ctim.tv_sec >= age.count();
}

}  // namespace

int lock_new_folder(const std::string& path, UniqueFd& lock) {
  const std::string made = path + std::string(kNewFolderSuffix);
  UniqueFd fd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno;
  // A plain rename would replace an empty folder; this one fails with EEXIST. The lock is on the
  // open folder, not its name, so it outlasts the rename.
  if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) return errno;
  lock = std::move(fd);
  return 0;
}

void remove_folder_tree(int parent_fd, const std::string& name) {
  UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  empty_directory(fd.get(), 0);
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

std::vector<std::string> remove_left_folders(const std::string& root, std::span<const LeftFolderName> names,
                                             std::chrono::seconds new_folder_age) {
  std::vector<std::string> removed;
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return removed;
  const int listing_fd = ::dup(root_fd.get());
  if (listing_fd < 0) return removed;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), [](DIR* d) { return ::closedir(d); });
  if (!listing) {
    ::close(listing_fd);
    return removed;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing.get())) {
    bool is_new = false;
    if (left_folder_named(entry->d_name, names, is_new)) candidates.emplace_back(entry->d_name);
  }
  const uid_t user = ::geteuid();
  for (const std::string& name : candidates) {
    bool is_new = false;
    left_folder_named(name, names, is_new);
    UniqueFd folder(::openat(root_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_uid != user) continue;
    // Its owner holds the lock for as long as it lives.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // A new folder is unlocked for a moment between its making and its lock, so a free lock proves
    // nothing until it is old enough.
    if (is_new && !older_than(status, new_folder_age)) continue;
    // The name is still the folder locked: only its owner could rename it
    // in a sticky temporary root, and it has none.
    struct stat named {};
    // Inode numbers are unique only within one file system, so the device is compared too.
    if (::fstatat(root_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != status.st_ino ||
        named.st_dev != status.st_dev) {
      continue;
    }
    empty_directory(folder.get(), 0);
    // A folder that could not be emptied fails here and is not reported as removed.
    if (::unlinkat(root_fd.get(), name.c_str(), AT_REMOVEDIR) == 0) {
      removed.push_back((root == "/" ? "" : root) + "/" + name);
    }
  }
  return removed;
}

}  // namespace zarim
