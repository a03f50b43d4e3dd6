/*
 * Sets up both ends of a private Unix-socket link between an application and its runner process.
 * The application makes the socket in its own directory, writes a random key into a pipe, then
 * waits for a connection from the runner's pid. The runner reads the key from its inherited
 * descriptor, checks the socket's path, owner and modes, connects, and checks the pid at the other
 * end. Both ends then build a session from the key and the same run values, with mirrored
 * directions. Results are handed out after the checks pass, so a failed call leaves its output as
 * it was.
 */
#include "native/browser_link/pipe_setup.h"
#include "native/browser_link/contract_validation.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/socket_address.h"
#include "desktop/src/lib/unicode.h"
#include "native/browser_link/text_checks.h"

namespace zarim::browser_link {

namespace {

constexpr auto kPeer = BrowserErrorCode::kAuthenticationFailed;
constexpr auto kIo = BrowserErrorCode::kHostIoFailed;
constexpr std::size_t kMaxSocketPath = 100;   // the whole path is shorter
constexpr std::size_t kMaxConnectPath = 104;  // what the runner connects to

// Cuts at the last slash: "/tmp/x/runner.sock" gives "/tmp/x", and "/x" gives "/" rather than an
// empty string. Callers have already made sure that the path starts with a slash.
std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string_view last_component(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

// "/…/zarim-browser-ipc-<digits, '-' and a-f>/runner.sock".
bool socket_path_shape_ok(std::string_view path) {
  // A NUL inside the path is refused because lstat takes a C string and would stop there, checking
  // a different path from the one given.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  if (last_component(path) != kSocketFileName) return false;
  const std::string_view directory = parent_of(path);
  // "/runner.sock" ends here: the root has no directory name to compare with the prefix.
  if (directory == "/") return false;
  const std::string_view name = last_component(directory);
  if (!is_valid_utf8(name) || name.size() < kSocketDirectoryPrefix.size() ||
      !name.starts_with(kSocketDirectoryPrefix)) {
    return false;
  }
  for (const char c : name.substr(kSocketDirectoryPrefix.size())) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The directory and the socket file: ours, of the right type, no group or
// other permission.
BrowserErrorCode check_owner_and_modes(std::string_view path) {
  struct stat directory {};
  struct stat socket_file {};
  // lstat does not follow a symbolic link in the last component, so a link put in place of the
  // directory or the socket fails the type test below instead of being judged by its target.
  if (::lstat(std::string(parent_of(path)).c_str(), &directory) != 0) return kIo;
  if (::lstat(std::string(path).c_str(), &socket_file) != 0) return kIo;
  const uid_t me = ::geteuid();
  // 077 masks the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
  if (!S_ISDIR(directory.st_mode) || directory.st_uid != me || (directory.st_mode & 077) != 0 ||
      !S_ISSOCK(socket_file.st_mode) || socket_file.st_uid != me || (socket_file.st_mode & 077) != 0) {
    return kPeer;
  }
  return kOk;
}

// Who connected: the expected process running as our effective user and
// group; that process as another user or group; or another process.
enum class Peer { kExpected, kMisidentified, kStranger };

Peer peer_of(int fd, pid_t expected_pid) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  // Credentials that cannot be read count as a stranger, so the accept loop drops that connection
  // and keeps waiting instead of failing the whole setup.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid <= 0 || credentials.pid != expected_pid) {
    return Peer::kStranger;
  }
  return credentials.uid == ::geteuid() && credentials.gid == ::getegid() ? Peer::kExpected
                                                                          : Peer::kMisidentified;
}

// The connected peer is `expected_pid`, running as our effective user and group.
bool peer_is(int fd, pid_t expected_pid) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return false;
  }
  // The test for a positive pid also makes an expected pid of 0 fail, even if the kernel reports 0
  // for the peer.
  return credentials.pid > 0 && credentials.pid == expected_pid && credentials.uid == ::geteuid() &&
         credentials.gid == ::getegid();
}

