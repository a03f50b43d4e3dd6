#include "native/zarim-browser-runner/src/proxy/loopback_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop/src/lib/unique_fd.h"
#include "native/zarim-browser-runner/src/proxy/proxy_handshake.h"
#include "platform/origin_listener/origin_listener.h"

namespace zarim::runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAcceptThreadName[] = "zarim-browser-loopback-proxy";
constexpr char kConnectionThreadName[] = "zarim-browser-proxy-connection";
constexpr int kListenBacklog = 128;

// Linux keeps 15 bytes of a thread's name; the rest is cut.
void name_this_thread(const char* name) {
  char shortened[16] = {};
  std::strncpy(shortened, name, sizeof shortened - 1);
  pthread_setname_np(pthread_self(), shortened);
}

int poll_timeout_ms(std::chrono::milliseconds timeout) {
  return static_cast<int>(timeout.count() < 0 ? 0 : timeout.count());
}

bool set_flag(int fd, int flag, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | flag : flags & ~flag) == 0;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool set_nodelay(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

void shut_both(int fd) { ::shutdown(fd, SHUT_RDWR); }

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(kLoopback);
  return a;
}

// A whole text on a blocking socket with a send time-out; a time-out or a
// short write of zero bytes fails it.
bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A non-blocking connect to 127.0.0.1:port bounded by `timeout`.
UniqueFd connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  const sockaddr_in a = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return {};
  const Clock::time_point deadline = Clock::now() + timeout;
  pollfd p{fd.get(), POLLOUT, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = ::poll(&p, 1, poll_timeout_ms(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  return fd;
}

bool peer_is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
  }
  return false;
}

struct Shared {
  ProxyOptions options;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<unsigned>> live;
  std::shared_ptr<std::atomic<bool>> ended;

  bool stopped() const { return stop->load(std::memory_order_acquire); }
  bool require_origin_authority() const {
    return options.authority(options.origin_port, options.origin_process_group);
  }
};

// One direction's bytes between a receive and the send that drains them.
class RelayQueue {
 public:
  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  void append(const std::uint8_t* data, std::size_t n) {
    if (head_ > 0 && head_ >= bytes_.size() / 2) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    bytes_.insert(bytes_.end(), data, data + n);
  }
  const std::uint8_t* front() const { return bytes_.data() + head_; }
  void consume(std::size_t n) {
    head_ += n;
    if (head_ == bytes_.size()) {
      bytes_.clear();
      head_ = 0;
    }
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
};

enum class Flush { kProgress, kNoProgress, kFailed };

Flush flush_relay_queue(int fd, RelayQueue& queue) {
  if (queue.empty()) return Flush::kNoProgress;
  const ssize_t n = ::send(fd, queue.front(), queue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Flush::kNoProgress;
    return Flush::kFailed;
  }
  if (n == 0) return Flush::kFailed;  // "proxy relay closed"
  queue.consume(static_cast<std::size_t>(n));
  return Flush::kProgress;
}

enum class Receive { kNothing, kBytes, kEnded, kFailed };

Receive receive_into(int fd, std::vector<std::uint8_t>& buffer, RelayQueue& queue) {
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Receive::kNothing;
    return Receive::kFailed;
  }
  if (n == 0) return Receive::kEnded;
  queue.append(buffer.data(), static_cast<std::size_t>(n));
  return Receive::kBytes;
}

// One socket of a tunnel, and what is known of its two directions.
struct RelaySide {
  int fd = -1;
  bool ended = false;       // its end of stream was read, or it failed
  bool failed = false;      // a receive, a send or the socket itself failed: it takes and gives nothing more
  bool write_shut = false;  // the other side's end was passed on to it
};

