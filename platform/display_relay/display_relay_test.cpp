#include "platform/display_relay/display_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/display_grant/display_grant.h"
#include "platform/gtk_shell/testing/desktop_session.h"
#include "platform/gtk_shell/testing/wait_for.h"
#include "platform/sandbox/descriptor_message.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const Bytes kCookie = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

void set_timeout(int fd) {
  timeval t{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

UniqueFd listen_at(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = address_of(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = address_of(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  set_timeout(fd.get());
  return fd;
}

bool write_all(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Exactly `size` bytes, or fewer when the stream ends (or times out) first.
Bytes read_exactly(int fd, std::size_t size) {
  Bytes out(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out.data() + done, size - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// True when the stream ends (before the time-out) with nothing more on it: a
// close, or a reset (a connection the relay had not yet accepted).
bool ends(int fd) {
  std::uint8_t byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A connection the fake display has waiting, without waiting for one.
UniqueFd pending_connection(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return UniqueFd();
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (fd) set_timeout(fd.get());
  return fd;
}

UniqueFd accept_one(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return UniqueFd();
  return pending_connection(listener);
}

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

void put16(Bytes& out, std::size_t at, std::size_t value, bool msb) {
  out[at + (msb ? 0 : 1)] = static_cast<std::uint8_t>(value >> 8);
  out[at + (msb ? 1 : 0)] = static_cast<std::uint8_t>(value & 0xff);
}

// A connection setup as a client writes it.
Bytes setup(char order, const std::string& name, const Bytes& data, std::uint16_t major = 11, std::uint16_t minor = 0) {
  const bool msb = order == 'B';
  const auto pad = [](std::size_t n) { return (n + 3) / 4 * 4; };
  Bytes out(12 + pad(name.size()) + pad(data.size()), 0);
  out[0] = static_cast<std::uint8_t>(order);
  put16(out, 2, major, msb);
  put16(out, 4, minor, msb);
  put16(out, 6, name.size(), msb);
  put16(out, 8, data.size(), msb);
  std::memcpy(out.data() + 12, name.data(), name.size());
  std::memcpy(out.data() + 12 + pad(name.size()), data.data(), data.size());
  return out;
}

// Connects for the test from a process that leads a session of its own, as
// the nested server's run does; the relay serves only such a session. This
// test's own session is never the one served: where its leader lies outside
// the PID namespace (a container's test runner), it reads as session 0.
// The member is forked before the relay exists, so it holds no copy of the
// relay's sockets (a close by the relay would not end the connection), and
// uses only async-signal-safe calls; it lives until the fixture ends, since
// the relay checks a peer while it is alive.
class SessionMember {
 public:
  SessionMember() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pair[0]);
      ::setsid();
      serve(pair[1]);
    }
    ::close(pair[1]);
    if (pid_ > 0) channel_.reset(pair[0]);
    else ::close(pair[0]);
  }
  ~SessionMember() {
    channel_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  SessionMember(const SessionMember&) = delete;
  SessionMember& operator=(const SessionMember&) = delete;

  // The session's id: its leader's pid. Zero when the member did not start.
  pid_t session() const { return channel_ ? pid_ : 0; }

  // A connection the member made to `path`, or none when it could not.
  UniqueFd connect(const std::string& path) {
    if (!channel_ || ::send(channel_.get(), path.data(), path.size(), MSG_NOSIGNAL) < 0) return UniqueFd();
    const int fd = receive_descriptor(channel_.get());
    if (fd < 0) return UniqueFd();
    set_timeout(fd);
    return UniqueFd(fd);
  }

 private:
  // Each message names a path; the answer carries the connection, or nothing.
  [[noreturn]] static void serve(int channel) {
    char path[4096];
    for (;;) {
      const ssize_t n = ::recv(channel, path, sizeof path - 1, 0);
      if (n <= 0) ::_exit(0);
      path[n] = '\0';
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // A path longer than a socket address is reached from its folder.
      const char* name = path;
      if (static_cast<std::size_t>(n) >= sizeof address.sun_path) {
        char* slash = std::strrchr(path, '/');
        if (slash != nullptr) {
          *slash = '\0';
          name = ::chdir(path) == 0 ? slash + 1 : "";
        }
      }
      const std::size_t length = std::strlen(name);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const bool connected = fd >= 0 && length > 0 && length < sizeof address.sun_path &&
                             (std::memcpy(address.sun_path, name, length),
                              ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
      if (!send_descriptor(channel, connected ? fd : -1)) ::_exit(1);
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t pid_ = -1;
  UniqueFd channel_;
};

class DisplayRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-relay-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    display_ = listen_at(display_path());
    ASSERT_TRUE(display_);
    ASSERT_GT(member_.session(), 0);
  }
  void TearDown() override {
    if (relay_) relay_->stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string display_path() const { return (root_ / "display").string(); }
  std::string relay_path() const { return (root_ / "relay").string(); }

  // Serving the member's session unless `admit` is false.
  void start(DisplayRelayLimits limits = {}, bool admit = true) {
    auto started = DisplayRelay::start(relay_path(), display_path(), SecretBytes(Bytes(kCookie)), limits);
    ASSERT_TRUE(started.ok()) << started.error().message;
    relay_ = std::move(started).value();
    if (admit) relay_->admit_session(member_.session());
  }

  // A client whose setup has reached the display, and the display's end.
  // With `sender`, the client's bytes are written by that thread (which the
  // caller joins), while the display reads them.
  std::pair<UniqueFd, UniqueFd> relayed(const Bytes& client_setup, std::thread* sender = nullptr) {
    UniqueFd client = member_.connect(relay_path());
    EXPECT_TRUE(client);
    if (sender != nullptr) {
      *sender = std::thread([&client_setup, fd = client.get()] { EXPECT_TRUE(write_all(fd, client_setup)); });
    } else {
      EXPECT_TRUE(write_all(client.get(), client_setup));
    }
    UniqueFd server = accept_one(display_.get());
    EXPECT_TRUE(server);
    Bytes expected = setup(static_cast<char>(client_setup[0]), "MIT-MAGIC-COOKIE-1", kCookie);
    std::copy(client_setup.begin() + 2, client_setup.begin() + 6, expected.begin() + 2);  // the versions
    EXPECT_EQ(read_exactly(server.get(), expected.size()), expected);
    return {std::move(client), std::move(server)};
  }

  SessionMember member_;  // first, so that it is forked before anything else
  fs::path root_;
  UniqueFd display_;
  std::unique_ptr<DisplayRelay> relay_;
};

// The display receives the session's cookie whatever the client sent, in the
// client's byte order with its versions, followed by the client's own bytes;
// and every byte either side sends afterwards arrives intact.
TEST_F(DisplayRelayTest, ReplacesTheAuthorizationAndPassesTheRestIntact) {
  start();
  struct Case {
    std::string what;
    std::string name;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"none", "", {}},
      {"a forged cookie", "MIT-MAGIC-COOKIE-1", Bytes(16, 0xaa)},
      {"another scheme", "XDM-AUTHORIZATION-1", Bytes(24, 0x55)},
      {"a long one", std::string(kMaxAuthorizationField, 'n'), Bytes(kMaxAuthorizationField - 3, 0x77)},
  };
  unsigned seed = 1;
  for (const char order : {'B', 'l'}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(1, order) + " " + c.what);
      Bytes sent = setup(order, c.name, c.data, 11, 7);
      // Requests follow at once, in the same write: more than the relay
      // buffers, so that the setup is rewritten in a full buffer.
      const Bytes request = random_bytes(256 << 10, ++seed);
      sent.insert(sent.end(), request.begin(), request.end());
      std::thread sender;
      auto [client, server] = relayed(sent, &sender);
      sender.join();
      ASSERT_EQ(read_exactly(server.get(), request.size()), request);

      const Bytes down = random_bytes(3 << 20, ++seed);
      const Bytes up = random_bytes(2 << 20, ++seed);
      // Both ways at once: each direction is held back only by its reader.
      std::thread down_writer([&, fd = server.get()] { EXPECT_TRUE(write_all(fd, down)); });
      std::thread up_writer([&, fd = client.get()] { EXPECT_TRUE(write_all(fd, up)); });
      EXPECT_EQ(read_exactly(server.get(), up.size()), up);
      EXPECT_EQ(read_exactly(client.get(), down.size()), down);
      down_writer.join();
      up_writer.join();
      // Either side's close ends the other.
      server.reset();
      EXPECT_TRUE(ends(client.get()));
    }
  }
}

// A setup that arrives a byte at a time is read whole; what the client sends
// just before it closes still reaches the display.
TEST_F(DisplayRelayTest, ASetupInPiecesAndTheLastBytesBeforeAClose) {
  start();
  const Bytes sent = setup('l', "MIT-MAGIC-COOKIE-1", Bytes(16, 1));
  UniqueFd client = member_.connect(relay_path());
  ASSERT_TRUE(client);
  for (const auto byte : sent) ASSERT_TRUE(write_all(client.get(), {byte}));
  UniqueFd server = accept_one(display_.get());
  ASSERT_TRUE(server);
  const Bytes expected = setup('l', "MIT-MAGIC-COOKIE-1", kCookie);
  EXPECT_EQ(read_exactly(server.get(), expected.size()), expected);
  const Bytes last = random_bytes(200 << 10, 9);
  std::thread writer([&] {
    EXPECT_TRUE(write_all(client.get(), last));
    client.reset();
  });
  EXPECT_EQ(read_exactly(server.get(), last.size()), last);
  writer.join();
  EXPECT_TRUE(ends(server.get()));
}

// A setup the relay cannot read whole is refused before the display is
// contacted: the client's connection ends and the display sees none.
TEST_F(DisplayRelayTest, RefusesASetupItCannotRead) {
  DisplayRelayLimits limits;
  limits.setup_deadline = std::chrono::milliseconds(300);
  start(limits);
  struct Case {
    std::string what;
    Bytes sent;
    bool close_after;  // the client closes its side after sending
  };
  Bytes oversized_name = setup('B', "", {});
  put16(oversized_name, 6, kMaxAuthorizationField + 1, true);
  Bytes oversized_data = setup('l', "MIT-MAGIC-COOKIE-1", {});
  put16(oversized_data, 8, 0xffff, false);
  Bytes truncated = setup('l', "MIT-MAGIC-COOKIE-1", Bytes(16, 2));
  truncated.resize(truncated.size() - 5);
  const std::vector<Case> cases = {
      {"truncated, then closed", truncated, true},
      {"truncated, then silent past the deadline", truncated, false},
      {"a header alone, then silent", Bytes(truncated.begin(), truncated.begin() + 6), false},
      {"an oversized name", oversized_name, false},
      {"oversized data", oversized_data, false},
      {"no byte order", setup('X', "", {}), false},
      {"nothing, then silent", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd client = member_.connect(relay_path());
    ASSERT_TRUE(client);
    ASSERT_TRUE(write_all(client.get(), c.sent));
    if (c.close_after) ::shutdown(client.get(), SHUT_WR);
    EXPECT_TRUE(ends(client.get()));
    EXPECT_FALSE(pending_connection(display_.get())) << "the display was contacted";
  }
}

// Connections beyond the cap are closed at once; those within keep working.
TEST_F(DisplayRelayTest, ClosesConnectionsBeyondTheCap) {
  DisplayRelayLimits limits;
  limits.max_connections = 2;
  start(limits);
  auto first = relayed(setup('l', "", {}));
  auto second = relayed(setup('B', "", {}));
  UniqueFd third = member_.connect(relay_path());
  ASSERT_TRUE(third);
  EXPECT_TRUE(ends(third.get()));
  EXPECT_TRUE(write_all(first.first.get(), {1, 2, 3, 4}));
  EXPECT_EQ(read_exactly(first.second.get(), 4), (Bytes{1, 2, 3, 4}));
  // Room again once one has ended.
  first.first.reset();
  EXPECT_TRUE(ends(first.second.get()));
  // (The relay closes the display's end only once it has let the connection go.)
  auto fourth = relayed(setup('l', "", {}));
  EXPECT_TRUE(write_all(fourth.second.get(), {5, 6}));
  EXPECT_EQ(read_exactly(fourth.first.get(), 2), (Bytes{5, 6}));
}

// A display that reads nothing holds the client back: the relay buffers a
// bounded amount and then stops reading.
TEST_F(DisplayRelayTest, BuffersABoundedAmount) {
  start();
  auto [client, server] = relayed(setup('l', "", {}));
  ASSERT_EQ(::fcntl(client.get(), F_SETFL, O_NONBLOCK), 0);
  const Bytes chunk(64 << 10, 0x5a);
  std::size_t written = 0;
  // The socket buffers on both sides of the relay and its own hold this
  // much at most; an unbounded relay takes everything.
  constexpr std::size_t kBound = 8 << 20;
  while (written < 4 * kBound) {
    pollfd p{client.get(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) != 1) break;  // held back
    const ssize_t n = ::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  EXPECT_LT(written, kBound);
  // And what was held back still arrives once the display reads.
  const Bytes arrived = read_exactly(server.get(), written);
  EXPECT_EQ(arrived.size(), written);
}

// Stopping with live connections returns, ends every one of them, and
// removes the socket.
TEST_F(DisplayRelayTest, StopEndsLiveConnectionsAndJoins) {
  start();
  auto first = relayed(setup('l', "", {}));
  auto second = relayed(setup('B', "MIT-MAGIC-COOKIE-1", Bytes(16, 3)));
  UniqueFd waiting = member_.connect(relay_path());  // still in its setup
  ASSERT_TRUE(waiting);
  relay_->stop();
  EXPECT_TRUE(ends(first.first.get()));
  EXPECT_TRUE(ends(first.second.get()));
  EXPECT_TRUE(ends(second.first.get()));
  EXPECT_TRUE(ends(second.second.get()));
  EXPECT_TRUE(ends(waiting.get()));
  EXPECT_FALSE(fs::exists(relay_path()));
  EXPECT_FALSE(connect_to(relay_path()));
  relay_->stop();  // a second stop does nothing
}

// Only the served session's processes get through, even those that connected
// before it was named; any other process (this test's, another session's,
// as a command run of the application would be) is closed without a byte,
// before or after, and the display never sees it.
TEST_F(DisplayRelayTest, ServesTheAdmittedSessionAlone) {
  start({}, false);
  UniqueFd early = connect_to(relay_path());
  ASSERT_TRUE(early);
  ASSERT_TRUE(write_all(early.get(), setup('l', "", {})));
  UniqueFd served = member_.connect(relay_path());
  ASSERT_TRUE(served);
  ASSERT_TRUE(write_all(served.get(), setup('B', "", {})));

  relay_->admit_session(member_.session());
  EXPECT_TRUE(ends(early.get()));
  UniqueFd server = accept_one(display_.get());
  ASSERT_TRUE(server);
  const Bytes expected = setup('B', "MIT-MAGIC-COOKIE-1", kCookie);
  EXPECT_EQ(read_exactly(server.get(), expected.size()), expected);
  UniqueFd late = connect_to(relay_path());
  ASSERT_TRUE(late);
  write_all(late.get(), setup('l', "", {}));  // it may be closed already
  EXPECT_TRUE(ends(late.get()));
  EXPECT_FALSE(pending_connection(display_.get()));
}

// Other processes that can name the socket connect before the session is
// named and after, more of them than there are places: the session's own
// connections are served all the same, and every other one is closed.
TEST_F(DisplayRelayTest, OtherProcessesTakeNoPlaceOfTheSession) {
  DisplayRelayLimits limits;
  limits.max_connections = 2;
  start(limits, false);
  std::vector<UniqueFd> strangers;
  const auto crowd = [&] {
    for (int i = 0; i < 4; ++i) {
      strangers.push_back(connect_to(relay_path()));
      ASSERT_TRUE(strangers.back());
      write_all(strangers.back().get(), setup('l', "", {}));  // it may be closed already
    }
  };
  ASSERT_NO_FATAL_FAILURE(crowd());
  UniqueFd first = member_.connect(relay_path());
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_all(first.get(), setup('B', "", {})));
  relay_->admit_session(member_.session());
  UniqueFd first_server = accept_one(display_.get());
  ASSERT_TRUE(first_server) << "the session's connection made while others held every place is not served";
  const Bytes expected = setup('B', "MIT-MAGIC-COOKIE-1", kCookie);
  EXPECT_EQ(read_exactly(first_server.get(), expected.size()), expected);

  ASSERT_NO_FATAL_FAILURE(crowd());
  auto second = relayed(setup('l', "", {}));
  EXPECT_TRUE(write_all(second.second.get(), {7, 8}));
  EXPECT_EQ(read_exactly(second.first.get(), 2), (Bytes{7, 8}));
  for (auto& fd : strangers) EXPECT_TRUE(ends(fd.get()));
  EXPECT_FALSE(pending_connection(display_.get()));
}

// A socket address holds 107 bytes; a temporary folder's path may be longer.
TEST_F(DisplayRelayTest, ListensAtAPathLongerThanASocketAddress) {
  fs::path deep = root_;
  while (deep.string().size() < 200) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  const std::string path = (deep / "X1").string();
  auto started = DisplayRelay::start(path, display_path(), SecretBytes(Bytes(kCookie)));
  ASSERT_TRUE(started.ok()) << started.error().message;
  started.value()->admit_session(member_.session());
  EXPECT_TRUE(fs::is_socket(path));
  // Reached as a client would reach it, from its folder.
  UniqueFd client = member_.connect(path);
  ASSERT_TRUE(client);
  ASSERT_TRUE(write_all(client.get(), setup('l', "", {})));
  UniqueFd server = accept_one(display_.get());
  ASSERT_TRUE(server);
  const Bytes expected = setup('l', "MIT-MAGIC-COOKIE-1", kCookie);
  EXPECT_EQ(read_exactly(server.get(), expected.size()), expected);
  started.value()->stop();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(DisplayRelayTest, StartRefusesAnExistingFileAndAnEmptyCookie) {
  { std::ofstream(relay_path()) << "kept"; }
  auto taken = DisplayRelay::start(relay_path(), display_path(), SecretBytes(Bytes(kCookie)));
  EXPECT_FALSE(taken.ok());
  EXPECT_TRUE(fs::is_regular_file(relay_path()));
  fs::remove(relay_path());
  auto empty = DisplayRelay::start(relay_path(), display_path(), SecretBytes());
  EXPECT_FALSE(empty.ok());
  EXPECT_FALSE(fs::exists(relay_path()));
}

using XConnection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// An X client on a connection to the relay (its authorization replaced);
// null when there is none or it is closed before it is set up.
XConnection x_client_on(UniqueFd fd) {
  if (!fd) return XConnection(nullptr, &xcb_disconnect);
  XConnection connection(xcb_connect_to_fd(fd.release(), nullptr), &xcb_disconnect);
  if (xcb_connection_has_error(connection.get()) != 0) connection.reset();
  return connection;
}

bool has_xtest(xcb_connection_t* connection) {
  auto* reply = xcb_query_extension_reply(connection, xcb_query_extension(connection, 5, "XTEST"), nullptr);
  const bool present = reply != nullptr && reply->present != 0;
  std::free(reply);
  return present;
}

using testing::wait_for;

// Once the session's authorization is gone (revoked here by another trusted
// client; forgotten, or the display restarted, alike), the relay passes no
// connection: a display that admits the user's processes by host, or one
// without access control, would take one with the forgotten cookie as a
// trusted client.
TEST_F(DisplayRelayTest, PassesNothingOnceTheAuthorizationIsGone) {
  using testing::XAccess;
  // A client's setup written to a connection the relay has closed.
  ::signal(SIGPIPE, SIG_IGN);
  for (const XAccess access : {XAccess::kCookieOrLocalUser, XAccess::kNone}) {
    SCOPED_TRACE(access == XAccess::kNone ? "without access control" : "admitting the user by host");
    auto desktop = testing::DesktopSession::start(800, 600, access, ::getuid());
    ASSERT_NE(desktop, nullptr);
    ::setenv("XAUTHORITY", desktop->authority().c_str(), 1);
    auto granted = grant_untrusted_display(desktop->display());
    ASSERT_TRUE(granted.ok()) << granted.error().message;
    DisplayGrant grant = std::move(granted).value();
    const std::string socket = "/tmp/.X11-unix/X" + desktop->display().substr(1);
    const std::string listen = (root_ / ("X-" + std::to_string(static_cast<int>(access)))).string();
    auto started = DisplayRelay::start(listen, socket, SecretBytes(std::vector<std::uint8_t>(
                                                           grant.cookie.data(), grant.cookie.data() + grant.cookie.size())),
                                       {}, grant.in_use);
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto relay = std::move(started).value();
    relay->admit_session(member_.session());

    XConnection before = x_client_on(member_.connect(listen));
    ASSERT_TRUE(before);
    EXPECT_FALSE(has_xtest(before.get())) << "untrusted while the authorization lives";

    DisplayGrant other{desktop->display(), grant.id, SecretBytes(),
                       std::shared_ptr<xcb_connection_t>(xcb_connect(desktop->display().c_str(), nullptr),
                                                         &xcb_disconnect),
                       nullptr};
    ASSERT_TRUE(revoke_display_grant(other));
    bool trusted = false;
    EXPECT_TRUE(wait_for([&] {
      XConnection after = x_client_on(member_.connect(listen));
      trusted = trusted || (after && has_xtest(after.get()));
      return !after;
    })) << "a connection is still passed";
    EXPECT_FALSE(trusted) << "a connection through the relay was trusted";
    EXPECT_TRUE(wait_for([&] {
      std::free(xcb_get_input_focus_reply(before.get(), xcb_get_input_focus(before.get()), nullptr));
      return xcb_connection_has_error(before.get()) != 0;
    }));
    relay->stop();
    grant.in_use.reset();
    grant.connection.reset();
  }
}

}  // namespace
}  // namespace zarim
