/*
 * Reads a package folder into memory through directory descriptors instead of whole paths, so each
 * step works from a directory that is already open. A caller gets a handle from
 * open_package_folder and passes it to walk_package_folder, which recurses through walk_directory
 * and hands each accepted file to read_bounded_package_file. One Walk object carries the collected
 * files and the running counts through the recursion. The first refused entry or failed call ends
 * the walk, and no partial result is returned.
 */
#include "desktop/src/skills/package_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/skills/package_rules.h"

namespace zarim {

namespace {

constexpr std::string_view kNotRegular = "Only bounded regular single-link files can be imported.";

bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A directory listing read through its own descriptor, closed with it.
class DirectoryStream {
 public:
  explicit DirectoryStream(DIR* dir) : dir_(dir) {}
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Passed by reference through every level of the recursion, so the limits hold for the whole tree
// and not per directory.
struct Walk {
  PackageFiles files;
  std::size_t entries = 0;
  std::size_t total_bytes = 0;
};

// The prefix is empty at the top and otherwise ends in a slash; depth is 0 for the package root. A
// file in a/b is thus read at depth 2 with the prefix "a/b/".
Status walk_directory(int directory, const std::string& prefix, std::size_t depth, Walk& walk) {
  if (depth > kMaxPackageDirectoryDepth) {
    return package_invalid("The package directory nesting limit was exceeded.");
  }
  // A fresh descriptor of "." keeps the caller's handle (and its position) untouched.
  const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return skill_store_io_error();
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    // The descriptor still belongs to this function when fdopendir fails; after success closedir
    // closes it.
    close(listing);
    return skill_store_io_error();
  }
  DirectoryStream stream(dir);
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return skill_store_io_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counts files and directories alike, before their names are judged.
    if (++walk.entries > kMaxPackageDirectoryEntries) {
      return package_invalid("Too many package directory entries.");
    }
    if (!is_valid_utf8(name)) return package_invalid("Package paths must be portable UTF-8 names.");
    const std::string relative = prefix + std::string(name);
    struct stat st {};
    // Reports a link itself, not its target, so a link to a directory falls through to the file
    // rules below and is never entered.
    if (fstatat(directory, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return skill_store_io_error();
    if (S_ISDIR(st.st_mode)) {
      if (!is_portable_slug(name)) {
        return package_invalid("Package directory names must be portable lowercase slugs.");
      }
      UniqueFd child(openat(directory, entry->d_name,
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!child) {
        // Replaced by a link or a file since it was listed.
        if (errno == ELOOP || errno == ENOTDIR) {
          return package_invalid("Reparse-point directories cannot be imported.");
        }
        return skill_store_io_error();
      }
      struct stat opened {};
      if (fstat(child.get(), &opened) != 0) return skill_store_io_error();
      if (!S_ISDIR(opened.st_mode)) return package_invalid("Reparse-point directories cannot be imported.");
      ZARIM_TRY(walk_directory(child.get(), relative + "/", depth + 1, walk));
      continue;
    }
    // The comparison uses the path from the root, so a plugin.json in a subdirectory does not
    // match.
    if (relative != "plugin.json" && !is_package_file_path(relative)) {
      return package_invalid(
          "Packages may contain only their manifest and declared Markdown/text instructions.");
    }
    // Links, FIFOs, sockets and devices are refused before anything opens them.
    if (!S_ISREG(st.st_mode)) return package_invalid(kNotRegular);
    ZARIM_ASSIGN_OR_RETURN(std::string text,
                           read_bounded_package_file(directory, name, kMaxPackageFileBytes));
    // The size is added after the read, so memory can pass the total by at most one file before
    // the refusal.
    walk.total_bytes += text.size();
    if (walk.total_bytes > kMaxPackageBytes || walk.files.size() >= kMaxPackageFiles) {
      return package_invalid("The package size or file count limit was exceeded.");
    }
    walk.files.emplace(relative, std::move(text));
  }
  return ok_status();
}

}  // namespace

ApiError skill_store_io_error() {
  return new_api_error(kSkillStoreIo, "The local instruction package could not be read or saved safely.");
}

// Splits and checks the whole path before touching the disk, so a path refused for its text
// creates nothing. A later failure leaves the directories already made in place.
Result<UniqueFd> open_package_folder(std::string_view path, bool create) {
  if (path.empty() || path.front() != '/') return package_invalid("Choose an absolute local folder.");
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    // Empty parts and "." are dropped: "/a//./b/" gives a and b.
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = slash + 1;
  }
  // The root takes one of the 64 places, which leaves 63 named components.
  if (components.size() + 1 > 64) return package_invalid("Choose an absolute local folder.");
  for (const auto& c : components) {
    if (c == "..") return package_invalid("Relative navigation is not allowed in a package folder.");
  }
  for (const auto& c : components) {
    // c_str() would end at an embedded NUL, and a shorter name would be opened.
    if (name_holds_nul(c)) return package_invalid("Choose an absolute local folder.");
  }
  UniqueFd current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return skill_store_io_error();
  for (const auto& c : components) {
    // EEXIST is accepted whatever holds the name, because the openat below refuses links and
    // non-directories.
    if (create && mkdirat(current.get(), c.c_str(), 0777) != 0 && errno != EEXIST) {
      return skill_store_io_error();
    }
    UniqueFd next(openat(current.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!next) {
      // A link or a non-directory where a directory is expected.
      if (errno == ELOOP || errno == ENOTDIR) {
        return package_invalid("Symlink or reparse-point folders are not supported.");
      }
      return skill_store_io_error();
    }
    struct stat st {};
    if (fstat(next.get(), &st) != 0) return skill_store_io_error();
    if (!S_ISDIR(st.st_mode)) return package_invalid("Symlink or reparse-point folders are not supported.");
    current = std::move(next);
  }
  return current;
}

Result<PackageFiles> walk_package_folder(int directory) {
  Walk walk;
  ZARIM_TRY(walk_directory(directory, "", 0, walk));
  return std::move(walk.files);
}

Result<std::string> read_bounded_package_file(int directory, std::string_view name, std::size_t bound) {
  if (name_holds_nul(name)) return skill_store_io_error();
  const std::string entry(name);
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait for one.
  UniqueFd fd(openat(directory, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return package_invalid(kNotRegular);
    return skill_store_io_error();
  }
  struct stat first {};
  if (fstat(fd.get(), &first) != 0) return skill_store_io_error();
  if (!S_ISREG(first.st_mode) || first.st_nlink != 1 || first.st_size < 0 ||
      static_cast<std::uint64_t>(first.st_size) > bound) {
    return package_invalid(kNotRegular);
  }
  // One byte beyond the size read first (never beyond bound + 1) shows a
  // file that grew after its status was read.
  std::string text;
  text.resize(static_cast<std::size_t>(first.st_size) + 1);
  std::size_t got = 0;
  // read may deliver less than asked. For a 10-byte file the buffer is 11: unchanged, it ends with
  // got at 10; grown, it fills all 11 and fails the comparison below.
  while (got < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return skill_store_io_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts the unused rest, which would otherwise stay in the text as NUL bytes.
  text.resize(got);
  struct stat second {};
  if (fstat(fd.get(), &second) != 0) return skill_store_io_error();
  // A file cut short gives a smaller got, while an overwrite of equal length can show only in the
  // modification time.
  if (!S_ISREG(second.st_mode) || second.st_nlink != 1 || got > bound || second.st_size != first.st_size ||
      !same_mtime(first, second) || got != static_cast<std::size_t>(first.st_size)) {
    return package_invalid("The instruction file changed during import or exceeded its bound.");
  }
  if (!is_valid_utf8(text)) return package_invalid("Instruction files must use UTF-8 text.");
  return text;
}

}  // namespace zarim