// Both directions until both sides ended and drained, the stop flag, the
// loss of the origin's authority, or a side that failed once what it sent
// was delivered.
//
// An end is passed on as a peer would see it without the proxy: once a side
// has ended and all it sent has been handed to the other side, the other side
// gets its write side shut down, so a client learns at once that an origin
// closed an idle kept-alive connection and opens a new tunnel for its next
// request, and an origin reading a request body to its end gets that end.
// A side that fails (a reset, typically an origin that closed and then got
// bytes) closes the whole tunnel once what it sent was delivered: whatever
// reaches the tunnel after that is never left without an answer.
void proxy_relay(UniqueFd client_fd, UniqueFd origin_fd, const Shared& shared) {
  const ProxyLimits& limits = shared.options.limits;
  const ProxyTimings& timings = shared.options.timings;
  RelaySide client{client_fd.get()};
  RelaySide origin{origin_fd.get()};
  RelayQueue to_origin;
  RelayQueue to_client;
  std::vector<std::uint8_t> buffer(limits.relay_read);
  Clock::time_point next_check = Clock::now();
  const auto fail = [](RelaySide& side, RelayQueue& queue_to_side) {
    side.ended = true;
    side.failed = true;
    queue_to_side.consume(queue_to_side.size());  // nothing more reaches it
  };
  for (;;) {
    if (shared.stopped()) {
      shut_both(client.fd);
      shut_both(origin.fd);
      return;
    }
    if (Clock::now() >= next_check) {
      if (!shared.require_origin_authority()) return;  // "origin authority revoked"
      next_check = Clock::now() + timings.authority_interval;
    }
    bool progress = false;
    const auto read_side = [&](RelaySide& side, RelayQueue& from_side, RelayQueue& to_side) {
      if (side.ended || from_side.size() >= limits.queue_high_water) return;
      switch (receive_into(side.fd, buffer, from_side)) {
        case Receive::kNothing: break;
        case Receive::kBytes: progress = true; break;
        case Receive::kEnded: side.ended = true; break;
        case Receive::kFailed: fail(side, to_side); break;
      }
    };
    read_side(client, to_origin, to_client);
    read_side(origin, to_client, to_origin);
    const auto flush_side = [&](RelaySide& side, RelayQueue& to_side) {
      if (side.failed) {
        to_side.consume(to_side.size());
        return;
      }
      switch (flush_relay_queue(side.fd, to_side)) {
        case Flush::kProgress: progress = true; break;
        case Flush::kNoProgress: break;
        case Flush::kFailed: fail(side, to_side); break;
      }
    };
    flush_side(origin, to_origin);
    flush_side(client, to_client);

    // Each end, once what came before it was delivered: a failed side closes
    // the tunnel, an ended one shuts the other side's write side down.
    const auto pass_on = [&](const RelaySide& from, const RelayQueue& delivered, RelaySide& to) {
      if (!from.ended || !delivered.empty() || to.failed) return true;
      if (from.failed) return false;
      if (!to.write_shut) {
        ::shutdown(to.fd, SHUT_WR);
        to.write_shut = true;
      }
      return true;
    };
    if (!pass_on(origin, to_client, client) || !pass_on(client, to_origin, origin)) return;
    if (client.failed && origin.failed) return;
    if (client.ended && origin.ended && to_origin.empty() && to_client.empty()) return;
    if (progress) continue;

    // Idle: wait up to the idle slice, but wake as soon as a side can move,
    // so a busy tunnel is not throttled by the sleep. A side that ended but
    // may still be written to is watched for its failure alone (a reset
    // after its end is the one sign that it is gone).
    const auto wanted = [&](const RelaySide& side, const RelayQueue& from_side, const RelayQueue& to_side,
                            bool& watched) {
      short events = 0;
      if (!side.ended && from_side.size() < limits.queue_high_water) events |= POLLIN;
      if (!to_side.empty()) events |= POLLOUT;
      watched = events == 0 && side.ended && !side.failed && !side.write_shut;
      return pollfd{events != 0 || watched ? side.fd : -1, events, 0};
    };
    bool client_watched = false;
    bool origin_watched = false;
    pollfd p[2] = {wanted(client, to_origin, to_client, client_watched),
                   wanted(origin, to_client, to_origin, origin_watched)};
    if (::poll(p, 2, poll_timeout_ms(timings.relay_idle)) <= 0) continue;
    if (client_watched && (p[0].revents & (POLLERR | POLLHUP)) != 0) fail(client, to_client);
    if (origin_watched && (p[1].revents & (POLLERR | POLLHUP)) != 0) fail(origin, to_origin);
  }
}

