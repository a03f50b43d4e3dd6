#pragma once
// The runner's loopback proxy: the webview's only way out. It opens one kind
// of tunnel, to 127.0.0.1 at the origin port, and only while the origin's
// process group still owns the listening socket of that port; the whole proxy
// stops as soon as that proof fails or the session ends. One accept thread,
// one thread per connection (at most 64), each relaying after its handshake
// (see proxy_handshake.h for the two dialects).
//
// Nothing is reported back: a lost origin stops the proxy, the page's
// requests then fail, and the host's own origin checks tell the application.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace zarim::runner {

// Whether the origin process group still owns the origin port's listener.
// Called from several threads at once.
using OriginAuthorityCheck = std::function<bool(std::uint16_t port, pid_t process_group)>;

struct ProxyTimings {
  std::chrono::milliseconds authority_interval{100};
  std::chrono::milliseconds accept_idle{10};
  std::chrono::milliseconds handshake_deadline{3000};
  std::chrono::milliseconds handshake_receive_timeout{100};
  std::chrono::milliseconds client_send_timeout{3000};
  std::chrono::milliseconds origin_connect_timeout{3000};
  std::chrono::milliseconds relay_idle{2};
  std::chrono::milliseconds wake_connect_timeout{100};
};

struct ProxyLimits {
  unsigned live_connections = 64;
  std::size_t handshake_read = 512;
  std::size_t relay_read = 16384;
  std::size_t queue_high_water = 262144;
};

struct ProxyOptions {
  std::uint16_t origin_port = 0;
  pid_t origin_process_group = 0;
  OriginAuthorityCheck authority;  // empty: origin_listener_owned
  ProxyTimings timings;
  ProxyLimits limits;
};

// The running proxy. Stopping is idempotent; a handle that goes away stops
// its proxy first, so no thread outlives it.
class ProxyHandle {
 public:
  ProxyHandle() = default;
  ProxyHandle(ProxyHandle&&) noexcept = default;
  ProxyHandle& operator=(ProxyHandle&& other) noexcept;
  ~ProxyHandle();

  std::uint16_t port() const { return port_; }
  bool running() const { return accept_thread_.joinable(); }
  // Set once the proxy stops for good (stop, or the origin was lost).
  bool stopping() const { return stop_ != nullptr && stop_->load(std::memory_order_acquire); }
  // Connections in handshake or relay right now (for tests and diagnostics).
  unsigned live_connections() const { return live_ != nullptr ? live_->load(std::memory_order_acquire) : 0; }
  // True once the accept thread has left its loop and joined its connections.
  bool accept_loop_ended() const { return ended_ != nullptr && ended_->load(std::memory_order_acquire); }

 private:
  friend std::optional<ProxyHandle> start_loopback_proxy(const ProxyOptions& options);
  friend void proxy_stop(ProxyHandle& handle, std::chrono::milliseconds wake_timeout);

  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<unsigned>> live_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::thread accept_thread_;
  std::uint16_t port_ = 0;
};

// Opens the listener (IPv4, 127.0.0.1, a port the system picks, address
// reuse, backlog 128, non-blocking) and starts the accept thread. nullopt
// when the socket or the thread cannot be had (nothing is left open).
std::optional<ProxyHandle> start_loopback_proxy(const ProxyOptions& options);

// Sets the stop flag, wakes the accept thread with a connection of its own
// and returns once the accept thread, and with it every connection, ended.
void proxy_stop(ProxyHandle& handle, std::chrono::milliseconds wake_timeout = std::chrono::milliseconds{100});

}  // namespace zarim::runner
