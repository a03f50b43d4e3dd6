#include "platform/display_relay/display_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/src/lib/socket_address.h"

namespace zarim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
constexpr std::size_t kSetupHeader = 12;
// The longest setup read, and the longest written (the cookie is no longer
// than a field): a buffer holds both, and so the rewritten setup and whatever
// was read after the client's.
constexpr std::size_t kMaxSetup = kSetupHeader + 2 * ((kMaxAuthorizationField + 3) & ~std::size_t{3});

ApiError unavailable(std::string reason) {
  return api_error_from_message("display_relay_unavailable", std::move(reason));
}

std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// One direction's bytes between reading and writing.
class Buffer {
 public:
  explicit Buffer(std::size_t capacity) : bytes_(capacity) {}
  ~Buffer() { wipe(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  bool empty() const { return start_ == end_; }
  bool has_room() const { return end_ < bytes_.size() || start_ > 0; }
  const std::uint8_t* data() const { return bytes_.data() + start_; }
  std::size_t size() const { return end_ - start_; }

  // Reads what `fd` has, as far as there is room (and no more than `limit`
  // bytes): its result (0 at the end).
  ssize_t read_from(int fd, std::size_t limit = SIZE_MAX) {
    if (end_ == bytes_.size()) compact();
    const ssize_t n = ::recv(fd, bytes_.data() + end_, std::min(bytes_.size() - end_, limit), 0);
    if (n > 0) end_ += static_cast<std::size_t>(n);
    return n;
  }
  // Writes what it holds to `fd`; false on a failure other than a full socket.
  bool write_to(int fd) {
    while (!empty()) {
      const ssize_t n = ::send(fd, data(), size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      consume(static_cast<std::size_t>(n));
    }
    return true;
  }
  void consume(std::size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // Replaces the first `n` bytes held by `with`; false when it does not fit.
  bool replace_front(std::size_t n, const std::vector<std::uint8_t>& with) {
    compact();
    const std::size_t rest = end_ - n;
    if (with.size() + rest > bytes_.size()) return false;
    std::memmove(bytes_.data() + with.size(), bytes_.data() + n, rest);
    std::memcpy(bytes_.data(), with.data(), with.size());
    if (with.size() < n) OPENSSL_cleanse(bytes_.data() + with.size() + rest, n - with.size());
    end_ = with.size() + rest;
    return true;
  }
  void wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    start_ = end_ = 0;
  }

 private:
  void compact() {
    if (start_ == 0) return;
    std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

enum class SetupState { kIncomplete, kComplete, kRefused };

struct Setup {
  SetupState state = SetupState::kIncomplete;
  std::size_t length = 0;  // the whole setup's, when complete
  bool msb_first = false;
};

std::uint16_t card16(const std::uint8_t* at, bool msb_first) {
  return msb_first ? static_cast<std::uint16_t>(at[0] << 8 | at[1]) : static_cast<std::uint16_t>(at[1] << 8 | at[0]);
}

void put_card16(std::uint8_t* at, std::uint16_t value, bool msb_first) {
  at[msb_first ? 0 : 1] = static_cast<std::uint8_t>(value >> 8);
  at[msb_first ? 1 : 0] = static_cast<std::uint8_t>(value & 0xff);
}

Setup measure_setup(const std::uint8_t* bytes, std::size_t size) {
  Setup setup;
  if (size == 0) return setup;
  if (bytes[0] != 'B' && bytes[0] != 'l') return {SetupState::kRefused};
  setup.msb_first = bytes[0] == 'B';
  if (size < kSetupHeader) return setup;
  const std::size_t name = card16(bytes + 6, setup.msb_first);
  const std::size_t data = card16(bytes + 8, setup.msb_first);
  if (name > kMaxAuthorizationField || data > kMaxAuthorizationField) return {SetupState::kRefused};
  setup.length = kSetupHeader + padded(name) + padded(data);
  if (size >= setup.length) setup.state = SetupState::kComplete;
  return setup;
}

// The client's header with the cookie as its authorization.
std::vector<std::uint8_t> rewritten_setup(const std::uint8_t* header, bool msb_first, const SecretBytes& cookie) {
  std::vector<std::uint8_t> out(kSetupHeader + padded(kCookieName.size()) + padded(cookie.size()), 0);
  std::memcpy(out.data(), header, 6);  // byte order, unused, both versions
  put_card16(out.data() + 6, static_cast<std::uint16_t>(kCookieName.size()), msb_first);
  put_card16(out.data() + 8, static_cast<std::uint16_t>(cookie.size()), msb_first);
  std::memcpy(out.data() + kSetupHeader, kCookieName.data(), kCookieName.size());
  std::memcpy(out.data() + kSetupHeader + padded(kCookieName.size()), cookie.data(), cookie.size());
  return out;
}

UniqueFd connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return UniqueFd();
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // A display whose backlog is full refuses at once (EAGAIN): the client is
  // closed as if the display had refused it.
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5
#endif

// The process that connected: its pid then, and a pidfd of it.
struct Peer {
  pid_t pid = 0;
  UniqueFd pidfd;
};

std::optional<Peer> peer_of(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
    return std::nullopt;  // a peer outside this PID namespace has no pid here
  }
  int pidfd = -1;
  length = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || pidfd < 0) return std::nullopt;
  Peer peer{credentials.pid, UniqueFd(pidfd)};
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return peer;
}

// Whether the peer belongs to `session`. A session's id is its leader's pid,
// and a process joins no session but the one it is forked in or one it makes
// with setsid, whose id is its own pid. The leader here is the relay's
// caller's unreaped child (admit_session), so no other process holds that
// pid: only processes forked inside the served run carry that session id. A
// process of any other run, confined or not, is in its own run's session, or
// one it made, and is refused. The session asked of the pid is the peer's
// own: its pidfd, taken with the credentials, still names a process after
// the question, so the pid was not freed and given to another process in
// between.
bool peer_in_session(const Peer& peer, pid_t session) {
  return ::getsid(peer.pid) == session && ::syscall(SYS_pidfd_send_signal, peer.pidfd.get(), 0, nullptr, 0) == 0;
}

enum class Phase { kSetup, kRelay, kDrain };

struct Connection {
  Connection(UniqueFd accepted, Peer peer, std::size_t buffer, Clock::time_point deadline)
      : client(std::move(accepted)), peer(std::move(peer)), up(buffer), down(buffer), deadline(deadline) {}
  UniqueFd client;
  Peer peer;
  bool admitted = false;  // read only once its peer passed the check
  UniqueFd server;
  Buffer up;    // client to display
  Buffer down;  // display to client
  Phase phase = Phase::kSetup;
  Clock::time_point deadline;  // of the setup, then of the drain
  bool up_drains = false;      // which direction the drain flushes
  // Poll set slots of this round, or -1.
  int client_slot = -1;
  int server_slot = -1;
};

// Whether the read found more, nothing more for now, or the end (or a failure).
enum class ReadResult { kMore, kNone, kEnd };

ReadResult read_into(Buffer& buffer, int fd, std::size_t limit = SIZE_MAX) {
  const ssize_t n = buffer.read_from(fd, limit);
  if (n > 0) return ReadResult::kMore;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadResult::kNone;
  return ReadResult::kEnd;
}

}  // namespace

Result<std::unique_ptr<DisplayRelay>> DisplayRelay::start(const std::string& listen_path,
                                                          const std::string& display_socket, SecretBytes cookie,
                                                          DisplayRelayLimits limits,
                                                          std::shared_ptr<xcb_connection_t> in_use) {
  if (cookie.size() == 0 || cookie.size() > kMaxAuthorizationField) return unavailable("no usable cookie");
  if (in_use && xcb_connection_has_error(in_use.get()) != 0) return unavailable("the authorization is gone");
  if (limits.max_connections == 0 || limits.buffer_bytes < 2 * kMaxSetup) {
    return unavailable("the limits leave no room for a connection");
  }
  std::unique_ptr<DisplayRelay> relay(new DisplayRelay());
  relay->listen_path_ = listen_path;
  relay->display_socket_ = display_socket;
  relay->cookie_ = std::move(cookie);
  relay->limits_ = limits;
  relay->in_use_ = std::move(in_use);
  if (!relay->stop_.valid() || !relay->admitted_.valid()) return unavailable("no stop event");

  // Bound through its folder's descriptor: a socket's address holds no more
  // than 107 bytes, and a temporary folder's path may be longer.
  const auto slash = listen_path.rfind('/');
  if (slash == std::string::npos || slash + 1 == listen_path.size()) return unavailable("no socket name");
  relay->name_ = listen_path.substr(slash + 1);
  relay->folder_ = UniqueFd(::open(slash == 0 ? "/" : listen_path.substr(0, slash).c_str(),
                                   O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!relay->folder_) return unavailable("the socket's folder cannot be opened");
  const auto address = socket_address_in(relay->folder_.get(), relay->name_);
  if (!address) return unavailable("the socket name is too long");
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return unavailable("no socket");
  // bind never replaces a file; its mode is the umask's until the chmod.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return unavailable("the socket cannot be bound");
  }
  const int folder = relay->folder_.get();
  const char* name = relay->name_.c_str();
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(status.st_mode) ||
      ::fchmodat(folder, name, 0600, 0) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
    ::unlinkat(folder, name, 0);
    return unavailable("the socket cannot be made to listen");
  }
  relay->listener_inode_ = status.st_ino;
  relay->listener_ = std::move(listener);
  try {
    relay->thread_ = std::thread([r = relay.get()] { r->serve(); });
  } catch (const std::system_error&) {
    relay->stop();
    return unavailable("no thread");
  }
  return relay;
}

DisplayRelay::~DisplayRelay() { stop(); }

void DisplayRelay::admit_session(pid_t session) {
  pid_t none = 0;
  if (session > 0 && session_.compare_exchange_strong(none, session)) admitted_.set();
}

void DisplayRelay::stop() {
  stop_.set();
  if (thread_.joinable()) thread_.join();
  if (listener_) {
    listener_.reset();
    struct stat status {};
    if (::fstatat(folder_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(status.st_mode) &&
        status.st_ino == listener_inode_) {
      ::unlinkat(folder_.get(), name_.c_str(), 0);
    }
  }
  folder_.reset();
  cookie_ = SecretBytes();
  in_use_.reset();
}

void DisplayRelay::serve() {
  std::list<Connection> connections;
  bool authorization_gone = false;
  std::vector<pollfd> polled;
  while (true) {
    // Connections waiting for their check: closed unread unless their peer
    // is of the served session. One load serves the check and the wait: a
    // session named in between still wakes the poll below.
    const pid_t session = session_.load();
    if (session != 0) {
      for (auto it = connections.begin(); it != connections.end();) {
        if (!it->admitted && !peer_in_session(it->peer, session)) {
          it = connections.erase(it);
          continue;
        }
        it->admitted = true;
        ++it;
      }
    }
    polled.clear();
    polled.push_back({stop_.fd(), POLLIN, 0});
    // Until the session is named, a connection waits for its check in a
    // place of its own: once they are all taken, the rest wait unaccepted,
    // so that no number of other processes connecting first can make the
    // session's own connection be turned away.
    const bool accepting = session != 0 || connections.size() < limits_.max_connections;
    polled.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
    polled.push_back({session == 0 ? admitted_.fd() : -1, POLLIN, 0});
    polled.push_back({in_use_ ? xcb_get_file_descriptor(in_use_.get()) : -1, POLLIN, 0});
    auto wake = Clock::time_point::max();
    for (auto& c : connections) {
      short client_events = 0;
      short server_events = 0;
      switch (c.phase) {
        case Phase::kSetup:
          client_events = c.admitted ? POLLIN : 0;
          break;
        case Phase::kRelay:
          if (c.up.has_room()) client_events |= POLLIN;
          if (!c.down.empty()) client_events |= POLLOUT;
          if (c.down.has_room()) server_events |= POLLIN;
          if (!c.up.empty()) server_events |= POLLOUT;
          break;
        case Phase::kDrain:
          if (c.up_drains) {
            server_events = POLLOUT;
          } else {
            client_events = POLLOUT;
          }
          break;
      }
      if (c.phase != Phase::kRelay) wake = std::min(wake, c.deadline);
      // A socket waited on for nothing is left out: its hang-up would
      // otherwise wake the loop again and again.
      c.client_slot = static_cast<int>(polled.size());
      polled.push_back({client_events != 0 ? c.client.get() : -1, client_events, 0});
      c.server_slot = -1;
      if (c.server) {
        c.server_slot = static_cast<int>(polled.size());
        polled.push_back({server_events != 0 ? c.server.get() : -1, server_events, 0});
      }
    }
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (stop_.is_set()) break;
    const auto now = Clock::now();
    // Before anything is passed: a connection the display would now take as
    // trusted must never reach it.
    if (ready > 0 && in_use_ && polled[3].revents != 0) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(in_use_.get())) std::free(event);
      if (xcb_connection_has_error(in_use_.get()) != 0) {
        in_use_.reset();
        authorization_gone = true;
        connections.clear();
        std::fprintf(stderr, "zarim: display relay: the session's authorization is gone; no connection is passed\n");
      }
    }

    for (auto it = connections.begin(); it != connections.end();) {
      Connection& c = *it;
      const short client_ready = ready > 0 ? polled[static_cast<std::size_t>(c.client_slot)].revents : 0;
      const short server_ready =
          ready > 0 && c.server_slot >= 0 ? polled[static_cast<std::size_t>(c.server_slot)].revents : 0;
      bool close = false;
      switch (c.phase) {
        case Phase::kSetup: {
          if (client_ready != 0) {
            // No more than the longest setup: what follows it is read once
            // the setup is rewritten, into the room left.
            const auto result = read_into(c.up, c.client.get(), kMaxSetup - c.up.size());
            const Setup setup = measure_setup(c.up.data(), c.up.size());
            if (result == ReadResult::kEnd || setup.state == SetupState::kRefused) {
              close = true;
            } else if (setup.state == SetupState::kComplete) {
              const auto replacement = rewritten_setup(c.up.data(), setup.msb_first, cookie_);
              if (!c.up.replace_front(setup.length, replacement)) {
                close = true;
                break;
              }
              c.server = connect_to(display_socket_);
              c.phase = Phase::kRelay;
              close = !c.server;
              break;
            }
          }
          if (!close && now >= c.deadline) close = true;
          break;
        }
        case Phase::kRelay: {
          // What is written first makes room for what is read next.
          if ((client_ready & POLLOUT) != 0 && !c.down.write_to(c.client.get())) close = true;
          if (!close && (server_ready & POLLOUT) != 0 && !c.up.write_to(c.server.get())) close = true;
          if (close) break;
          const auto drain = [&](bool up) {
            c.phase = Phase::kDrain;
            c.up_drains = up;
            c.deadline = now + limits_.drain_deadline;
          };
          if ((client_ready & (POLLIN | POLLHUP | POLLERR)) != 0 && c.up.has_room()) {
            if (read_into(c.up, c.client.get()) == ReadResult::kEnd) drain(true);
          }
          if (c.phase == Phase::kRelay && (server_ready & (POLLIN | POLLHUP | POLLERR)) != 0 && c.down.has_room()) {
            if (read_into(c.down, c.server.get()) == ReadResult::kEnd) drain(false);
          }
          // Bytes just read go out at once when the other side has room.
          if (c.phase == Phase::kRelay) {
            close = !c.up.write_to(c.server.get()) || !c.down.write_to(c.client.get());
          }
          if (c.phase == Phase::kDrain) {
            Buffer& left = c.up_drains ? c.up : c.down;
            close = !left.write_to(c.up_drains ? c.server.get() : c.client.get()) || left.empty();
          }
          break;
        }
        case Phase::kDrain: {
          Buffer& left = c.up_drains ? c.up : c.down;
          const short target_ready = c.up_drains ? server_ready : client_ready;
          if (target_ready != 0) close = !left.write_to(c.up_drains ? c.server.get() : c.client.get());
          close = close || left.empty() || now >= c.deadline;
          break;
        }
      }
      it = close ? connections.erase(it) : std::next(it);
    }

    if (ready > 0 && (polled[1].revents & POLLIN) != 0) {
      while (session != 0 || connections.size() < limits_.max_connections) {
        UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted) break;
        if (authorization_gone) continue;
        auto peer = peer_of(accepted.get());
        if (!peer) continue;
        // Once the session is named, another process's connection is closed
        // here and takes no place; beyond the cap one of the session's own
        // is closed at once rather than left waiting.
        const bool checked = session != 0;
        if (checked && !peer_in_session(*peer, session)) continue;
        if (connections.size() >= limits_.max_connections) continue;
        auto& added = connections.emplace_back(std::move(accepted), std::move(*peer), limits_.buffer_bytes,
                                               now + limits_.setup_deadline);
        added.admitted = checked;
      }
    }
  }
  // Each connection's buffers are wiped as it goes.
  connections.clear();
}

}  // namespace zarim
