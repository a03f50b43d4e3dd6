#include "platform/origin_listener/origin_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <functional>

namespace zarim {
namespace {

// A server in a process group of its own. `serve` runs in the child, sets up
// its sockets and returns the port to report (0 for failure); the child then
// waits until the test ends it.
class Server {
 public:
  explicit Server(std::function<std::uint16_t()> serve) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::setpgid(0, 0);
      const std::uint16_t port = serve();
      (void)::write(ready[1], &port, sizeof port);
      ::pause();
      ::_exit(0);
    }
    ::setpgid(pid_, pid_);  // either side may win the race; both set the same group
    ::close(ready[1]);
    if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~Server() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t group() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

// A listening socket in the child; returns its port. `port` 0 picks one.
std::uint16_t listen_on(int family, const char* address, std::uint16_t port = 0, bool reuse_port = false,
                        bool v6_only = true) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  const int one = 1;
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a->sin_addr);
    length = sizeof *a;
  } else {
    const int v6 = v6_only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6, sizeof v6);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    length = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 8) != 0) return 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

TEST(OriginListener, TheGroupsLoopbackListenerQualifies) {
  Server server([] { return listen_on(AF_INET, "127.0.0.1"); });
  ASSERT_NE(server.port(), 0);
  EXPECT_TRUE(origin_listener_owned(server.port(), server.group()));
  EXPECT_FALSE(origin_listener_owned(static_cast<std::uint16_t>(server.port() + 1), server.group()))
      << "another port";
  EXPECT_FALSE(origin_listener_owned(server.port(), ::getpgrp())) << "another group";
  EXPECT_FALSE(origin_listener_owned(0, server.group()));
  EXPECT_FALSE(origin_listener_owned(server.port(), 0));
  EXPECT_FALSE(origin_listener_owned(server.port(), -1));
}

TEST(OriginListener, AMemberOtherThanTheLeaderCounts) {
  Server server([] {
    // The leader listens, hands the socket to a worker of the same group and
    // closes its own copy: only the worker holds it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      return std::uint16_t{0};
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    if (::fork() == 0) {
      ::pause();
      ::_exit(0);
    }
    ::close(fd);
    return static_cast<std::uint16_t>(ntohs(a.sin_port));
  });
  ASSERT_NE(server.port(), 0);
  EXPECT_TRUE(origin_listener_owned(server.port(), server.group()));
}

TEST(OriginListener, OnlyAnIpv4LoopbackListenerWithoutReusePortQualifies) {
  struct Case {
    const char* name;
    std::function<std::uint16_t()> serve;
    bool owned;
  };
  const Case cases[] = {
      {"IPv6 loopback only", [] { return listen_on(AF_INET6, "::1"); }, false},
      {"any address", [] { return listen_on(AF_INET, "0.0.0.0"); }, false},
      {"dual stack", [] { return listen_on(AF_INET6, "::", 0, false, false); }, false},
      {"another loopback address", [] { return listen_on(AF_INET, "127.0.0.2"); }, false},
      {"reuse-port", [] { return listen_on(AF_INET, "127.0.0.1", 0, true); }, false},
      {"IPv4 and IPv6 loopback", [] {
         const std::uint16_t port = listen_on(AF_INET6, "::1");
         return port != 0 && listen_on(AF_INET, "127.0.0.1", port) == port ? port : std::uint16_t{0};
       }, true},
      {"a connection, not a listener", [] {
         // A listener in the child's own group is closed after one connection
         // to it is accepted; only connected sockets remain on the port.
         const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
         socklen_t length = sizeof a;
         ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
         ::listen(listener, 1);
         ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
         const int client = ::socket(AF_INET, SOCK_STREAM, 0);
         ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
         const int accepted = ::accept(listener, nullptr, nullptr);
         (void)accepted;
         ::close(listener);
         return static_cast<std::uint16_t>(ntohs(a.sin_port));
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.serve);
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(origin_listener_owned(server.port(), server.group()), c.owned);
  }
}

// The answer where the host refuses to duplicate another process's socket.
TEST(OriginListener, ABindBesideTheListenerTellsWhetherItSharesThePort) {
  Server shared([] { return listen_on(AF_INET, "127.0.0.1", 0, true); });
  Server sole([] { return listen_on(AF_INET, "127.0.0.1"); });
  ASSERT_NE(shared.port(), 0);
  ASSERT_NE(sole.port(), 0);
  EXPECT_EQ(loopback_port_shareable(shared.port()), true);
  EXPECT_EQ(loopback_port_shareable(sole.port()), false);
  // The probe took nothing: the sole listener still qualifies.
  EXPECT_TRUE(origin_listener_owned(sole.port(), sole.group()));
}

}  // namespace
}  // namespace zarim