bool set_timeout(int fd, int option, std::chrono::milliseconds wait) {
  // Splits milliseconds into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
  // zero value means no time-out to the kernel.
  const timeval value{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

bool set_nonblocking(int fd, bool on) {
  int value = on ? 1 : 0;
  return ::ioctl(fd, FIONBIO, &value) == 0;
}

// Shared by both ends, which differ in their direction numbers alone. On success the key is moved
// into the session; on a broken rule it is wiped and the session is left untouched.
BrowserErrorCode fill_session(SecretBytes& key, const RunNonce& run_nonce,
                              std::uint64_t workspace_generation, const Bytes32& workspace_digest,
                              std::string session_id, std::uint8_t own, std::uint8_t peer,
                              RunnerPipeSession& out) {
  const bool nonce_zero = std::all_of(run_nonce.begin(), run_nonce.end(), [](auto b) { return b == 0; });
  const bool digest_zero =
      std::all_of(workspace_digest.begin(), workspace_digest.end(), [](auto b) { return b == 0; });
  if (workspace_generation == 0 || nonce_zero || digest_zero || !is_contract_id(session_id) ||
      key.size() != 32) {
    key.wipe();
    return kInvalid;
  }
  // Must come before the next line, which moves the id away.
  out.binding_digest = session_binding_digest(session_id);
  out.session_id = std::move(session_id);
  out.key = std::move(key);
  out.outgoing_sequence = 1;
  out.expected_sequence = 1;
  out.run_nonce = run_nonce;
  out.workspace_generation = workspace_generation;
  out.workspace_digest = workspace_digest;
  out.own_direction = own;
  out.peer_direction = peer;
  return kOk;
}

}  // namespace

RunnerListener::RunnerListener(RunnerListener&& other) noexcept
    : directory_(std::move(other.directory_)),
      socket_path_(std::move(other.socket_path_)),
      shown_socket_path_(std::move(other.shown_socket_path_)),
      fd_(std::move(other.fd_)) {
  // A moved-from string has unspecified contents, and the source's destructor still calls
  // remove(). Clearing the paths keeps it from deleting the socket and directory that now belong
  // to this object.
  other.directory_.clear();
  other.socket_path_.clear();
  other.shown_socket_path_.clear();
}

RunnerListener& RunnerListener::operator=(RunnerListener&& other) noexcept {
  if (this != &other) {
    // The listener held so far is taken off the disk first; once its paths are overwritten nothing
    // could remove it. The self-assignment test above keeps this from deleting the object's own
    // socket.
    remove();
    directory_ = std::move(other.directory_);
    socket_path_ = std::move(other.socket_path_);
    shown_socket_path_ = std::move(other.shown_socket_path_);
    fd_ = std::move(other.fd_);
    other.directory_.clear();
    other.socket_path_.clear();
    other.shown_socket_path_.clear();
  }
  return *this;
}

void RunnerListener::remove() {
  // The socket goes first because rmdir fails on a directory that is not empty. The cleared paths
  // are what make a second call harmless.
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (!directory_.empty()) ::rmdir(directory_.c_str());
  socket_path_.clear();
  shown_socket_path_.clear();
  directory_.clear();
  fd_.reset();
}

BrowserErrorCode create_runner_listener(RunnerListener& out, const std::string& folder) {
  // 16 bytes become the 32 hex digits of the name. With the pid's digits and the dash, they stay
  // within the characters that socket_path_shape_ok accepts.
  std::uint8_t random[16];
  if (::getentropy(random, sizeof random) != 0) return kIo;
  const std::string name = std::string(kSocketDirectoryPrefix) + std::to_string(::getpid()) + "-" +
                           hex_encode(std::span<const std::uint8_t>(random, sizeof random));
  const std::string directory = (folder.empty() ? std::string("/tmp") : folder) + "/" + name;
  const std::string shown_socket_path = "/tmp/" + name + "/" + std::string(kSocketFileName);
  // mkdir fails if the name already exists, so a directory made by someone else is not taken over.
  if (::mkdir(directory.c_str(), 0700) != 0) return kIo;
  const std::string socket_path = directory + "/" + std::string(kSocketFileName);
  // From here on a failure leaves nothing behind: what exists is removed.
  struct Cleanup {
    // References to the two strings above, which are declared earlier and so outlive this guard.
    // It runs on each return below until keep is set.
    const std::string& directory;
    const std::string& socket_path;
    bool bound = false;
    bool keep = false;
    ~Cleanup() {
      if (keep) return;
      if (bound) ::unlink(socket_path.c_str());
      ::rmdir(directory.c_str());
    }
  } cleanup{directory, socket_path};
  // The limit applies to the path the runner connects to, not to the real one in folder. With a
  // 7-digit pid it is 5 + 58 + 12 = 75 bytes.
  if (shown_socket_path.size() >= kMaxSocketPath) return kInvalid;
  // Bound through the directory's descriptor: the folder's path may be
  // longer than a socket address.
  UniqueFd directory_fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory_fd) return kIo;
  const auto address = socket_address_in(directory_fd.get(), kSocketFileName);
  if (!address) return kInvalid;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return kIo;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return kIo;
  // Set once bind has created the file, so that the guard unlinks it before removing the
  // directory.
  cleanup.bound = true;
  if (::listen(fd.get(), SOMAXCONN) != 0) return kIo;
  // bind creates the file with a mode that depends on the umask, which may leave group or other
  // bits that the check below refuses. Until this call the 0700 directory keeps other users out.
  if (::chmod(socket_path.c_str(), 0600) != 0) return kIo;
  // Applies the same rules the runner applies before connecting, so a path it would reject fails
  // here first.
  if (const auto code = check_runner_socket_path(socket_path); code != kOk) return code;
  cleanup.keep = true;
  // The assignment removes a listener that out already held.
  out = RunnerListener(directory, socket_path, std::move(fd), shown_socket_path);
  return kOk;
}

