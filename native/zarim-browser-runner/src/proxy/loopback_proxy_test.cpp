#include "native/zarim-browser-runner/src/proxy/loopback_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/lib/testing/poll_until.h"
#include "desktop/src/lib/unique_fd.h"
#include "native/zarim-browser-runner/src/proxy/proxy_handshake.h"
#include "platform/origin_listener/origin_listener.h"
#include "platform/origin_listener/testing/test_process_group.h"

namespace zarim::runner {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// An echo server on 127.0.0.1 inside this test process: the real ownership
// check then finds it in the test's own process group. A read ending in "BYE"
// makes it shut its sending side down after the echo (it keeps the socket);
// the client's end of stream makes it end its side too. With `idle_close`,
// a connection that brings nothing for that long after an answer is closed,
// as HTTP servers close an idle kept-alive connection.
class EchoOrigin {
 public:
  explicit EchoOrigin(std::chrono::milliseconds idle_close = std::chrono::milliseconds::zero())
      : idle_close_(idle_close) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 128) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~EchoOrigin() {
    stop_listening();
    quit_connections_.store(true);
    {
      std::lock_guard lock(mutex_);
      for (const auto& c : connections_) {
        if (c->fd) ::shutdown(c->fd.get(), SHUT_RDWR);
      }
    }
    for (std::thread& t : echo_threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // Closes the listening socket; connections already made keep echoing.
  void stop_listening() {
    quit_.store(true);
    if (accept_thread_.joinable()) accept_thread_.join();
  }
  // Connections closed for being idle so far.
  int idle_closed() const { return idle_closed_.load(); }

 private:
  struct Connection {
    UniqueFd fd;  // reset, under the mutex, when closed for being idle
  };

  void accept_loop() {
    while (!quit_.load()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 5) != 1) continue;
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.push_back(std::make_shared<Connection>(Connection{UniqueFd(fd)}));
      echo_threads_.emplace_back([this, fd, connection = connections_.back()] { echo(fd, *connection); });
    }
    listener_.reset();
  }

  void echo(int fd, Connection& connection) {
    std::vector<char> buffer(65536);
    for (bool answered = false;; answered = true) {
      if (answered && idle_close_ > std::chrono::milliseconds::zero()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(idle_close_.count())) == 0 && !quit_connections_.load()) {
          std::lock_guard lock(mutex_);
          connection.fd.reset();
          idle_closed_.fetch_add(1);
          return;
        }
      }
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t m = ::send(fd, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) return;
        sent += m;
      }
      if (std::string_view(buffer.data(), static_cast<std::size_t>(n)).ends_with("BYE")) break;
    }
    ::shutdown(fd, SHUT_WR);
  }

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds idle_close_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> quit_connections_{false};
  std::atomic<int> idle_closed_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> echo_threads_;
};

// A client of the proxy; every read is bounded so a fault fails, not hangs.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in a = loopback(port);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }
  bool send(std::string_view text) {
    return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  std::string read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t m = ::recv(fd_.get(), out.data() + got, n - got, 0);
      if (m <= 0) break;
      got += static_cast<std::size_t>(m);
    }
    out.resize(got);
    return out;
  }
  // Everything until the proxy closes; `closed` false when it did not
  // within the read time-out.
  std::string read_to_end(bool* closed = nullptr) {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t m = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (m > 0) {
        out.append(buffer, static_cast<std::size_t>(m));
        continue;
      }
      if (closed != nullptr) *closed = m == 0 || (m < 0 && errno == ECONNRESET);
      return out;
    }
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
};

bool wait_until(const std::function<bool()>& condition) { return testing::poll_until(condition, 5s, 1ms); }

ProxyOptions options_for(const EchoOrigin& origin) {
  ProxyOptions options;
  options.origin_port = origin.port();
  options.origin_process_group = zarim::testing::test_process_group();
  return options;
}

std::string connect_line(std::uint16_t port) { return expected_connect_line(port) + "\r\n"; }

