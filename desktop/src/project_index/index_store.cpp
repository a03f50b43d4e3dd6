/*
 * Publishes project index files and loads them back through a cache keyed by the digest of the
 * workspace root. Publishing encodes the index, writes and flushes a temporary file, renames it
 * into place and flushes the directory, in that order. Loading asks the cache first, then reads
 * and checks the file and caches what it accepts. The size limit applies on both paths, and the
 * cache mutex is held only for map access, not during file work.
 */
#include "desktop/src/project_index/index_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/project_index/index_format.h"

namespace zarim {

std::string workspace_root_digest(std::string_view root_text) { return sha256_hex(root_text); }

std::filesystem::path project_index_file_name(const std::filesystem::path& directory,
                                              std::string_view digest) {
  return directory / (std::string(digest) + ".json");
}

namespace {

constexpr std::string_view kCreateDirectoryContext =
    "Unable to create the local project index directory";
constexpr std::string_view kCreateFileContext = "Unable to create the local project index";
constexpr std::string_view kPersistContext = "Unable to persist the local project index";
constexpr std::string_view kPublishContext = "Unable to publish the local project index";

// Makes every missing directory of `directory` (0700) and opens it.
Result<UniqueFd> open_index_directory(const std::filesystem::path& directory, FsOps& ops) {
  std::filesystem::path partial;
  for (const auto& part : directory) {
    partial /= part;
    // The root cannot be created, and a trailing slash yields an empty last part: "/a/b/" gives
    // "/", "a", "b" and "", of which only "a" and "b" are made.
    if (part == partial.root_path() || part.empty()) continue;
    // EEXIST is the usual case and leaves the existing mode alone. If the name belongs to
    // something other than a directory, the O_DIRECTORY open below refuses it.
    if (ops.mkdir_at(AT_FDCWD, partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return io_api_error_errno(kCreateDirectoryContext, errno);
    }
  }
  UniqueFd fd(ops.open_at(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) return io_api_error_errno(kCreateDirectoryContext, errno);
  return fd;
}

// Writes all of `bytes`; errno describes a failure (a write of nothing is EIO).
bool write_all(FsOps& ops, int fd, std::string_view bytes) {
  // A write may take only part of the bytes, so the loop drops what was taken and goes on with the
  // rest.
  while (!bytes.empty()) {
    const ssize_t n = ops.write_fd(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without this a write that takes nothing would repeat forever, and errno would hold no reason
    // for the caller.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Status persist_project_index(const ProjectIndex& index, const std::filesystem::path& directory,
                             bool& published, FsOps& ops) {
  // Cleared before any early return, so a value left from an earlier call cannot pass for success.
  published = false;
  const std::filesystem::path path =
      project_index_file_name(directory, index.workspace_root_digest);
  if (directory.empty() || !path.has_parent_path()) {
    return new_api_error("project_index_store_failed", "The project index path is invalid.");
  }
  ZARIM_ASSIGN_OR_RETURN(UniqueFd dir, open_index_directory(directory, ops));

  std::string encoded;
  encode_project_index(index, encoded);
  // The reader enforces the same bound, so a larger file would be published only to be refused on
  // loading.
  if (encoded.size() > kIndexMaxStoredBytes) {
    return new_api_error("project_index_too_large",
                         "The local project index exceeded its hard storage limit.");
  }

  const std::string final_name = index.workspace_root_digest + ".json";
  // The temporary file shares the directory because a rename cannot cross file systems. The random
  // part keeps concurrent writers apart, and O_EXCL refuses a name that already exists.
  const std::string temp_name = "." + index.workspace_root_digest + "-" + uuid_v4() + ".tmp";
  UniqueFd file(ops.open_at(dir.get(), temp_name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return io_api_error_errno(kCreateFileContext, errno);

  // The error number is passed in as an argument, so it is read before the unlink can overwrite
  // errno. A failed unlink is ignored in favour of the first error.
  auto abandon = [&](std::string_view context, int error_number) {
    ops.unlink_at(dir.get(), temp_name.c_str(), 0);
    return io_api_error_errno(context, error_number);
  };
  if (!write_all(ops, file.get(), encoded)) return abandon(kPersistContext, errno);
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (ops.fsync_fd(file.get()) != 0) return abandon(kPersistContext, errno);
  // Closed by hand because close can report a write error, and released first so that the
  // destructor does not close the descriptor again.
  if (::close(file.release()) != 0) return abandon(kPersistContext, errno);
  // Replacing in one step: until the rename the previous index stays whole.
  if (ops.rename_at(dir.get(), temp_name.c_str(), dir.get(), final_name.c_str(), 0) != 0) {
    return abandon(kPublishContext, errno);
  }
  published = true;
  // Makes the rename itself durable. There is nothing to abandon by now, as the temporary name is
  // gone.
  if (ops.fsync_fd(dir.get()) != 0) return io_api_error_errno(kPublishContext, errno);
  return ok_status();
}

namespace {

std::optional<std::string> read_index_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the regular-file
  // check then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kIndexMaxStoredBytes) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  // A file that grows while read is refused at the bound, not read past it.
  for (;;) {
    // The buffer may grow to one byte past the limit, which tells a file of exactly the limit from
    // a larger one. A 10-byte file fills its buffer, grows it to 65546, reads 0 and is cut back to
    // 10.
    if (filled == text.size()) {
      if (text.size() > kIndexMaxStoredBytes) return std::nullopt;
      text.resize(std::min<std::size_t>(text.size() + 65536, kIndexMaxStoredBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kIndexMaxStoredBytes) return std::nullopt;
  text.resize(filled);
  return text;
}

}  // namespace

SharedProjectIndex load_project_index(ProjectIndexCache& cache,
                                      const std::optional<std::filesystem::path>& directory,
                                      const std::string& digest) {
  {
    // The lock ends with this block, since insert_project_index takes the same mutex. Two callers
    // that both miss may each read the file; the later insert wins, and the other's entry lives on
    // through its shared pointer.
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(digest);
    if (it != cache.entries.end() && it->second->index.workspace_root_digest == digest &&
        it->second->index.version == kProjectIndexVersion) {
      return it->second;
    }
  }
  if (!directory || directory->empty()) return nullptr;
  auto text = read_index_file(project_index_file_name(*directory, digest));
  if (!text) return nullptr;
  auto index = parse_project_index(*text);
  // Frees the file text, which may be as large as the limit, before the cache entry is built.
  text.reset();
  // The file name alone is not proof: the digest inside must match too, or the index belongs to
  // another root.
  if (!index || index->version != kProjectIndexVersion || index->workspace_root_digest != digest) {
    return nullptr;
  }
  auto entry = std::make_shared<ProjectIndexCacheEntry>(make_project_index_entry(std::move(*index)));
  insert_project_index(cache, entry);
  return entry;
}

void insert_project_index(ProjectIndexCache& cache, std::shared_ptr<ProjectIndexCacheEntry> index) {
  // `index` must not be null. The key is copied out before the pointer is moved into the map.
  std::string digest = index->index.workspace_root_digest;
  std::lock_guard lock(cache.mutex);
  cache.entries.insert_or_assign(std::move(digest), std::move(index));
}

}  // namespace zarim
