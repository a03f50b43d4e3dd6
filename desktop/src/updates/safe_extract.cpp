/*
 * Unpacks a gzip-compressed tar archive in two passes over the same descriptor. The first reads
 * headers only and holds the entry count and declared sizes against the limits. The second creates
 * the entries through an Extractor, which walks down from the destination's descriptor one
 * component at a time and checks the limits again as it goes. Directories keep a working mode
 * until the end, when their recorded modes are set. The first error stops everything, and what was
 * written before it stays in the destination.
 */
#include "desktop/src/updates/safe_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

namespace {

using Components = std::vector<std::string>;

ApiError archive_error(std::string message) {
  return api_error_from_message("update_archive_invalid", std::move(message));
}

// Splits an entry name into components: "." and empty components (a leading
// "./", a trailing "/") drop out; an absolute name or ".." is refused.
Result<Components> split_entry_name(std::string_view name) {
  if (name.starts_with('/')) return archive_error("absolute entry name: " + std::string(name));
  Components out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    start = slash + 1;
    // "./lib/" splits into ".", "lib" and "", of which "lib" stays. "./" leaves an empty list,
    // which entry() takes as the top directory.
    if (part.empty() || part == ".") continue;
    if (part == "..") return archive_error("entry name climbs out: " + std::string(name));
    out.emplace_back(part);
  }
  return out;
}

// count must not exceed c.size(). A smaller count names a parent: two components of
// share/doc/readme give "share/doc".
std::string join(const Components& c, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += c[i];
  }
  return out;
}

// A symbolic link may climb with leading ".." components, never above the
// extraction directory, and may not climb again after descending: since
// every link obeys this rule, resolving any of them stays inside.
bool symlink_target_stays_inside(std::string_view target, std::size_t link_depth) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t climbs = 0;
  bool descended = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view part = target.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "b/../c" looks harmless as text, but "b" may itself be a link, and ".." would then climb
      // from wherever it leads.
      if (descended) return false;
      ++climbs;
    } else {
      descended = true;
    }
  }
  // link_depth is the number of directories above the link. bin/tool has depth 1, so
  // "../zarim-code" passes, while "../../etc" climbs twice and is refused.
  return climbs <= link_depth;
}

std::string libarchive_text(archive* a) {
  const char* text = archive_error_string(a);
  // libarchive may have no message to give, and a std::string must not be built from a null
  // pointer.
  return text ? text : "unknown libarchive failure";
}

ApiError too_large() { return archive_error("archive unpacks to more than the limit"); }

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A gzip-compressed tar reader over `archive_fd` from its start.
Result<ArchiveReader> open_reader(int archive_fd) {
  // The rewind lets the second pass read the same descriptor after the first has consumed it.
  if (lseek(archive_fd, 0, SEEK_SET) < 0) return io_api_error_errno("Could not rewind the archive", errno);
  ArchiveReader a(archive_read_new(), &archive_read_free);
  if (!a) return archive_error("libarchive could not start");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), archive_fd, 64 * 1024) != ARCHIVE_OK)
    return archive_error(std::string("not a gzip-compressed tar archive: ") + libarchive_text(a.get()));
  // An uncompressed tar opens as well, because libarchive needs no filter for it; this check is
  // what turns it away.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return archive_error("the archive is not gzip-compressed");
  return a;
}

// The next header, or nullptr at the end.
Result<archive_entry*> next_header(archive* a) {
  // The entry belongs to the reader and is reused by the next call, so a caller must finish with
  // it before asking for another.
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
  // ARCHIVE_WARN still delivers a usable entry; the other codes end the read.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archive_error(std::string("unreadable archive: ") + libarchive_text(a));
  return e;
}

// Headers only: the entry count and the sum of every declared size (holes
// of sparse files included) must fit the limits before anything is written.
Status check_declared_totals(int archive_fd, const ExtractLimits& limits) {
  ZARIM_ASSIGN_OR_RETURN(ArchiveReader a, open_reader(archive_fd));
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  while (true) {
    ZARIM_ASSIGN_OR_RETURN(archive_entry* e, next_header(a.get()));
    if (e == nullptr) return ok_status();
    // Counting first and comparing with > lets exactly max_entries entries pass.
    if (++entries > limits.max_entries) return archive_error("too many entries");
    // An entry without a declared size adds nothing here; regular_file() charges its data while
    // writing it.
    if (!archive_entry_size_is_set(e) || archive_entry_size(e) <= 0) continue;
    const auto size = static_cast<std::uint64_t>(archive_entry_size(e));
    // total never exceeds the limit, so the subtraction cannot wrap, whereas total + size could.
    // With a limit of 10 and 6 already counted, a size of 5 is more than the 4 left and is
    // refused.
    if (size > limits.max_total_bytes - total) return too_large();
    total += size;
  }
}

// 04775 becomes 0755 and 0666 becomes 0644.
mode_t file_mode(mode_t mode) { return mode & 0755; }
// The owner keeps full access whatever the archive says: 0555 becomes 0755.
mode_t dir_mode(mode_t mode) { return (mode & 0755) | 0700; }

