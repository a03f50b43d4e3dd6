// 256 MiB from a client to a loopback origin through the runner's proxy,
// beside socat relaying the same on loopback; the ratio of the two times is
// the figure to watch (goal: at most 1.5). The origin is a sink in this
// process, so the proxy's real ownership check finds it in our own group.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/lib/unique_fd.h"
#include "native/zarim-browser-runner/src/proxy/loopback_proxy.h"
#include "native/zarim-browser-runner/src/proxy/proxy_handshake.h"
#include "platform/origin_listener/testing/test_process_group.h"

// posix_spawnp takes the environment as an argument, so socat inherits this process's.
extern char** environ;

namespace {

// Sender and sink both count to this figure, 268435456 bytes, so neither needs the other's end of
// stream to know that a transfer is over.
constexpr std::size_t kTotal = std::size_t{256} << 20;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds port 0 so that the kernel picks a free port, then reads the choice back into `port`.
zarim::UniqueFd listen_loopback(std::uint16_t& port) {
  zarim::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  socklen_t length = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
    std::abort();
  port = ntohs(a.sin_port);
  return fd;
}

// An empty fd means the connect failed; the wait for socat relies on this to try again.
zarim::UniqueFd connect_to(std::uint16_t port) {
  zarim::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// Accepts one connection per transfer, reads kTotal bytes, answers one byte
// and closes, so the client's clock stops when the last byte arrived (the
// origin counts the bytes rather than wait for the client's end).
class SinkOrigin {
 public:
  SinkOrigin() : listener_(listen_loopback(port_)) {
    thread_ = std::thread([this] {
      std::vector<char> buffer(1 << 16);
      for (;;) {
        zarim::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // accept4 fails once the destructor has shut the listener down, which ends the thread.
        if (!c) return;
        std::size_t got = 0;
        while (got < kTotal) {
          const ssize_t n = ::recv(c.get(), buffer.data(), buffer.size(), 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        // A connection that ended early gets no byte, so a client waiting for the answer sees the
        // close and aborts.
        if (got == kTotal) (void)::send(c.get(), "k", 1, MSG_NOSIGNAL);
      }
    });
  }
  // The shutdown wakes a blocked accept; without it the join would wait forever. The descriptor
  // itself closes only after the thread is gone.
  ~SinkOrigin() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Must stay declared before listener_: members are initialised in this order, and the listener's
  // initialiser writes the chosen port here. The other way round, the = 0 would wipe it.
  std::uint16_t port_ = 0;
  zarim::UniqueFd listener_;
  std::thread thread_;
};

void send_total_and_wait(int fd) {
  static const std::vector<char> block(1 << 16, 'z');
  for (std::size_t sent = 0; sent < kTotal;) {
    const ssize_t n = ::send(fd, block.data(), std::min(block.size(), kTotal - sent), MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  char ack = 0;
  // send returns once the kernel has buffered the data, so only this answer shows that the last
  // byte crossed the relay.
  if (::recv(fd, &ack, 1, 0) != 1) std::abort();
}

void BM_ProxyRelay256MiB(benchmark::State& state) {
  SinkOrigin origin;
  zarim::runner::ProxyOptions options;
  options.origin_port = origin.port();
  options.origin_process_group = zarim::testing::test_process_group();
  auto proxy = zarim::runner::start_loopback_proxy(options);
  if (!proxy) std::abort();
  // The first CRLF ends the request line and the second is the empty line that ends the headers.
  const std::string request = zarim::runner::expected_connect_line(origin.port()) + "\r\n\r\n";
  for (auto _ : state) {
    zarim::UniqueFd client = connect_to(proxy->port());
    if (!client || ::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) std::abort();
    // The reply must be read to its exact length before the transfer: a byte left over would be
    // taken for the sink's answer, and waiting for one too many would block.
    char reply[39];
    std::size_t got = 0;
    while (got < sizeof reply) {
      const ssize_t n = ::recv(client.get(), reply + got, sizeof reply - got, 0);
      if (n <= 0) std::abort();
      got += static_cast<std::size_t>(n);
    }
    send_total_and_wait(client.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
// Real time, because much of the work runs on the proxy's and the sink's threads, which this
// thread's CPU time leaves out.
BENCHMARK(BM_ProxyRelay256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SocatRelay256MiB(benchmark::State& state) {
  SinkOrigin origin;
  std::uint16_t port = 0;
  { zarim::UniqueFd probe = listen_loopback(port); }  // a free port for socat
  // With fork, one socat outlives its first connection and serves the readiness check and then
  // each timed transfer.
  const std::string listen = "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
  const std::string target = "TCP4:127.0.0.1:" + std::to_string(origin.port());
  const char* argv[] = {"socat", listen.c_str(), target.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    state.SkipWithError("socat is not installed");
    return;
  }
  zarim::UniqueFd ready;
  // Up to 500 tries 5 ms apart, so about 2.5 s for socat to start listening.
  for (int i = 0; i < 500 && !(ready = connect_to(port)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!ready) std::abort();
  // Closed before the timing starts, since the sink serves one connection at a time and would
  // otherwise stay on this one.
  ready.reset();
  for (auto _ : state) {
    zarim::UniqueFd client = connect_to(port);
    if (!client) std::abort();
    send_total_and_wait(client.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_SocatRelay256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
