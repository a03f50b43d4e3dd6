#pragma once
// Whole-buffer sends and exact reads on a blocking stream socket. Time-outs
// come from the socket's own options; a send never raises SIGPIPE.

#include <cstdint>
#include <span>

namespace zarim::browser_link {

// Sends every byte (MSG_NOSIGNAL), retrying interrupted calls; false on an
// error, a time-out or a call that wrote nothing.
bool send_all(int fd, std::span<const std::uint8_t> bytes);

enum class RecvOutcome { kOk, kEndOfStream, kError };
// Fills `out` exactly, retrying interrupted calls; a call that returns nothing
// is the end of the stream.
RecvOutcome recv_exact(int fd, std::span<std::uint8_t> out);

}  // namespace zarim::browser_link