TEST(LoopbackProxy, ConnectToTheOriginTunnelsBothWays) {
  EchoOrigin origin;
  ASSERT_TRUE(origin_listener_owned(origin.port(), zarim::testing::test_process_group())) << "the fixture must own its port";
  auto proxy = start_loopback_proxy(options_for(origin));
  ASSERT_TRUE(proxy);
  Client client(proxy->port());
  ASSERT_TRUE(client.send(connect_line(origin.port()) + "Host: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(client.read_exact(39), kConnectEstablished);
  const std::string payload(300000, 'x');  // more than one relay read, both ways
  std::thread writer([&] { client.send(payload); });
  EXPECT_EQ(client.read_exact(payload.size()), payload);
  writer.join();
  // The client's end reaches the origin, which ends its side in turn once
  // it has answered: the client still gets the rest, then the end.
  ASSERT_TRUE(client.send("tail"));
  ::shutdown(client.fd(), SHUT_WR);
  bool closed = false;
  EXPECT_EQ(client.read_to_end(&closed), "tail");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_until([&] { return proxy->live_connections() == 0; }));
}

// A tunnel in either dialect, ready to relay.
std::unique_ptr<Client> open_tunnel(std::uint16_t proxy_port, std::uint16_t origin_port, bool socks) {
  auto client = std::make_unique<Client>(proxy_port);
  if (!socks) {
    if (!client->send(connect_line(origin_port) + "\r\n") || client->read_exact(39) != kConnectEstablished) return nullptr;
    return client;
  }
  std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  request.push_back(static_cast<char>(origin_port >> 8));
  request.push_back(static_cast<char>(origin_port & 0xff));
  if (!client->send(request) || client->read_exact(12).substr(0, 4) != std::string("\x05\x00\x05\x00", 4)) return nullptr;
  return client;
}

TEST(LoopbackProxy, AnOriginsEndReachesTheClientAndALaterRequestClosesTheTunnel) {
  struct Case {
    bool socks;
    bool half_close;  // the origin ends its sending side after the answer; else it closes while idle
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.socks ? "SOCKS5" : "CONNECT") + (c.half_close ? ", half-close" : ", idle close"));
    EchoOrigin origin(c.half_close ? std::chrono::milliseconds::zero() : 200ms);
    auto proxy = start_loopback_proxy(options_for(origin));
    ASSERT_TRUE(proxy);
    auto client = open_tunnel(proxy->port(), origin.port(), c.socks);
    ASSERT_NE(client, nullptr);
    const std::string first = c.half_close ? "GET /first BYE" : "GET /first";
    ASSERT_TRUE(client->send(first));
    ASSERT_EQ(client->read_exact(first.size()), first);
    if (!c.half_close) {
      ASSERT_TRUE(wait_until([&] { return origin.idle_closed() == 1; }));
    }

    // The kept-alive tunnel tells its client at once that the origin ended,
    // so the next request goes on a new one.
    bool closed = false;
    EXPECT_EQ(client->read_to_end(&closed), "");
    EXPECT_TRUE(closed) << "the origin's end was not passed on";
    // A request sent all the same: an origin that closed is gone, and so is
    // the tunnel; one that only ended its side still reads until the client
    // closes.
    ASSERT_TRUE(client->send("GET /second"));
    if (c.half_close) client.reset();
    EXPECT_TRUE(wait_until([&] { return proxy->live_connections() == 0; }));
    if (client) {
      EXPECT_EQ(client->read_to_end(&closed), "");
      EXPECT_TRUE(closed);
    }
  }
}

TEST(LoopbackProxy, EveryOtherRequestGetsTheForbiddenTextAndIsClosed) {
  EchoOrigin origin;
  auto proxy = start_loopback_proxy(options_for(origin));
  ASSERT_TRUE(proxy);
  const std::string port = std::to_string(origin.port());
  const std::string other = std::to_string(origin.port() == 65535 ? 1 : origin.port() + 1);
  for (const std::string& line : {"CONNECT 127.0.0.1:" + other + " HTTP/1.1", "CONNECT localhost:" + port + " HTTP/1.1",
                                  "CONNECT 127.0.0.1:" + port + " HTTP/1.0", "connect 127.0.0.1:" + port + " HTTP/1.1",
                                  "CONNECT 127.0.0.1:" + port + " HTTP/1.1 ",
                                  "GET http://127.0.0.1:" + port + "/ HTTP/1.1"}) {
    Client client(proxy->port());
    ASSERT_TRUE(client.send(line + "\r\nHost: 127.0.0.1\r\n\r\n"));
    bool closed = false;
    const std::string reply = client.read_to_end(&closed);
    EXPECT_EQ(reply, kConnectForbidden) << line;
    EXPECT_EQ(reply.size(), 45u);
    EXPECT_TRUE(closed) << line;
  }
}

TEST(LoopbackProxy, OverlongOrSilentHandshakesAreClosedWithoutAReply) {
  EchoOrigin origin;
  ProxyOptions options = options_for(origin);
  options.timings.handshake_deadline = 300ms;  // the real 3 s, shortened
  auto proxy = start_loopback_proxy(options);
  ASSERT_TRUE(proxy);
  {
    Client client(proxy->port());
    ASSERT_TRUE(client.send(std::string(8193, 'a')));
    bool closed = false;
    EXPECT_EQ(client.read_to_end(&closed), "");
    EXPECT_TRUE(closed);
  }
  {
    Client silent(proxy->port());
    bool closed = false;
    EXPECT_EQ(silent.read_to_end(&closed), "");
    EXPECT_TRUE(closed) << "closed at the handshake deadline";
  }
}