BrowserErrorCode check_runner_socket_path(std::string_view path) {
  if (!socket_path_shape_ok(path)) return kInvalid;
  return check_owner_and_modes(path);
}

BrowserErrorCode create_key_pipe(SecretBytes& key, UniqueFd& read_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return kIo;
  UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  SecretBytes fresh(32);
  if (::getentropy(fresh.data(), fresh.size()) != 0) return kIo;
  if (std::all_of(fresh.data(), fresh.data() + 32, [](auto b) { return b == 0; })) return kInvalid;
  std::size_t done = 0;
  // A write may be partial or interrupted, hence the loop. 32 bytes fit in an empty pipe's buffer,
  // so this does not wait for a reader.
  while (done < fresh.size()) {
    const ssize_t n = ::write(writer.get(), fresh.data() + done, fresh.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kIo;
    done += static_cast<std::size_t>(n);
  }
  // read_session_key waits for the end of the pipe after the key; an open write end here would
  // keep it blocked.
  writer.reset();
  key = std::move(fresh);
  read_end = std::move(reader);
  return kOk;
}

BrowserErrorCode accept_runner_connection(int listen_fd, pid_t runner_pid, UniqueFd& out,
                                          const AcceptTiming& timing) {
  const auto deadline = timing.now() + kAcceptDeadline;
  if (runner_pid <= 0) return kInvalid;
  // Without non-blocking mode accept4 could sleep past the deadline. The listening descriptor is
  // left in this mode afterwards.
  if (!set_nonblocking(listen_fd, true)) return kIo;
  while (true) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      UniqueFd connection(fd);
      switch (peer_of(connection.get(), runner_pid)) {
        case Peer::kExpected:
          if (configure_pipe_socket(connection.get()) != kOk) return kIo;
          out = std::move(connection);
          return kOk;
        case Peer::kMisidentified:
          return kPeer;
        case Peer::kStranger:
          // Another process that could name the socket: closed unread, and
          // the runner is still awaited, within the same bound.
          break;
      }
      // Checked after a stranger too, so a run of unwanted connections cannot stretch the wait.
      // The connection was closed when its scope ended.
      if (timing.now() >= deadline) return BrowserErrorCode::kDeadlineExpired;
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kIo;
    // The clock is read after an attempt has found nothing, so a runner that connects during the
    // last pause is still taken: a check at 29.995 s sleeps 10 ms and tries once more just past 30
    // s.
    if (timing.now() >= deadline) return BrowserErrorCode::kDeadlineExpired;
    if (timing.pause) {
      timing.pause(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

BrowserErrorCode configure_pipe_socket(int fd) {
  const bool ok = set_nonblocking(fd, false) && set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(0)) &&
                  set_timeout(fd, SO_SNDTIMEO, kPipeSendTimeout);
  return ok ? kOk : kIo;
}

BrowserErrorCode set_pipe_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  // Zero is refused because the kernel would read it as waiting without limit.
  if (timeout <= std::chrono::milliseconds(0)) return kInvalid;
  return set_timeout(fd, SO_RCVTIMEO, timeout) ? kOk : kIo;
}

Bytes32 session_binding_digest(std::string_view session_id) {
  return labelled_length_prefixed_digest(
      kBindingLabel,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(session_id.data()), session_id.size()));
}

BrowserErrorCode new_pipe_session(SecretBytes& key, const RunNonce& run_nonce,
                                  std::uint64_t workspace_generation, const Bytes32& workspace_digest,
                                  std::string session_id, RunnerPipeSession& out) {
  return fill_session(key, run_nonce, workspace_generation, workspace_digest, std::move(session_id),
                      1, 2, out);
}

// Fills the runner's whole session, of which the binding digest is one field. Its directions
// mirror new_pipe_session, so what one end calls its own is the peer's at the other.
BrowserErrorCode runner_binding_digest(SecretBytes& key, const RunNonce& run_nonce,
                                       std::uint64_t workspace_generation,
                                       const Bytes32& workspace_digest, std::string session_id,
                                       RunnerPipeSession& out) {
  return fill_session(key, run_nonce, workspace_generation, workspace_digest, std::move(session_id),
                      2, 1, out);
}

// The nonce, digests, counters and directions keep their values; a session needs a new key and id
// before further use.
void drop_pipe_session(RunnerPipeSession& session) {
  session.key.wipe();
  session.session_id.clear();
  session.session_id.shrink_to_fit();
}

BrowserErrorCode random_nonzero_16(RunNonce& out) {
  RunNonce bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0 ||
      std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; })) {
    return kPeer;
  }
  out = bytes;
  return kOk;
}

