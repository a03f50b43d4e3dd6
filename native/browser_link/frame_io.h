#pragma once
// Writing and reading frames on one end of the runner link. Every function
// answers kOk or the code that ends the session; a refused frame never
// reaches a caller's handler and leaves the expected sequence where it was.
//
// Readers take "now" from the clock once the 120 header bytes have arrived,
// not before the blocking wait: a frame is judged by when it came, however
// long the reader sat waiting for it.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "desktop/src/lib/secret_buffer.h"
#include "native/browser_link/contract_records.h"
#include "native/browser_link/frame_format.h"
#include "native/browser_link/pipe_session.h"

namespace zarim::browser_link {

// Wall-clock milliseconds since the Unix epoch.
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_wall_clock_ms();

struct ReceivedFrame {
  FrameHeader header;
  SecretBytes payload;  // cleansed when released
};

struct ScreenshotTransfer {
  ScreenshotBinaryMetadata metadata;
  std::vector<std::uint8_t> payload;  // the whole frame payload; no secret
  std::size_t image_offset = 0;
  std::span<const std::uint8_t> image() const {
    return std::span<const std::uint8_t>(payload).subspan(image_offset);
  }
};

// Checks and frames one message with the session's next outgoing sequence;
// advances it once the frame is out.
BrowserErrorCode write_runner_frame(RunnerPipeSession& session, int fd, const Message& message,
                                    std::uint64_t now_ms, std::uint64_t deadline_ms);

// One authenticated frame of either kind; does not advance the sequence.
BrowserErrorCode read_frame(const RunnerPipeSession& session, int fd, const WallClock& clock,
                            ReceivedFrame& out);

// One message frame, parsed and validated; advances the expected sequence.
BrowserErrorCode read_runner_message(RunnerPipeSession& session, int fd, const WallClock& clock,
                                     Message& out);

// The binary transfer that follows a screenshot response; advances the
// expected sequence.
BrowserErrorCode read_screenshot_transfer(RunnerPipeSession& session, int fd,
                                          const WallClock& clock, ScreenshotTransfer& out);

// The shape and digest checks of a transfer: kOk, kRequestInvalid or
// kAuthenticationFailed.
BrowserErrorCode check_screenshot_transfer(const ScreenshotBinaryMetadata& metadata,
                                           std::span<const std::uint8_t> image);

// Sends a screenshot right after the response announcing it, with that
// response's now and deadline; advances the outgoing sequence.
BrowserErrorCode write_screenshot_transfer(RunnerPipeSession& session, int fd,
                                           const ScreenshotBinaryMetadata& metadata,
                                           std::span<const std::uint8_t> image,
                                           std::uint64_t now_ms, std::uint64_t deadline_ms);

}  // namespace zarim::browser_link
