/*
 * Takes the runner from its parsed arguments to a connected session whose hello has been written.
 * Each step feeds the next: the key binds the session, and the session frames the hello that goes
 * out on the socket. The first failing step returns its own error code, and the caller's output is
 * filled only after the hello was written.
 */
#include "native/zarim-browser-runner/startup/runner_link.h"

#include <unistd.h>

#include <ctime>
#include <limits>

#include "native/browser_link/frame_io.h"
#include "native/browser_link/pipe_setup.h"
#include "native/zarim-browser-runner/startup/runner_gates.h"
#include "platform/code_signature/runner_signature.h"

namespace zarim::browser_runner {

std::variant<std::uint64_t, BrowserErrorCode> runner_clock_ms() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return BrowserErrorCode::kHostIoFailed;
  const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
  const std::uint64_t millis = static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  // Dividing the limit instead of multiplying the seconds keeps the test itself from wrapping. For
  // 12 s and 345678901 ns, millis is 345 and the result is 12345.
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - millis) / 1000) return BrowserErrorCode::kHostIoFailed;
  return seconds * 1000 + millis;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The comparison subtracts because a + b could already have wrapped. With a five below the
  // maximum and b = 10000, the result is the maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

BrowserErrorCode connect_and_send_hello(const ServeArguments& arguments, ConnectedRunner& out) {
  constexpr BrowserErrorCode kOk = BrowserErrorCode::kOk;
  SecretBytes key;
  if (const auto code = browser_link::read_session_key(arguments.key_fd, key); code != kOk) return code;
  UniqueFd socket;
  if (const auto code = browser_link::connect_parent_socket(arguments.socket_path,
                                                            static_cast<pid_t>(arguments.parent_pid), socket);
      code != kOk) {
    key.wipe();
    return code;
  }
  browser_link::RunnerPipeSession session;
  if (const auto code = browser_link::runner_binding_digest(key, arguments.run_nonce, arguments.workspace_generation,
                                                            arguments.workspace_digest, arguments.session_id, session);
      code != kOk) {
    return code;  // the socket closes with its owner
  }
  // Read before the executable is hashed, so the hello's deadline counts from before that work.
  const auto now = runner_clock_ms();
  if (const auto* code = std::get_if<BrowserErrorCode>(&now)) return *code;
  browser_link::RunnerHello hello;
  hello.process_id = static_cast<std::uint32_t>(::getpid());
  hello.parent_process_id = arguments.parent_pid;
  const auto path = own_executable_path();
  if (!path) return BrowserErrorCode::kHostIoFailed;
  const auto digest = sha256_of_file(*path);
  if (!digest) return BrowserErrorCode::kHostIoFailed;
  // The copy's length comes from the digest alone, so image_sha256 must be at least as long.
  std::copy(digest->begin(), digest->end(), hello.image_sha256.begin());
  const std::uint64_t now_ms = std::get<std::uint64_t>(now);
  if (const auto code = browser_link::write_runner_frame(session, socket.get(), browser_link::Message(hello), now_ms,
                                                         saturating_add(now_ms, 10000));
      code != kOk) {
    return code;
  }
  // Ownership moves only now; on every earlier return out is untouched and the local socket goes
  // with this scope.
  out.socket = std::move(socket);
  out.session = std::move(session);
  return kOk;
}

}  // namespace zarim::browser_runner