// The prefix "session" gives 7 + 1 + 32 = 40 characters.
BrowserErrorCode new_prefixed_random_id(std::string_view prefix, std::string& out) {
  RunNonce bytes{};
  if (const auto code = random_nonzero_16(bytes); code != kOk) return code;
  out = std::string(prefix) + "-" + hex_encode(std::span<const std::uint8_t>(bytes));
  return kOk;
}

BrowserErrorCode read_session_key(int fd, SecretBytes& key) {
  // Descriptors 0 to 2 are refused before ownership is taken, so a wrong argument does not close a
  // standard stream.
  if (fd < 3) return kInvalid;
  UniqueFd owned(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return kIo;
  if (!S_ISFIFO(status.st_mode)) return kPeer;
  SecretBytes buffer(32);
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the pipe ended before 32 bytes arrived; a short key is an I/O failure, not a
    // usable key.
    if (n <= 0) return kIo;
    done += static_cast<std::size_t>(n);
  }
  std::uint8_t extra = 0;
  ssize_t n;
  do {
    // One more read must report the end of the pipe. It blocks while some process still holds the
    // write end open, and a 33rd byte means the sender is not following the protocol.
    n = ::read(fd, &extra, 1);
  } while (n < 0 && errno == EINTR);
  // The extra byte may be key material, so it is cleansed as well.
  OPENSSL_cleanse(&extra, 1);
  if (n < 0) return kIo;
  if (n > 0) return kPeer;
  if (std::all_of(buffer.data(), buffer.data() + 32, [](auto b) { return b == 0; })) return kInvalid;
  key = std::move(buffer);
  return kOk;
}

BrowserErrorCode connect_parent_socket(std::string_view path, pid_t parent_pid, UniqueFd& out) {
  if (!socket_path_shape_ok(path)) return kInvalid;
  if (const auto code = check_owner_and_modes(path); code != kOk) return code;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return kIo;
  // At most 103 bytes are copied into the 108-byte sun_path, and the zeroed structure supplies the
  // terminating NUL.
  if (path.size() >= kMaxConnectPath) return kIo;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return kIo;
  // On the connecting side SO_PEERCRED describes the process that called listen, so parent_pid
  // must be the one that created the listener.
  if (!peer_is(fd.get(), parent_pid)) return kPeer;
  if (configure_runner_socket(fd.get()) != kOk) return kIo;
  out = std::move(fd);
  return kOk;
}

BrowserErrorCode duplicate_pipe_socket(int fd, UniqueFd& out) {
  // The lower bound of 3 keeps the copy out of a closed standard stream's slot. Both descriptors
  // share one socket, so a time-out or blocking mode set through one applies to the other.
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) return kIo;
  out.reset(duplicate);
  return kOk;
}

}  // namespace zarim::browser_link
