#pragma once
// Setting up the runner link: the private socket, the key pipe, the peer
// checks and the session values both ends derive. Every operation answers kOk
// or a code: kRequestInvalid for a value that breaks a rule,
// kAuthenticationFailed for an unexpected peer, owner or descriptor type,
// kDeadlineExpired for the accept deadline, kHostIoFailed for a failed system
// call. The key never appears in a message, a log or an error.
//
// Linux: the peer's pid, uid and gid come from one SO_PEERCRED; there is no
// SO_NOSIGPIPE, so every send uses MSG_NOSIGNAL (see socket_io.h) and both
// programs ignore SIGPIPE.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/src/lib/secret_buffer.h"
#include "desktop/src/lib/unique_fd.h"
#include "native/browser_link/contract_records.h"
#include "native/browser_link/pipe_session.h"

namespace zarim::browser_link {

inline constexpr std::string_view kSocketDirectoryPrefix = "zarim-browser-ipc-";
inline constexpr std::string_view kSocketFileName = "runner.sock";
inline constexpr std::string_view kBindingLabel = "zarim-code/browser-runner/binding/v1";
inline constexpr std::chrono::seconds kAcceptDeadline{30};
inline constexpr std::chrono::seconds kPipeSendTimeout{65};
inline constexpr std::chrono::seconds kPipeReceiveTimeout{65};

// The application's listening socket in its private directory
// ("/tmp/zarim-browser-ipc-<pid>-<32 hex>", 0700; "runner.sock", 0600). The
// socket file and the directory are removed when the listener goes.
//
// The directory may instead be made in another folder, out of every other
// process's reach, and shown to the runner at its place in /tmp: the
// socket's path is then where it is, its shown path where the runner
// connects.
class RunnerListener {
 public:
  RunnerListener() = default;
  RunnerListener(std::string directory, std::string socket_path, UniqueFd fd,
                 std::string shown_socket_path = {})
      : directory_(std::move(directory)), socket_path_(std::move(socket_path)),
        shown_socket_path_(shown_socket_path.empty() ? socket_path_ : std::move(shown_socket_path)),
        fd_(std::move(fd)) {}
  RunnerListener(RunnerListener&& other) noexcept;
  RunnerListener& operator=(RunnerListener&& other) noexcept;
  ~RunnerListener() { remove(); }

  const std::string& directory() const { return directory_; }
  const std::string& socket_path() const { return socket_path_; }
  // The "/tmp/zarim-browser-ipc-…/runner.sock" the runner is given.
  const std::string& shown_socket_path() const { return shown_socket_path_; }
  int fd() const { return fd_.get(); }

  // Removes the socket file, then the directory, then closes the descriptor;
  // errors are ignored. A second call does nothing.
  void remove();

 private:
  std::string directory_;
  std::string socket_path_;
  std::string shown_socket_path_;
  UniqueFd fd_;
};

// In /tmp, or, with `folder`, in that folder (a path of any length).
BrowserErrorCode create_runner_listener(RunnerListener& out, const std::string& folder = {});
// Shape of the path, then owner, type and mode of its directory and socket.
BrowserErrorCode check_runner_socket_path(std::string_view path);
inline void remove_runner_listener(RunnerListener& listener) { listener.remove(); }

// A fresh, non-zero 32-byte key written into a new pipe whose write end is then
// closed. Both ends are close-on-exec: the read end reaches the runner only
// through its own spawn's dup2 to descriptor 3, never through another child
// started meanwhile.
BrowserErrorCode create_key_pipe(SecretBytes& key, UniqueFd& read_end);

// The monotonic clock and the pause between accept attempts, injectable so
// that the deadline can be shown without waiting for it.
struct AcceptTiming {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> pause;  // default: sleep
};

// One connection from `runner_pid`, running as this user and group, within
// 30 seconds. A connection from any other process is closed unread and the
// wait goes on; `runner_pid` itself as another user or group ends it
// (kAuthenticationFailed).
BrowserErrorCode accept_runner_connection(int listen_fd, pid_t runner_pid, UniqueFd& out,
                                          const AcceptTiming& timing = {});

// Blocking, no receive time-out, 65 s send time-out. The same on both ends.
BrowserErrorCode configure_pipe_socket(int fd);
inline BrowserErrorCode configure_runner_socket(int fd) { return configure_pipe_socket(fd); }
// 65 s receive time-out (the application's end only); a session with
// shortened limits in tests gives its own, which must be positive.
BrowserErrorCode set_pipe_receive_timeout(int fd, std::chrono::milliseconds timeout = kPipeReceiveTimeout);

// SHA-256 of the label, a zero byte, the id's byte length (u64 LE) and the id.
Bytes32 session_binding_digest(std::string_view session_id);

// The application's end (directions 1 and 2) and the runner's (2 and 1). On
// a value that breaks a rule the given key is cleansed and kRequestInvalid
// returned.
BrowserErrorCode new_pipe_session(SecretBytes& key, const RunNonce& run_nonce,
                                  std::uint64_t workspace_generation, const Bytes32& workspace_digest,
                                  std::string session_id, RunnerPipeSession& out);
BrowserErrorCode runner_binding_digest(SecretBytes& key, const RunNonce& run_nonce,
                                       std::uint64_t workspace_generation,
                                       const Bytes32& workspace_digest, std::string session_id,
                                       RunnerPipeSession& out);
// Cleanses the key and releases the session id.
void drop_pipe_session(RunnerPipeSession& session);

// 16 random bytes, not all zero; kAuthenticationFailed when the entropy source
// fails or gives zeros.
BrowserErrorCode random_nonzero_16(RunNonce& out);
// "<prefix>-" and 32 lowercase hex digits of random_nonzero_16.
BrowserErrorCode new_prefixed_random_id(std::string_view prefix, std::string& out);

// Runner side.

// The key from the inherited descriptor: exactly 32 bytes, then the end of
// the pipe. The descriptor is closed whatever happens (unless it is below 3).
BrowserErrorCode read_session_key(int fd, SecretBytes& key);
// Connects to the application's socket after checking its path, owner and
// mode, then checks that the peer is `parent_pid` running as this user.
BrowserErrorCode connect_parent_socket(std::string_view path, pid_t parent_pid, UniqueFd& out);
// A second descriptor (3 or above, close-on-exec) of the same socket.
BrowserErrorCode duplicate_pipe_socket(int fd, UniqueFd& out);

}  // namespace zarim::browser_link
