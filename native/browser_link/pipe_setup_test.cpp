/*
 * Exercises the steps that must succeed before two processes can exchange frames: a private
 * listening socket, a pipe that carries the key, process id checks at accept and connect, and
 * sessions derived alike at both ends. It works on real sockets, pipes and forked children; where
 * a wait has to run out, a fake AcceptTiming moves the clock instead of sleeping. The whole order
 * appears once, in the test of the started runner: listener and key pipe, fork, then key,
 * connection, session and hello in the child against accept, session and read in the parent.
 * Refusals are told apart by their BrowserErrorCode.
 */
#include "native/browser_link/pipe_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <vector>

#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/socket_address.h"
#include "native/browser_link/frame_io.h"
#include "native/browser_link/testing/contract_fixtures.h"

namespace zarim::browser_link {
namespace {


// Runs `body` in a child process and returns its exit status.
template <class Body>
int run_child(Body body, pid_t* pid_out = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (pid_out) *pid_out = pid;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

SecretBytes key_of(std::uint8_t fill) {
  SecretBytes key(32);
  std::memset(key.data(), fill, 32);
  return key;
}

TEST(BindingDigest, MatchesTheIndependentVector) {
  // testdata/make_vectors.py
  EXPECT_EQ(hex_encode(session_binding_digest(testing::kSessionId)),
            "e19f7add9ecc2174e8d6d8743f7ac5d6a1749b2d25ad3ba9ea8fdb4cf951b93e");
}

TEST(PipeSession, BothEndsAgreeAndBadValuesCleanseTheKey) {
  RunNonce nonce{};
  nonce[0] = 1;
  Bytes32 workspace{};
  workspace[0] = 2;
  // Each end gets a key buffer of its own with equal bytes, as two processes would, so the
  // comparison below is between separately held keys.
  SecretBytes app_key = key_of(7);
  SecretBytes runner_key = key_of(7);
  RunnerPipeSession app, runner;
  ASSERT_EQ(new_pipe_session(app_key, nonce, 3, workspace, testing::kSessionId, app), kOk);
  ASSERT_EQ(runner_binding_digest(runner_key, nonce, 3, workspace, testing::kSessionId, runner), kOk);
  EXPECT_EQ(app.binding_digest, runner.binding_digest);
  EXPECT_EQ(app.key.bytes(), runner.key.bytes());
  // The two ends must mirror each other: what one sends as direction 1 the other expects as its
  // peer's direction 1.
  EXPECT_EQ(app.own_direction, 1);
  EXPECT_EQ(app.peer_direction, 2);
  EXPECT_EQ(runner.own_direction, 2);
  EXPECT_EQ(runner.peer_direction, 1);
  EXPECT_EQ(app.outgoing_sequence, 1u);
  EXPECT_EQ(app.expected_sequence, 1u);
  drop_pipe_session(app);
  EXPECT_EQ(app.key.size(), 0u);
  EXPECT_TRUE(app.session_id.empty());

  struct Case {
    const char* name;
    std::string session_id;
    std::uint64_t generation;
    RunNonce nonce;
    Bytes32 workspace;
  };
  // Each row spoils one argument and keeps the others at values accepted above, so a refusal can
  // only come from the spoiled one.
  const Case cases[] = {
      {"session id of 129", std::string(129, 's'), 3, nonce, workspace},
      {"generation 0", testing::kSessionId, 0, nonce, workspace},
      {"zero nonce", testing::kSessionId, 3, RunNonce{}, workspace},
      {"zero workspace digest", testing::kSessionId, 3, nonce, Bytes32{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key for each row, because a refused call leaves the key it was given empty.
    SecretBytes key = key_of(9);
    RunnerPipeSession s;
    EXPECT_EQ(new_pipe_session(key, c.nonce, c.generation, c.workspace, c.session_id, s),
              BrowserErrorCode::kRequestInvalid);
    EXPECT_EQ(key.size(), 0u);
  }
}

TEST(RandomIds, FormAndNonZero) {
  std::string id;
  ASSERT_EQ(new_prefixed_random_id("browser-session", id), kOk);
  // 32 hexadecimal digits stand for 16 random bytes, so two ids made in a row are expected to
  // differ.
  EXPECT_TRUE(std::regex_match(id, std::regex("^browser-session-[0-9a-f]{32}$"))) << id;
  std::string other;
  ASSERT_EQ(new_prefixed_random_id("browser-session", other), kOk);
  EXPECT_NE(id, other);
}

TEST(RunnerListener, CreatesAPrivateSocketAndRemovesIt) {
  RunnerListener listener;
  ASSERT_EQ(create_runner_listener(listener), kOk);
  // The process id and 32 hexadecimal digits make the name. With a seven-digit id the socket path
  // is 23 + 7 + 1 + 32 + 12 = 75 bytes, well under the limit checked below.
  const std::string expected_dir = "^/tmp/zarim-browser-ipc-" + std::to_string(::getpid()) + "-[0-9a-f]{32}$";
  EXPECT_TRUE(std::regex_match(listener.directory(), std::regex(expected_dir))) << listener.directory();
  EXPECT_EQ(listener.socket_path(), listener.directory() + "/runner.sock");
  EXPECT_LT(listener.socket_path().size(), 100u);
  struct stat st {};
  // lstat does not follow a link, so the modes read here and below belong to the entries
  // themselves.
  ASSERT_EQ(::lstat(listener.directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(listener.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_NE(::fcntl(listener.fd(), F_GETFD) & FD_CLOEXEC, 0);
  // Copied before the removal, so the last check does not depend on what the listener holds
  // afterwards.
  const std::string directory = listener.directory();
  remove_runner_listener(listener);
  EXPECT_FALSE(std::filesystem::exists(directory));
}

// In a folder of any length, out of /tmp: bound there, shown to the runner
// at its /tmp place, and nothing made in /tmp.
TEST(RunnerListener, MadeInAnotherFolderIsShownAtItsTmpPlace) {
  char pattern[] = "/tmp/zarim-link-folder-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // The path made by mkdtemp has 29 bytes, so the folder's has 29 + 1 + 120 = 150, more than the
  // 108 bytes of sun_path on Linux. A plain address could not name a socket in it.
  const std::filesystem::path folder = std::filesystem::path(pattern) / std::string(120, 'f');
  std::filesystem::create_directories(folder);
  RunnerListener listener;
  ASSERT_EQ(create_runner_listener(listener, folder.string()), kOk);
  // The last component is what the real and the shown path have in common; only the folder before
  // it differs.
  const std::string name = std::filesystem::path(listener.directory()).filename().string();
  EXPECT_EQ(std::filesystem::path(listener.directory()).parent_path(), folder);
  EXPECT_EQ(listener.socket_path(), listener.directory() + "/runner.sock");
  EXPECT_EQ(listener.shown_socket_path(), "/tmp/" + name + "/runner.sock");
  EXPECT_FALSE(std::filesystem::exists("/tmp/" + name));
  struct stat st {};
  ASSERT_EQ(::lstat(listener.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A client there reaches it.
  UniqueFd folder_fd(::open(listener.directory().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The address is built from the open directory and the short file name, since the full path
  // would not fit.
  const auto address = socket_address_in(folder_fd.get(), "runner.sock");
  ASSERT_TRUE(address);
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Nobody accepts here: connect on a listening stream socket returns once the connection is
  // queued.
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  remove_runner_listener(listener);
  // The listener's own directory must be gone, while the folder it was given stays for its owner
  // to delete.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::filesystem::remove_all(pattern);
}

// Gives each test a fresh root directory in which make() builds socket paths with a chosen name
// and modes. The root is removed with everything under it when the test ends.
class SocketPathCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-link-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A directory `name` under the root with a bound socket inside.
  std::string make(const std::string& name, mode_t directory_mode = 0700, mode_t socket_mode = 0600) {
    const std::string directory = root_ + "/" + name;
    // Made as 0700 so that bind can create the socket inside. The requested modes are set last
    // with chmod, which the umask does not affect, unlike mkdir and bind.
    EXPECT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const std::string path = directory + "/runner.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most all but the last byte is copied into a zeroed field, so the path stays terminated
    // even when it is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the file system entry, and closing the descriptor does not delete it. What
    // remains is a socket with no listener, enough for a check of its path and modes.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ::chmod(path.c_str(), socket_mode);
    ::chmod(directory.c_str(), directory_mode);
    return path;
  }

  std::string root_;
};

// The code tells which rule failed: kRequestInvalid for the form of the path,
// kAuthenticationFailed for modes or a link, kHostIoFailed for an entry that does not exist. Each
// refused path breaks one rule and keeps the others.
TEST_F(SocketPathCheck, ShapeOwnerAndModes) {
  EXPECT_EQ(check_runner_socket_path(make("zarim-browser-ipc-12-0af")), kOk);
  // Differs from the accepted name above only in its capital letters.
  EXPECT_EQ(check_runner_socket_path(make("zarim-browser-ipc-12-0AF")), BrowserErrorCode::kRequestInvalid);
  // Nothing has to follow the last hyphen, but the hyphen itself is required, as the next line
  // shows.
  EXPECT_EQ(check_runner_socket_path(make("zarim-browser-ipc-")), kOk);
  EXPECT_EQ(check_runner_socket_path(make("zarim-browser-ipcx")), BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(check_runner_socket_path(make("zarim-browser-ipc-1", 0750)), BrowserErrorCode::kAuthenticationFailed);
  EXPECT_EQ(check_runner_socket_path(make("zarim-browser-ipc-2", 0700, 0660)), BrowserErrorCode::kAuthenticationFailed);
  // Well formed but never created, so the failure comes from looking it up.
  EXPECT_EQ(check_runner_socket_path(root_ + "/zarim-browser-ipc-3/runner.sock"), BrowserErrorCode::kHostIoFailed);
  // This path does not exist either, yet the answer is about its form, so the form is judged
  // before a missing entry is.
  EXPECT_EQ(check_runner_socket_path("relative/zarim-browser-ipc-4/runner.sock"), BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(check_runner_socket_path(root_ + "/zarim-browser-ipc-5/other.sock"), BrowserErrorCode::kRequestInvalid);
  const std::string real = make("real-directory");
  // The link has an accepted name and leads to a directory and socket with accepted modes, so
  // being a link is the one reason left to refuse it.
  ASSERT_EQ(::symlink((root_ + "/real-directory").c_str(), (root_ + "/zarim-browser-ipc-6").c_str()), 0);
  EXPECT_EQ(check_runner_socket_path(root_ + "/zarim-browser-ipc-6/runner.sock"), BrowserErrorCode::kAuthenticationFailed);
  // The socket path fits only up to 99 bytes.
  const std::string prefix = root_ + "/zarim-browser-ipc-";
  // The root has 27 bytes and the prefix 27 + 19 = 46, so 99 - 46 - 12 = 41 digits are added,
  // where 12 is the length of "/runner.sock".
  const std::string path99 = make("zarim-browser-ipc-" + std::string(99 - prefix.size() - 12, '1'));
  EXPECT_EQ(path99.size(), 99u);
  EXPECT_EQ(check_runner_socket_path(path99), kOk);
}

TEST(KeyPipe, RunnerReadsExactlyThirtyTwoBytes) {
  SecretBytes key;
  UniqueFd read_end;
  // The key is already in the pipe when this returns, so the read below needs no second process.
  ASSERT_EQ(create_key_pipe(key, read_end), kOk);
  EXPECT_NE(::fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC, 0);
  SecretBytes received;
  // release() gives up ownership because read_session_key closes the descriptor it is given;
  // keeping it as well would close the number twice.
  ASSERT_EQ(read_session_key(read_end.release(), received), kOk);
  EXPECT_EQ(received.bytes(), key.bytes());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> content;
    BrowserErrorCode code;
  };
  // Too short, too long, right length but all zero, and good. The first three give three different
  // codes, so a stream that ends early is not confused with one that carries more than a key.
  const Case cases[] = {
      {"31 bytes", std::vector<std::uint8_t>(31, 1), BrowserErrorCode::kHostIoFailed},
      {"33 bytes", std::vector<std::uint8_t>(33, 1), BrowserErrorCode::kAuthenticationFailed},
      {"32 zero bytes", std::vector<std::uint8_t>(32, 0), BrowserErrorCode::kRequestInvalid},
      {"32 bytes", std::vector<std::uint8_t>(32, 1), kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // These few bytes fit in the pipe's buffer, so the write does not block with nobody reading
    // yet. The write end is then closed, which lets the reader of 31 bytes meet the end of the
    // stream instead of waiting for one more.
    ASSERT_EQ(::write(fds[1], c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    ::close(fds[1]);
    SecretBytes k;
    EXPECT_EQ(read_session_key(fds[0], k), c.code);
    // Checked for each row, so the descriptor is closed on refusal as well as on success.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the descriptor is closed";
  }
  SecretBytes k;
  // A standard stream is refused and, unlike the descriptors above, left open; the next line makes
  // sure of that.
  EXPECT_EQ(read_session_key(2, k), BrowserErrorCode::kRequestInvalid);
  EXPECT_NE(::fcntl(2, F_GETFD), -1);
  // A character device, not a pipe: it is refused with another code than a pipe that ends too
  // soon.
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(read_session_key(file, k), BrowserErrorCode::kAuthenticationFailed);
}

TEST(Accept, TheStartedRunnerConnectsAndSpeaks) {
  RunnerListener listener;
  ASSERT_EQ(create_runner_listener(listener), kOk);
  SecretBytes key;
  UniqueFd read_end;
  ASSERT_EQ(create_key_pipe(key, read_end), kOk);
  RunNonce nonce{};
  nonce[3] = 3;
  Bytes32 workspace{};
  workspace[4] = 4;
  // Read before the fork, since getpid() in the child would give the child's own id.
  const pid_t parent = ::getpid();
  const std::string socket_path = listener.socket_path();
  const int key_fd = read_end.get();

  // The child leaves through _exit at each step, so it runs neither the rest of the tests nor the
  // destructors of objects copied by the fork. Its status, 1 to 4, names the step that failed.
  const pid_t child = ::fork();
  if (child == 0) {
    // The runner: key, socket, session, hello.
    SecretBytes runner_key;
    // A duplicate is passed because the call closes its descriptor, while the child's copy of
    // read_end still owns the original number.
    if (read_session_key(::dup(key_fd), runner_key) != kOk) ::_exit(1);
    UniqueFd socket;
    if (connect_parent_socket(socket_path, parent, socket) != kOk) ::_exit(2);
    RunnerPipeSession session;
    // The nonce, generation 5, workspace and session id must equal those the parent uses below, or
    // the two ends would not agree on the binding digest.
    if (runner_binding_digest(runner_key, nonce, 5, workspace, testing::kSessionId, session) != kOk) ::_exit(3);
    const auto now = system_wall_clock_ms();
    if (write_runner_frame(session, socket.get(), RunnerHello{static_cast<std::uint32_t>(::getpid()),
                                                              static_cast<std::uint32_t>(parent), Bytes32{1}},
                           now, now + kRunnerDeadlineMillis) != kOk) {
      ::_exit(4);
    }
    ::_exit(0);
  }
  // The parent has no use for the read end once the child holds its inherited copy.
  read_end.reset();
  UniqueFd connection;
  // The child's id is the one expected; a connection from another process would be closed and the
  // wait would go on.
  ASSERT_EQ(accept_runner_connection(listener.fd(), child, connection), kOk);
  ASSERT_EQ(set_pipe_receive_timeout(connection.get()), kOk);
  RunnerPipeSession session;
  ASSERT_EQ(new_pipe_session(key, nonce, 5, workspace, testing::kSessionId, session), kOk);
  Message hello;
  EXPECT_EQ(read_runner_message(session, connection.get(), system_wall_clock_ms, hello), kOk);
  // Has to stop the test on failure, since std::get throws on another alternative.
  ASSERT_TRUE(std::holds_alternative<RunnerHello>(hello));
  EXPECT_EQ(std::get<RunnerHello>(hello).process_id, static_cast<std::uint32_t>(child));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A connection to `path`; invalid when it is refused.
UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

// Other processes that can name the socket connect before the runner: one
// leaves at once, one stays connected, one stays and writes. Each is closed
// unread and the runner's own connection, coming last, is the one accepted.
TEST(Accept, OtherProcessesAreClosedAndTheRunnerIsStillAccepted) {
  RunnerListener listener;
  ASSERT_EQ(create_runner_listener(listener), kOk);
  const std::string path = listener.socket_path();
  // This process is not the runner.
  std::vector<UniqueFd> held;
  // All three are queued, in this order, before accept is called. The one that leaves is closed at
  // the end of its turn, so accept meets a connection whose other end has already gone.
  for (const char* kind : {"leaves", "stays", "writes"}) {
    UniqueFd fd = connect_to(path);
    ASSERT_TRUE(fd.valid()) << kind;
    if (std::string_view(kind) == "writes") {
      // These bytes must never be read by the accepting side; they also explain why a reset is
      // allowed further down.
      ASSERT_EQ(::send(fd.get(), "hello", 5, MSG_NOSIGNAL), 5);
    }
    if (std::string_view(kind) != "leaves") held.push_back(std::move(fd));
  }
  // The runner connects once the strangers' connections are queued.
  const pid_t runner = ::fork();
  if (runner == 0) {
    // Opened after the fork, so that the connection belongs to the runner's process id and not to
    // this one's.
    UniqueFd fd = connect_to(path);
    if (!fd || ::send(fd.get(), "r", 1, MSG_NOSIGNAL) != 1) ::_exit(2);
    ::_exit(0);
  }
  UniqueFd connection;
  EXPECT_EQ(accept_runner_connection(listener.fd(), runner, connection), kOk);
  char first = 0;
  // The strangers sent nothing or "hello", so an 'r' can only come from the runner. It stays
  // readable even if the runner has already exited.
  EXPECT_EQ(::recv(connection.get(), &first, 1, 0), 1);
  EXPECT_EQ(first, 'r') << "the connection accepted is the runner's";
  // Closed before the runner's was taken: the end, or a reset where the
  // stranger's bytes were left unread.
  for (auto& fd : held) {
    char byte = 0;
    // MSG_DONTWAIT turns a connection wrongly left open into a failed check, where a blocking read
    // would hang.
    const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "a stranger's connection is left open";
  }
  int status = 0;
  ::waitpid(runner, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With only strangers connecting, the wait ends at the same bound as with
// nobody: a stream of them neither ends it early nor holds it past it.
TEST(Accept, OnlyStrangersExpireAtTheSameBound) {
  RunnerListener listener;
  ASSERT_EQ(create_runner_listener(listener), kOk);
  auto now = std::chrono::steady_clock::time_point{};
  const auto deadline = now + kAcceptDeadline;
  AcceptTiming timing;
  std::vector<UniqueFd> strangers;
  // Every read of the clock finds one more stranger waiting, and a second
  // gone by.
  timing.now = [&] {
    // The descriptors are kept so that the strangers stay connected instead of leaving the queue
    // as closed ones.
    strangers.push_back(connect_to(listener.socket_path()));
    // The reading handed out is the time before the step: the first call gives 0 s and leaves the
    // clock at 1 s.
    const auto at = now;
    now += std::chrono::seconds(1);
    return at;
  };
  timing.pause = [&](std::chrono::milliseconds step) { now += step; };
  UniqueFd connection;
  // All the strangers are this very process, so an id 100000 higher matches none of them.
  EXPECT_EQ(accept_runner_connection(listener.fd(), ::getpid() + 100000, connection, timing),
            BrowserErrorCode::kDeadlineExpired);
  EXPECT_FALSE(connection.valid());
  EXPECT_GE(now, deadline);
  // The clock runs a second ahead of the last reading, so the reading that finds the time used up
  // also moves it on. Two seconds leave room for that and no more.
  EXPECT_LE(now, deadline + std::chrono::seconds(2));
}

TEST(Accept, NoConnectionWithinThirtySecondsExpires) {
  RunnerListener listener;
  ASSERT_EQ(create_runner_listener(listener), kOk);
  auto now = std::chrono::steady_clock::time_point{};
  int pauses = 0;
  AcceptTiming timing;
  timing.now = [&] { return now; };
  // Time moves only here, so the number of pauses shows how the whole wait was divided.
  timing.pause = [&](std::chrono::milliseconds step) {
    ++pauses;
    now += step;
  };
  UniqueFd connection;
  EXPECT_EQ(accept_runner_connection(listener.fd(), 1234, connection, timing),
            BrowserErrorCode::kDeadlineExpired);
  // Ties the length of one pause to the length of the wait: changing either alone changes this
  // count.
  EXPECT_EQ(pauses, 3000);
  // Id 0 is refused as a bad request, not waited for. This call has no fake timing, so a wait
  // would take real time.
  EXPECT_EQ(accept_runner_connection(listener.fd(), 0, connection), BrowserErrorCode::kRequestInvalid);
}

TEST(Connect, RefusesAWrongParentOrPath) {
  RunnerListener listener;
  ASSERT_EQ(create_runner_listener(listener), kOk);
  UniqueFd fd;
  // The listener belongs to this process, so a parent id 100000 higher cannot match, although the
  // path is good.
  EXPECT_EQ(connect_parent_socket(listener.socket_path(), ::getpid() + 100000, fd),
            BrowserErrorCode::kAuthenticationFailed);
  // Here the parent id is right and the directory's name is not, so the refusal is about the path.
  EXPECT_EQ(connect_parent_socket("/tmp/x/runner.sock", ::getpid(), fd), BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(connect_parent_socket(listener.socket_path(), ::getpid(), fd), kOk)
      << "this process is the listener's own";
  UniqueFd duplicate;
  ASSERT_EQ(duplicate_pipe_socket(fd.get(), duplicate), kOk);
  // Numbers 0 to 2 are the standard streams, which the duplicate must not take.
  EXPECT_GE(duplicate.get(), 3);
  // The flag belongs to a descriptor, not to the open socket, so a plain dup would lose it.
  EXPECT_NE(::fcntl(duplicate.get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace zarim::browser_link
