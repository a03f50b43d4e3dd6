#pragma once
// Shared fixtures of the runner link's tests and benchmark: one session bound
// to fixed values (those of testdata/make_vectors.py), well-formed records and
// raw frames.

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/lib/unique_fd.h"
#include "native/browser_link/contract_records.h"
#include "native/browser_link/frame_format.h"
#include "native/browser_link/frame_io.h"
#include "native/browser_link/pipe_session.h"

namespace zarim::browser_link::testing {

inline constexpr char kSessionId[] = "session-0123456789abcdef";
inline constexpr std::uint64_t kGeneration = 7;
inline constexpr std::uint64_t kNow = 1'700'000'000'000;

// The application's end (direction 1) or the runner's (direction 2).
RunnerPipeSession application_session();
RunnerPipeSession runner_session();

WallClock fixed_clock(std::uint64_t now_ms = kNow);

struct SocketPair {
  UniqueFd application;
  UniqueFd runner;
};
SocketPair make_socket_pair();

// Writes bytes to a socket from a thread of its own, for frames larger than
// the socket's buffer; joins when destroyed.
class BackgroundWriter {
 public:
  BackgroundWriter(int fd, std::vector<std::uint8_t> bytes);
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

 private:
  std::thread thread_;
};

// Header fields of `sender`'s next frame.
FrameHeader header_for(const RunnerPipeSession& sender, std::uint8_t kind, std::size_t length,
                       std::uint64_t deadline_ms);
// Header, payload and a tag under the fixture key (or a wrong one).
std::vector<std::uint8_t> raw_frame(const FrameHeader& header, const std::vector<std::uint8_t>& payload,
                                    bool valid_tag = true);
std::vector<std::uint8_t> raw_frame_bytes(const FrameHeaderBytes& header,
                                          std::span<const std::uint8_t> payload, bool valid_tag = true);
std::vector<std::uint8_t> bytes_of(std::string_view text);

SessionStatus sample_status(SessionPhase phase = SessionPhase::kReady);
BrowserCommandEnvelope sample_command(std::uint64_t sequence, BrowserCommand command = StatusCommand{});
// A response whose digest matches its result (none for accepted and failed).
BrowserResponseEnvelope sample_response(std::uint64_t sequence, BrowserResponseState state,
                                        std::optional<BrowserSafeResult> result);
SnapshotProjection sample_snapshot();
// An image of `size` bytes with the format's signature.
std::vector<std::uint8_t> sample_image(ScreenshotFormat format, std::size_t size);
ScreenshotBinaryMetadata metadata_for(ScreenshotFormat format, const std::vector<std::uint8_t>& image);

}  // namespace zarim::browser_link::testing