TEST(LoopbackProxy, Socks5ConnectToTheOriginTunnels) {
  EchoOrigin origin;
  auto proxy = start_loopback_proxy(options_for(origin));
  ASSERT_TRUE(proxy);
  Client client(proxy->port());
  ASSERT_TRUE(client.send(std::string("\x05\x01\x00", 3)));
  EXPECT_EQ(client.read_exact(2), std::string(kSocksNoAuthentication));
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request.push_back(static_cast<char>(origin.port() >> 8));
  request.push_back(static_cast<char>(origin.port() & 0xff));
  ASSERT_TRUE(client.send(request));
  const std::string reply = client.read_exact(10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply.substr(0, 8), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8));
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.read_exact(18), "GET / HTTP/1.1\r\n\r\n");

  Client refused(proxy->port());
  ASSERT_TRUE(refused.send(std::string("\x05\x01\x00\x05\x01\x00\x03\x09localhost", 17) + request.substr(8)));
  bool closed = false;
  EXPECT_EQ(refused.read_to_end(&closed), std::string(kSocksNoAuthentication) + std::string(kSocksNotAllowed));
  EXPECT_TRUE(closed);
}

TEST(LoopbackProxy, ALostAuthorityClosesANewTunnelWithoutAReply) {
  EchoOrigin origin;
  ProxyOptions options = options_for(origin);
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Authority holds for the accept loop's first look and the check before
  // the connect, then is gone: the check after the connect refuses.
  options.authority = [calls](std::uint16_t, pid_t) { return calls->fetch_add(1) < 2; };
  options.timings.authority_interval = 1h;
  auto proxy = start_loopback_proxy(options);
  ASSERT_TRUE(proxy);
  Client client(proxy->port());
  ASSERT_TRUE(client.send(connect_line(origin.port()) + "\r\n"));
  bool closed = false;
  EXPECT_EQ(client.read_to_end(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls->load(), 3);
}

TEST(LoopbackProxy, TheSixtyFifthConnectionIsShutAtOnce) {
  EchoOrigin origin;
  ProxyOptions options = options_for(origin);
  options.timings.handshake_deadline = 60s;  // the 64 stay in their handshake
  auto proxy = start_loopback_proxy(options);
  ASSERT_TRUE(proxy);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Client>(proxy->port()));
    ASSERT_TRUE(held.back()->connected());
  }
  ASSERT_TRUE(wait_until([&] { return proxy->live_connections() == 64; }));
  Client extra(proxy->port());
  bool closed = false;
  EXPECT_EQ(extra.read_to_end(&closed), "");
  EXPECT_TRUE(closed) << "shut before any byte is read";

  held.pop_back();  // the server side ends at its next receive time-out
  ASSERT_TRUE(wait_until([&] { return proxy->live_connections() == 63; }));
  Client served(proxy->port());
  ASSERT_TRUE(served.send(connect_line(origin.port()) + "\r\n"));
  EXPECT_EQ(served.read_exact(39), kConnectEstablished);
  proxy_stop(*proxy);  // also ends the 63 handshakes and the relay
  EXPECT_EQ(proxy->live_connections(), 0u);
}

TEST(LoopbackProxy, WhenTheOriginStopsListeningEverythingEnds) {
  EchoOrigin origin;
  auto proxy = start_loopback_proxy(options_for(origin));
  ASSERT_TRUE(proxy);
  Client client(proxy->port());
  ASSERT_TRUE(client.send(connect_line(origin.port()) + "\r\n"));
  ASSERT_EQ(client.read_exact(39), kConnectEstablished);
  ASSERT_TRUE(client.send("ping"));
  ASSERT_EQ(client.read_exact(4), "ping");

  origin.stop_listening();  // the echo connection itself stays open
  const auto lost = std::chrono::steady_clock::now();
  bool closed = false;
  EXPECT_EQ(client.read_to_end(&closed), "");
  EXPECT_TRUE(closed) << "the relay ends on its next authority check";
  EXPECT_LT(std::chrono::steady_clock::now() - lost, 2s);
  EXPECT_TRUE(wait_until([&] { return proxy->accept_loop_ended(); }));
  EXPECT_TRUE(proxy->stopping()) << "the accept thread sets the stop flag";
  Client late(proxy->port());
  EXPECT_FALSE(late.connected() && late.send(connect_line(origin.port()) + "\r\n") &&
               late.read_exact(39) == kConnectEstablished);
}

TEST(LoopbackProxy, StopEndsHandshakesAndRelays) {
  EchoOrigin origin;
  auto proxy = start_loopback_proxy(options_for(origin));
  ASSERT_TRUE(proxy);
  Client relaying(proxy->port());
  ASSERT_TRUE(relaying.send(connect_line(origin.port()) + "\r\n"));
  ASSERT_EQ(relaying.read_exact(39), kConnectEstablished);
  Client waiting(proxy->port());
  ASSERT_TRUE(wait_until([&] { return proxy->live_connections() == 2; }));
  proxy_stop(*proxy);
  EXPECT_FALSE(proxy->running());
  EXPECT_EQ(proxy->live_connections(), 0u);
  bool closed = false;
  relaying.read_to_end(&closed);
  EXPECT_TRUE(closed);
  waiting.read_to_end(&closed);
  EXPECT_TRUE(closed);
  proxy_stop(*proxy);  // a second stop does nothing
}

}  // namespace
}  // namespace zarim::runner