// Creates entries below one directory and carries the running totals and directory modes from
// entry to entry. Call entry() for each header in archive order, then apply_directory_modes() once
// after the last.
class Extractor {
 public:
  Extractor(int dest_fd, const ExtractLimits& limits) : dest_fd_(dest_fd), limits_(limits) {}

  Status entry(archive* a, archive_entry* e) {
    if (++entries_ > limits_.max_entries) return archive_error("too many entries");
    const char* raw_name = archive_entry_pathname(e);
    if (raw_name == nullptr) return archive_error("entry without a name");
    ZARIM_ASSIGN_OR_RETURN(Components name, split_entry_name(raw_name));
    const mode_t type = archive_entry_filetype(e);
    if (name.empty()) {
      // The archive's own top directory: the destination itself.
      if (type != AE_IFDIR) return archive_error("top entry is not a directory");
      return ok_status();
    }
    // A hard link is recognised by its link name, not by a file type of its own, so this must come
    // before the switch; otherwise it could be unpacked as a regular file.
    if (const char* link = archive_entry_hardlink(e)) return hard_link(name, link);
    switch (type) {
      case AE_IFDIR:
        return directory(name, archive_entry_perm(e));
      case AE_IFREG:
        return regular_file(a, e, name);
      case AE_IFLNK:
        return symbolic_link(name, archive_entry_symlink(e));
      default:
        return archive_error("unsupported entry type: " + join(name, name.size()));
    }
  }

