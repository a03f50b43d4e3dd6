#pragma once
// A relay from a listening Unix socket to the user's X display that makes
// every connection through it an untrusted one, whatever its client sends.
//
// It reads only the X connection setup each client sends first, puts the
// session's untrusted cookie in place of the client's authorization (as
// `ssh -X` replaces its fake cookie), connects to the display's socket, and
// from then on passes bytes both ways unread. A display given a valid cookie
// judges the connection by that cookie, so neither host-based access (a
// desktop's `SI:localuser` for the user's own processes) nor a display
// without access control grants a relayed client more than the cookie does.
//
// The connection setup, as the client sends it (X Window System Protocol,
// "Connection Setup"); every CARD16 in the byte order the first byte names:
//
//   offset  size  field
//   0       1     byte order: 0x42 'B' (most significant first) or 0x6C 'l'
//   1       1     unused
//   2       2     protocol-major-version (CARD16)
//   4       2     protocol-minor-version (CARD16)
//   6       2     n, length of authorization-protocol-name (CARD16)
//   8       2     d, length of authorization-protocol-data (CARD16)
//   10      2     unused
//   12      n     authorization-protocol-name, then pad to a multiple of 4
//   ...     d     authorization-protocol-data, then pad to a multiple of 4
//
// The relay writes the same header (byte order, versions) with n = 18,
// "MIT-MAGIC-COOKIE-1", and d = the cookie's length, the cookie, each padded
// with zeros. Anything the client sent after its setup follows unchanged.
//
// It serves one client: the processes of one session (setsid), named by
// admit_session once that session's leader is started. Until then
// connections wait unread (beyond the cap, unaccepted); a connection from
// any other process is closed before a byte is read or written, takes no
// place among the served ones, and the display is never contacted for it.
//
// A display that admits the user's processes by host, or one without access
// control, takes a connection whose cookie it no longer knows as a trusted
// one. Given `in_use`, a connection to the display made with the cookie and
// found untrusted (display_grant.h), the relay keeps it open (so the display
// keeps the authorization), and once the display closes it (the
// authorization revoked or forgotten, or the display gone) closes every
// connection and passes no new one.
//
// Bounded: the session's connections beyond the cap are closed on accept; a client must
// complete its setup within the deadline, with a name and data of at most
// kMaxAuthorizationField bytes each, or is closed before the display is
// contacted; each direction of a connection buffers at most `buffer_bytes`
// (reading stops while it is full). One thread serves every connection; stop()
// wakes and joins it and closes every connection.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/secret_buffer.h"
#include "desktop/src/lib/stop_event.h"
#include "desktop/src/lib/unique_fd.h"

namespace zarim {

// Longer authorization names and data are refused; every scheme X servers
// know fits well within it.
inline constexpr std::size_t kMaxAuthorizationField = 1024;

struct DisplayRelayLimits {
  std::size_t max_connections = 16;
  std::size_t buffer_bytes = 64 * 1024;  // per connection and direction
  std::chrono::milliseconds setup_deadline{5000};
  // How long the bytes still buffered toward one side may take to leave once
  // the other side has closed.
  std::chrono::milliseconds drain_deadline{2000};
};

class DisplayRelay {
 public:
  // Binds a new socket at `listen_path` (0600; an existing file is never
  // replaced; the path may be longer than a socket address) and starts
  // serving: every connection goes to the display
  // socket at `display_socket` with `cookie` as its MIT-MAGIC-COOKIE-1.
  // Fails (code "display_relay_unavailable") when the socket or the thread
  // cannot be made, the cookie is empty or `in_use` has already ended.
  static Result<std::unique_ptr<DisplayRelay>> start(const std::string& listen_path, const std::string& display_socket,
                                                     SecretBytes cookie, DisplayRelayLimits limits = {},
                                                     std::shared_ptr<xcb_connection_t> in_use = nullptr);

  DisplayRelay(const DisplayRelay&) = delete;
  DisplayRelay& operator=(const DisplayRelay&) = delete;
  ~DisplayRelay();

  // The session whose processes are served; set once (later calls do
  // nothing). `session` must stay the caller's unreaped child, the leader
  // of its own session, for as long as the relay serves.
  void admit_session(pid_t session);

  // Closes every connection, joins the thread, removes the socket file (if it
  // is still the relay's) and wipes the cookie; once however often called.
  void stop();

  const std::string& path() const { return listen_path_; }

 private:
  DisplayRelay() = default;
  void serve();

  std::string listen_path_;
  UniqueFd folder_;   // the socket's folder (O_PATH)
  std::string name_;  // the socket's name in it
  std::string display_socket_;
  SecretBytes cookie_;
  DisplayRelayLimits limits_;
  UniqueFd listener_;
  unsigned long long listener_inode_ = 0;
  std::shared_ptr<xcb_connection_t> in_use_;  // read by the thread only
  StopEvent stop_;
  std::atomic<pid_t> session_{0};
  StopEvent admitted_;  // set once session_ is
  std::thread thread_;
};

}  // namespace zarim
