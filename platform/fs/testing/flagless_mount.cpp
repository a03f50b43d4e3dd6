/*
 * Serves a pass-through file system with libfuse on a thread of its own. The constructor makes the
 * folders, the wake descriptor, the session and the mount, in that order, and starts the thread
 * last. The thread hands each request to libfuse, which calls the on_ functions; these find the
 * Server through the request's context and repeat the call on the backing folder. An open file or
 * folder travels between callbacks in fi->fh. The destructor stops the thread before it takes the
 * session down.
 */
#include "platform/fs/testing/flagless_mount.h"

// Must stand before the fuse headers: it selects the libfuse 3 interface, in which getattr takes a
// file handle and rename takes flags.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace zarim::testing {

struct FlaglessMount::Server {
  std::filesystem::path where;
  std::filesystem::path backing;
  Options options;
  std::string why;
  fuse* session = nullptr;
  bool mounted = false;
  // An eventfd that the destructor writes to; -1 while there is none to close.
  int wake = -1;
  std::thread thread;
  // Guards only the hook, which the test sets on its thread while the server's thread reads it.
  std::mutex hook_mutex;
  Hook hook;
  std::atomic<int> refused{0};

  // Plain concatenation, because FUSE paths begin with "/": "/tmp/b" and "/a/x" give "/tmp/b/a/x",
  // whereas the path operator / would drop the backing folder before an absolute path. The path
  // must not be null.
  std::string real(const char* path) const { return backing.string() + path; }

  void run_hook(const char* operation, const char* from, const char* to) {
    // The copy is called with the lock released, so a hook may itself call before_change without a
    // deadlock.
    Hook copy;
    {
      std::lock_guard lock(hook_mutex);
      copy = hook;
    }
    if (copy) copy(operation, from, to);
  }

  // One request at a time until woken: a read of the device never blocks
  // past the end.
  void serve() {
    fuse_session* se = fuse_get_session(session);
    const int device = fuse_session_fd(se);
    fuse_buf buffer{};
    while (!fuse_session_exited(se)) {
      pollfd fds[2] = {{wake, POLLIN, 0}, {device, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The count is never read back: one wake ends the loop for good, even when a request is
      // waiting too.
      if (fds[0].revents & POLLIN) break;
      // Errors and hang-ups go on to the receive call as well, whose result then ends the loop;
      // skipping them here would make poll return again and again.
      if (!(fds[1].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      const int n = fuse_session_receive_buf(se, &buffer);
      if (n == -EINTR || n == -EAGAIN) continue;
      if (n <= 0) break;
      fuse_session_process_buf(se, &buffer);
    }
    // libfuse allocates this memory on the first receive and reuses it, but freeing it is left to
    // the caller. It is null when nothing was received.
    std::free(buffer.mem);
  }
};

namespace {

// Valid only inside a callback, where libfuse has set the context of the current request.
FlaglessMount::Server& self() {
  return *static_cast<FlaglessMount::Server*>(fuse_get_context()->private_data);
}

// FUSE wants a negative errno: a failed call with ENOENT (2) becomes -2, and a read of 10 bytes
// stays 10. Wrap the system call directly, before anything else can change errno.
int result(int r) { return r < 0 ? -errno : r; }

void* on_init(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 1;       // the backing folder's inode numbers
  config->nullpath_ok = 1;   // an open file is reached by its handle
  // An unlinked file still open waits under a hidden name until it is
  // closed, as on NFS: its handle is still seen (libfuse finds a file by
  // its name, and a removed one would answer ESTALE).
  config->entry_timeout = 0;
  // With zero timeouts the kernel asks again rather than rely on what it remembers, so a change
  // made straight in the backing folder shows at the next lookup, a name that was missing before
  // included.
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  // What is returned here becomes the private data of later callbacks, which self() depends on.
  return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  // The handle comes first, since the path may be null for an open file and the file may have lost
  // its name.
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::lstat(self().real(path).c_str(), st));
}

int on_readlink(const char* path, char* out, size_t size) {
  // readlink does not terminate its result, so one byte is kept for the zero; a longer target is
  // cut short.
  const ssize_t n = ::readlink(self().real(path).c_str(), out, size - 1);
  if (n < 0) return -errno;
  out[n] = '\0';
  return 0;
}

int on_mkdir(const char* path, mode_t mode) { return result(::mkdir(self().real(path).c_str(), mode)); }
int on_unlink(const char* path) { return result(::unlink(self().real(path).c_str())); }
int on_rmdir(const char* path) { return result(::rmdir(self().real(path).c_str())); }
int on_symlink(const char* target, const char* path) {
  return result(::symlink(target, self().real(path).c_str()));
}

int on_rename(const char* from, const char* to, unsigned int flags) {
  FlaglessMount::Server& s = self();
  // Refused before the hook runs, so a test sees the hook only for renames that go on to the
  // backing folder.
  if (flags != 0) {
    ++s.refused;
    return -EINVAL;
  }
  s.run_hook("rename", from, to);
  return result(::rename(s.real(from).c_str(), s.real(to).c_str()));
}

int on_link(const char* from, const char* to) {
  FlaglessMount::Server& s = self();
  if (!s.options.hard_links) return -EPERM;
  s.run_hook("link", from, to);
  return result(::link(s.real(from).c_str(), s.real(to).c_str()));
}

int on_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::chmod(self().real(path).c_str(), mode));
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  return result(::truncate(self().real(path).c_str(), size));
}

int on_utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), times));
  // Sets the times of a symbolic link itself, not those of its target.
  return result(::utimensat(AT_FDCWD, self().real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int on_open(const char* path, fuse_file_info* fi) {
  const int fd = ::open(self().real(path).c_str(), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  // The descriptor stays open in the handle until on_release closes it.
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(self().real(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int on_read(const char*, char* out, size_t size, off_t offset, fuse_file_info* fi) {
  return result(static_cast<int>(::pread(static_cast<int>(fi->fh), out, size, offset)));
}

int on_write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  return result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), data, size, offset)));
}

int on_statfs(const char*, struct statvfs* out) { return result(::statvfs(self().backing.c_str(), out)); }
// Nothing is buffered here, and one open file may be flushed several times, so the descriptor must
// stay open until the release.
int on_flush(const char*, fuse_file_info*) { return 0; }
int on_release(const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); }
int on_fsync(const char*, int, fuse_file_info* fi) { return result(::fsync(static_cast<int>(fi->fh))); }

