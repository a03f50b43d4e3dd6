/*
 * Stages a new program directory beside the installed one, checks the download, exchanges the two
 * directories and restarts. StagingArea holds open descriptors for the parent and staging
 * directories, and its work goes through names relative to them. A caller creates the area, fills
 * it through create_file and create_directory, runs verify_artifact before relying on the
 * download, and then calls swap_into_place. After the exchange the staging directory holds the old
 * program, so the area's destructor is what deletes it. running_program_directory and exec_program
 * work on the process itself through /proc.
 */
#include "desktop/src/updates/program_install.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/updates/release_manifest.h"

namespace zarim {

namespace {

ApiError install_error(std::string message) {
  return api_error_from_message("update_install_io", std::move(message));
}

}  // namespace

// Works depth first, since a directory can be removed only once it is empty. A name that does not
// exist counts as removed, and the first failure stops the walk, leaving the rest in place.
Status remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st;
  // Without following links, a link to a directory is not seen as a directory; the link itself is
  // unlinked and its target left alone.
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok_status();
    return io_api_error_errno("Could not inspect " + name, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return io_api_error_errno("Could not open " + name, errno);
    UniqueFd owned(fd);
    // Unpacked directories may be read-only; their entries must still go.
    fchmod(owned.get(), 0700);
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is
    // spent on the listing, while the owned one stays open for removing the children.
    int listing_fd = fcntl(owned.get(), F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return io_api_error_errno("Could not list " + name, errno);
    DIR* dir = fdopendir(listing_fd);
    if (dir == nullptr) {
      close(listing_fd);
      return io_api_error_errno("Could not list " + name, errno);
    }
    // The names are collected first because deleting entries during readdir could disturb the
    // listing. Closing the listing before recursing also leaves one open descriptor per level.
    std::vector<std::string> children;
    while (dirent* entry = readdir(dir)) {
      std::string child = entry->d_name;
      if (child != "." && child != "..") children.push_back(std::move(child));
    }
    closedir(dir);
    for (const auto& child : children) ZARIM_TRY(remove_tree_at(owned.get(), child));
    if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return io_api_error_errno("Could not remove " + name, errno);
    return ok_status();
  }
  if (unlinkat(dir_fd, name.c_str(), 0) != 0) return io_api_error_errno("Could not remove " + name, errno);
  return ok_status();
}

Result<StagingArea> StagingArea::create(const std::filesystem::path& program_dir) {
  // A trailing slash fails here too: "/opt/app/" has no file name, while "/opt/app" splits into
  // "/opt" and "app".
  if (!program_dir.is_absolute() || !program_dir.has_filename() || !program_dir.has_parent_path())
    return install_error("the program directory is not an absolute path");
  StagingArea area;
  area.program_name_ = program_dir.filename().string();
  area.parent_.reset(open(program_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!area.parent_) return io_api_error_errno("Could not open the program directory's parent", errno);
  struct stat st;
  if (fstatat(area.parent_.get(), area.program_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return io_api_error_errno("Could not inspect the program directory", errno);
  if (!S_ISDIR(st.st_mode)) return install_error("the program directory is not a directory");

  // 8 random bytes become 16 hex digits, so a directory named "app" gets ".app.update-" followed
  // by 16 digits.
  Bytes random(8);
  ZARIM_TRY(fill_random(random));
  area.staging_name_ = "." + area.program_name_ + ".update-" + hex_encode(random);
  if (mkdirat(area.parent_.get(), area.staging_name_.c_str(), 0700) != 0)
    return io_api_error_errno("Could not create the staging directory", errno);
  area.staging_.reset(openat(area.parent_.get(), area.staging_name_.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!area.staging_) {
    // unlinkat may overwrite errno, so the cause is saved first.
    int error = errno;
    unlinkat(area.parent_.get(), area.staging_name_.c_str(), AT_REMOVEDIR);
    return io_api_error_errno("Could not open the staging directory", error);
  }
  return area;
}

// Runs after success and failure alike, and a failed removal is ignored. The name is empty when
// create gave up before choosing one, and then there is nothing to remove.
StagingArea::~StagingArea() {
  if (parent_ && !staging_name_.empty()) (void)remove_tree_at(parent_.get(), staging_name_);
}

Result<UniqueFd> StagingArea::create_file(const std::string& name) {
  // O_EXCL refuses a name that already exists. The descriptor is opened for reading as well as
  // writing because verify_artifact maps the file through a descriptor.
  UniqueFd fd(openat(staging_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return io_api_error_errno("Could not create " + name, errno);
  return fd;
}

Result<UniqueFd> StagingArea::create_directory(const std::string& name) {
  if (mkdirat(staging_.get(), name.c_str(), 0700) != 0) return io_api_error_errno("Could not create " + name, errno);
  UniqueFd fd(openat(staging_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return io_api_error_errno("Could not open " + name, errno);
  return fd;
}

// The name must be a directory inside the staging area. Until the rename, every failure leaves the
// installed program as it was.
Status StagingArea::swap_into_place(const std::string& name) {
  struct stat old_dir;
  if (fstatat(parent_.get(), program_name_.c_str(), &old_dir, AT_SYMLINK_NOFOLLOW) != 0)
    return io_api_error_errno("Could not inspect the program directory", errno);
  if (!S_ISDIR(old_dir.st_mode)) return install_error("the program directory is not a directory");
  UniqueFd staged(openat(staging_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staged) return io_api_error_errno("Could not open the unpacked program", errno);
  // The mask drops write access for group and others, and the owner always gets full access: 0775
  // becomes 0755, and 0550 becomes 0750.
  if (fchmod(staged.get(), (old_dir.st_mode & 0755) | 0700) != 0)
    return io_api_error_errno("Could not set the unpacked program's mode", errno);
  // The contents go to disk before the exchange, so that a crash afterwards does not leave the
  // program's name on files that were never written out.
  if (syncfs(staged.get()) != 0) return io_api_error_errno("Could not flush the unpacked program", errno);
  // Both names must exist and lie on one file system. The exchange is a single step, so the
  // program's name refers to a complete directory throughout.
  if (renameat2(staging_.get(), name.c_str(), parent_.get(), program_name_.c_str(), RENAME_EXCHANGE) != 0)
    return io_api_error_errno("Could not exchange the program directory", errno);
  // Only an interrupted call is repeated. Any other failure still ends in success, as the exchange
  // has already happened by then.
  while (fsync(parent_.get()) != 0 && errno == EINTR) {
  }
  return ok_status();
}

Status verify_artifact(int fd, const MinisignPublicKey& key, const MinisignSignature& signature,
                       const std::string& version, const std::string& target) {
  struct stat st;
  if (fstat(fd, &st) != 0) return io_api_error_errno("Could not inspect the download", errno);
  // A mapping of length zero is an error on Linux, so an empty file is turned away before mmap.
  if (st.st_size <= 0) return api_error_from_message("update_signature_invalid", "the download is empty");
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return io_api_error_errno("Could not map the download", errno);
  // The result is held so that the mapping is released on both outcomes. The trusted comment is
  // read only after this has succeeded.
  Status verified = verify_minisign(key, signature, std::span(static_cast<const std::uint8_t*>(mapped), size));
  munmap(mapped, size);
  ZARIM_TRY(verified);
  return check_release_binding(signature.trusted_comment, version, target);
}

// The link follows the running file when its directory is moved, so the installed path has to be
// asked for before swap_into_place.
std::optional<std::filesystem::path> running_program_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return std::nullopt;
  auto real = std::filesystem::weakly_canonical(exe, ec);
  if (ec) return std::nullopt;
  return real.parent_path();
}

int exec_program(const std::filesystem::path& executable) {
  // The process's own arguments, from /proc (argv is not kept anywhere).
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL, and empty ones are kept: "a\0\0c\0" gives "a", "" and "c".
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  std::string program = executable.string();
  // The pointers refer to the buffers of program and args, so neither may change before execv.
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  // Output still in stdio buffers would be lost when execv replaces the process image.
  fflush(nullptr);
  execv(program.c_str(), argv.data());
  return errno;
}

}  // namespace zarim