  // Directory modes are applied last, so that a read-only directory can
  // still be filled.
  Status apply_directory_modes() {
    std::vector<std::pair<std::string, mode_t>> dirs(dir_modes_.begin(), dir_modes_.end());
    // Descending path order puts "share/doc" before "share", so a directory's mode is set before
    // its parent's.
    std::sort(dirs.begin(), dirs.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (const auto& [path, mode] : dirs) {
      ZARIM_ASSIGN_OR_RETURN(Components c, split_entry_name(path));
      ZARIM_ASSIGN_OR_RETURN(UniqueFd dir, open_dir(c, c.size(), false));
      if (fchmod(dir.get(), mode) != 0) return io_api_error_errno("Could not set a directory's mode", errno);
    }
    return ok_status();
  }

 private:
  // Opens the first `count` components as directories, without following
  // links; creates missing ones when `create`.
  Result<UniqueFd> open_dir(const Components& c, std::size_t count, bool create) {
    // The duplicate can be replaced and closed at each step while dest_fd_ stays open. A count of
    // 0 returns this duplicate of the destination itself.
    UniqueFd fd(fcntl(dest_fd_, F_DUPFD_CLOEXEC, 0));
    if (!fd) return io_api_error_errno("Could not open the extraction directory", errno);
    for (std::size_t i = 0; i < count; ++i) {
      // Opening one component at a time matters because O_NOFOLLOW guards only the last component
      // of a path; given "a/b" at once, a link at "a" would be followed.
      int next = openat(fd.get(), c[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        if (mkdirat(fd.get(), c[i].c_str(), 0700) != 0 && errno != EEXIST)
          return io_api_error_errno("Could not create a directory", errno);
        // Directories that the archive only implies get 0755. emplace keeps a mode already
        // recorded, and a later entry for the directory itself overwrites this one in directory().
        dir_modes_.emplace(join(c, i + 1), 0755);
        next = openat(fd.get(), c[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        // A link or file in the way is the archive's doing, so it is reported as a bad archive and
        // not as an I/O error.
        if (errno == ELOOP || errno == ENOTDIR)
          return archive_error("entry is reached through a link or a file: " + join(c, c.size()));
        return io_api_error_errno("Could not open a directory", errno);
      }
      fd.reset(next);
    }
    return fd;
  }

  Status directory(const Components& name, mode_t mode) {
    // size() - 1 cannot wrap here or in the other creators, since entry() handles an empty name
    // itself.
    ZARIM_ASSIGN_OR_RETURN(UniqueFd parent, open_dir(name, name.size() - 1, true));
    if (mkdirat(parent.get(), name.back().c_str(), 0700) != 0) {
      if (errno != EEXIST) return io_api_error_errno("Could not create a directory", errno);
      struct stat st;
      // An existing directory is fine, as an earlier entry may have implied it. The check does not
      // follow links, so a link to a directory is refused. For repeated entries the last mode
      // wins.
      if (fstatat(parent.get(), name.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return archive_error("a second entry for " + join(name, name.size()));
    }
    dir_modes_[join(name, name.size())] = dir_mode(mode);
    return ok_status();
  }

  Status regular_file(archive* a, archive_entry* e, const Components& name) {
    // A declared size is charged whole, holes included; the data must stay
    // inside it. Without one, the data written is charged as it comes.
    std::optional<std::uint64_t> declared;
    if (archive_entry_size_is_set(e)) {
      // A negative size would turn into a huge number in the cast, so it is raised to 0 first.
      declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
      if (*declared > limits_.max_total_bytes - total_bytes_) return too_large();
      total_bytes_ += *declared;
    }
    ZARIM_ASSIGN_OR_RETURN(UniqueFd parent, open_dir(name, name.size() - 1, true));
    // O_EXCL refuses any existing name, dangling links included, so an earlier entry is not
    // overwritten. The mode stays 0600 until the content is complete.
    UniqueFd out(openat(parent.get(), name.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
      if (errno == EEXIST) return archive_error("a second entry for " + join(name, name.size()));
      return io_api_error_errno("Could not create a file", errno);
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      int rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archive_error(std::string("unreadable data: ") + libarchive_text(a));
      if (declared) {
        // The offset is checked before it is subtracted, so the difference cannot wrap. With 6
        // bytes declared, a block of 3 at offset 4 is refused because 2 remain.
        if (offset < 0 || static_cast<std::uint64_t>(offset) > *declared || size > *declared - static_cast<std::uint64_t>(offset))
          return archive_error("data past the declared size of " + join(name, name.size()));
      } else {
        if (size > limits_.max_total_bytes - total_bytes_) return too_large();
        total_bytes_ += size;
      }
      const char* p = static_cast<const char*>(block);
      size_t done = 0;
      while (done < size) {
        // Writing at the block's own offset leaves the holes of sparse files unwritten. A short
        // write continues from where it stopped.
        ssize_t w = pwrite(out.get(), p + done, size - done, offset + static_cast<la_int64_t>(done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return io_api_error_errno("Could not write a file", errno);
        }
        done += static_cast<size_t>(w);
      }
    }
    // Sparse files end with a hole that no block covers.
    if (declared && ftruncate(out.get(), static_cast<off_t>(*declared)) != 0)
      return io_api_error_errno("Could not size a file", errno);
    // fchmod is not subject to the umask, so the file gets exactly the masked mode.
    if (fchmod(out.get(), file_mode(archive_entry_perm(e))) != 0)
      return io_api_error_errno("Could not set a file's mode", errno);
    if (archive_entry_mtime_is_set(e)) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = archive_entry_mtime(e);
      times[1].tv_nsec = archive_entry_mtime_nsec(e);
      futimens(out.get(), times);  // cosmetic: a failure changes nothing that matters
    }
    return ok_status();
  }

  Status symbolic_link(const Components& name, const char* target) {
    if (target == nullptr || !symlink_target_stays_inside(target, name.size() - 1))
      return archive_error("link leaves the directory: " + join(name, name.size()));
    ZARIM_ASSIGN_OR_RETURN(UniqueFd parent, open_dir(name, name.size() - 1, true));
    if (symlinkat(target, parent.get(), name.back().c_str()) != 0) {
      if (errno == EEXIST) return archive_error("a second entry for " + join(name, name.size()));
      return io_api_error_errno("Could not create a link", errno);
    }
    return ok_status();
  }

  Status hard_link(const Components& name, const char* target_name) {
    // The target is a name counted from the archive's top, not relative to the link as a symbolic
    // link's target is.
    ZARIM_ASSIGN_OR_RETURN(Components target, split_entry_name(target_name));
    if (target.empty()) return archive_error("hard link to the top directory");
    ZARIM_ASSIGN_OR_RETURN(UniqueFd target_parent, open_dir(target, target.size() - 1, false));
    struct stat st;
    // The target is examined without following links, so a hard link to an extracted symbolic link
    // is refused too.
    if (fstatat(target_parent.get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return archive_error("hard link to something other than an extracted file: " + join(name, name.size()));
    ZARIM_ASSIGN_OR_RETURN(UniqueFd parent, open_dir(name, name.size() - 1, true));
    if (linkat(target_parent.get(), target.back().c_str(), parent.get(), name.back().c_str(), 0) != 0) {
      if (errno == EEXIST) return archive_error("a second entry for " + join(name, name.size()));
      return io_api_error_errno("Could not create a hard link", errno);
    }
    return ok_status();
  }

  // Borrowed from the caller and not closed here.
  int dest_fd_;
  ExtractLimits limits_;
  std::uint64_t entries_ = 0;
  // Stays at or below limits_.max_total_bytes, which the subtractions in regular_file() rely on.
  std::uint64_t total_bytes_ = 0;
  // Paths relative to the destination, joined with "/", and the mode each gets at the end.
  std::map<std::string, mode_t> dir_modes_;
};

}  // namespace

Status extract_tar_gz(int archive_fd, int dest_dir_fd, const ExtractLimits& limits) {
  // Must finish before the second reader opens, because both move the same file offset.
  ZARIM_TRY(check_declared_totals(archive_fd, limits));
  ZARIM_ASSIGN_OR_RETURN(ArchiveReader a, open_reader(archive_fd));
  Extractor extractor(dest_dir_fd, limits);
  while (true) {
    ZARIM_ASSIGN_OR_RETURN(archive_entry* e, next_header(a.get()));
    if (e == nullptr) break;
    ZARIM_TRY(extractor.entry(a.get(), e));
  }
  return extractor.apply_directory_modes();
}

}  // namespace zarim