int on_opendir(const char* path, fuse_file_info* fi) {
  DIR* dir = ::opendir(self().real(path).c_str());
  if (dir == nullptr) return -errno;
  // For folders the handle holds a DIR pointer, not a descriptor; only the folder callbacks may
  // cast it back.
  fi->fh = reinterpret_cast<std::uintptr_t>(dir);
  return 0;
}

int on_readdir(const char*, void* out, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
  // Each call lists the folder from its start: the offset 0 given to fill tells libfuse to collect
  // the whole listing and serve the parts itself.
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    // Turns the entry type into the type bits of a mode: DT_DIR (4) becomes 0040000. The
    // permission bits stay zero.
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(out, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int on_releasedir(const char*, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int on_fsyncdir(const char* path, int, fuse_file_info*) {
  // The handle is a DIR pointer, so a descriptor is opened just for the sync.
  const int fd = ::open(self().real(path ? path : "/").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // Taken before the close, which could overwrite errno.
  const int r = result(::fsync(fd));
  ::close(fd);
  return r;
}

fuse_operations operations() {
  // An operation with no entry, such as chown, stays null and libfuse answers it with ENOSYS.
  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readlink = on_readlink;
  ops.mkdir = on_mkdir;
  ops.unlink = on_unlink;
  ops.rmdir = on_rmdir;
  ops.symlink = on_symlink;
  ops.rename = on_rename;
  ops.link = on_link;
  ops.chmod = on_chmod;
  ops.truncate = on_truncate;
  ops.utimens = on_utimens;
  ops.open = on_open;
  ops.create = on_create;
  ops.read = on_read;
  ops.write = on_write;
  ops.statfs = on_statfs;
  ops.flush = on_flush;
  ops.release = on_release;
  ops.fsync = on_fsync;
  ops.opendir = on_opendir;
  ops.readdir = on_readdir;
  ops.releasedir = on_releasedir;
  ops.fsyncdir = on_fsyncdir;
  return ops;
}

}  // namespace

// A failing step records its reason and returns, leaving a usable object with nothing mounted; the
// destructor undoes only the steps that were reached.
FlaglessMount::FlaglessMount(std::filesystem::path where, std::filesystem::path backing, Options options)
    : server_(std::make_unique<Server>()) {
  Server& s = *server_;
  s.where = std::move(where);
  s.backing = std::move(backing);
  s.options = options;
  std::error_code ignored;
  std::filesystem::create_directories(s.where, ignored);
  std::filesystem::create_directories(s.backing, ignored);
  s.wake = ::eventfd(0, EFD_CLOEXEC);
  if (s.wake < 0) {
    s.why = std::string("eventfd: ") + std::strerror(errno);
    return;
  }
  const char* argv[] = {"zarim-flagless", "-o", "fsname=zarim-flagless,subtype=flagless"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  const fuse_operations ops = operations();
  // The Server lives on the heap behind server_, so the address handed over here stays the same as
  // long as the mount object lives.
  s.session = fuse_new(&args, &ops, sizeof ops, &s);
  fuse_opt_free_args(&args);
  if (s.session == nullptr) {
    s.why = "fuse_new failed";
    return;
  }
  if (fuse_mount(s.session, s.where.c_str()) != 0) {
    s.why = "mounting FUSE at " + s.where.string() + " failed";
    return;
  }
  s.mounted = true;
  // Started last, because serve() needs both the session and the device that mounting opens.
  s.thread = std::thread([&s] { s.serve(); });
}

FlaglessMount::~FlaglessMount() {
  Server& s = *server_;
  // Joining first means no callback is still running when the session is destroyed and the Server
  // goes.
  if (s.thread.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(s.wake, &one, sizeof one);
    s.thread.join();
  }
  if (s.session != nullptr) {
    // Closing the device ends the connection; the detach leaves nothing mounted.
    if (s.mounted) fuse_unmount(s.session);
    fuse_destroy(s.session);
  }
  if (s.wake >= 0) ::close(s.wake);
  ::rmdir(s.where.c_str());
}

const std::string& FlaglessMount::unavailable() const { return server_->why; }
const std::filesystem::path& FlaglessMount::path() const { return server_->where; }
const std::filesystem::path& FlaglessMount::backing() const { return server_->backing; }

void FlaglessMount::before_change(Hook hook) {
  // A hook already running finishes as its own copy; the new one counts from the next link or
  // rename.
  std::lock_guard lock(server_->hook_mutex);
  server_->hook = std::move(hook);
}

int FlaglessMount::refused_renames() const { return server_->refused.load(); }

}  // namespace zarim::testing