// The handshake: every failure closes the client without a reply, a refusal
// answers with the dialect's refusal first. Returns the dialect's success
// reply to send once the origin is connected, or nullopt to end.
std::optional<ProxyHandshake::Dialect> run_handshake(int client, const Shared& shared) {
  const Clock::time_point deadline = Clock::now() + shared.options.timings.handshake_deadline;
  ProxyHandshake handshake(shared.options.origin_port);
  std::vector<std::uint8_t> chunk(shared.options.limits.handshake_read);
  for (;;) {
    if (Clock::now() >= deadline || shared.stopped()) return std::nullopt;  // "proxy handshake incomplete"
    const ssize_t n = ::recv(client, chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    ProxyHandshake::Step step = handshake.feed({chunk.data(), static_cast<std::size_t>(n)});
    switch (step.outcome) {
      case ProxyHandshake::Outcome::kNeedMore:
        if (!step.reply.empty() && !send_all(client, step.reply)) return std::nullopt;
        continue;
      case ProxyHandshake::Outcome::kTooLarge: return std::nullopt;  // "proxy header too large"
      case ProxyHandshake::Outcome::kRefused:
        send_all(client, step.reply);
        return std::nullopt;
      case ProxyHandshake::Outcome::kTunnel:
        if (!step.reply.empty() && !send_all(client, step.reply)) return std::nullopt;
        return handshake.dialect();
    }
  }
}

std::string success_reply(ProxyHandshake::Dialect dialect, int origin) {
  if (dialect == ProxyHandshake::Dialect::kHttpConnect) return std::string(kConnectEstablished);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(origin, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
    return socks5_success_reply(kLoopback, 0);
  return socks5_success_reply(ntohl(local.sin_addr.s_addr), ntohs(local.sin_port));
}

void proxy_connection_main(UniqueFd client, const Shared& shared) {
  name_this_thread(kConnectionThreadName);
  const ProxyTimings& timings = shared.options.timings;
  if (!set_nodelay(client.get()) || !set_timeout(client.get(), SO_RCVTIMEO, timings.handshake_receive_timeout) ||
      !set_timeout(client.get(), SO_SNDTIMEO, timings.client_send_timeout))
    return;
  const std::optional<ProxyHandshake::Dialect> dialect = run_handshake(client.get(), shared);
  if (!dialect) return;
  // The proof is asked again after the connect: the port may have changed
  // hands while it was being made.
  if (!shared.require_origin_authority()) return;
  UniqueFd origin = connect_loopback(shared.options.origin_port, timings.origin_connect_timeout);
  if (!origin) return;
  if (!shared.require_origin_authority()) {
    shut_both(origin.get());
    return;
  }
  if (!set_nodelay(origin.get()) || !send_all(client.get(), success_reply(*dialect, origin.get())) ||
      !set_flag(client.get(), O_NONBLOCK, true) || !set_flag(origin.get(), O_NONBLOCK, true))
    return;
  proxy_relay(std::move(client), std::move(origin), shared);
}

struct Connection {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

void proxy_accept_loop(UniqueFd listener, std::shared_ptr<const Shared> shared) {
  name_this_thread(kAcceptThreadName);
  const ProxyTimings& timings = shared->options.timings;
  std::vector<Connection> connections;
  Clock::time_point next_check = Clock::now();
  while (!shared->stopped()) {
    if (Clock::now() >= next_check) {
      if (!shared->require_origin_authority()) {
        shared->stop->store(true);
        break;
      }
      next_check = Clock::now() + timings.authority_interval;
    }
    std::erase_if(connections, [](Connection& c) {
      if (!c.done->load(std::memory_order_acquire)) return false;
      c.thread.join();  // already ended: returns at once
      return true;
    });
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    UniqueFd client(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Idle: wait for the next connection up to the idle slice.
        pollfd p{listener.get(), POLLIN, 0};
        const auto until_check =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_check - Clock::now());
        ::poll(&p, 1, poll_timeout_ms(std::min(timings.accept_idle, until_check)));
        continue;
      }
      break;
    }
    if (!peer_is_loopback(peer) ||
        shared->live->load(std::memory_order_acquire) >= shared->options.limits.live_connections) {
      shut_both(client.get());
      continue;
    }
    shared->live->fetch_add(1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([fd = client.get(), shared, done] {
        proxy_connection_main(UniqueFd(fd), *shared);
        shared->live->fetch_sub(1);
        done->store(true, std::memory_order_release);
      });
      client.release();  // the thread owns it now
      connections.push_back({std::move(thread), std::move(done)});
    } catch (const std::system_error&) {
      shared->live->fetch_sub(1);  // the socket is still ours and closes here
    }
  }
  for (Connection& c : connections) c.thread.join();
  listener.reset();
  shared->ended->store(true, std::memory_order_release);
}

}  // namespace

ProxyHandle& ProxyHandle::operator=(ProxyHandle&& other) noexcept {
  if (this != &other) {
    proxy_stop(*this);
    stop_ = std::move(other.stop_);
    live_ = std::move(other.live_);
    ended_ = std::move(other.ended_);
    accept_thread_ = std::move(other.accept_thread_);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

ProxyHandle::~ProxyHandle() { proxy_stop(*this); }

std::optional<ProxyHandle> start_loopback_proxy(const ProxyOptions& options) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::nullopt;
  const int one = 1;
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), kListenBacklog) != 0 || !set_flag(listener.get(), O_NONBLOCK, true) ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::nullopt;

  auto shared = std::make_shared<Shared>();
  shared->options = options;
  if (!shared->options.authority) shared->options.authority = origin_listener_owned;
  shared->stop = std::make_shared<std::atomic<bool>>(false);
  shared->live = std::make_shared<std::atomic<unsigned>>(0);
  shared->ended = std::make_shared<std::atomic<bool>>(false);

  ProxyHandle handle;
  handle.stop_ = shared->stop;
  handle.live_ = shared->live;
  handle.ended_ = shared->ended;
  handle.port_ = ntohs(address.sin_port);
  try {
    handle.accept_thread_ = std::thread([fd = listener.get(), shared]() mutable {
      proxy_accept_loop(UniqueFd(fd), std::move(shared));
    });
    listener.release();  // the accept thread owns it now
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return handle;
}

void proxy_stop(ProxyHandle& handle, std::chrono::milliseconds wake_timeout) {
  if (!handle.accept_thread_.joinable()) return;
  handle.stop_->store(true);
  connect_loopback(handle.port_, wake_timeout);  // closed at once; wakes a waiting accept
  handle.accept_thread_.join();
}

}  // namespace zarim::runner
