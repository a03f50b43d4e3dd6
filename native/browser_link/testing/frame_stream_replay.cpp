#include "native/browser_link/testing/frame_stream_replay.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "native/browser_link/frame_io.h"
#include "native/browser_link/socket_io.h"
#include "native/browser_link/testing/contract_fixtures.h"

namespace zarim::browser_link::testing {

namespace {

// Well below a socket's buffer, so the whole stream is written before reading.
constexpr std::size_t kMaxStream = 64 * 1024;

void stamp_frames(std::vector<std::uint8_t>& stream, bool stamp_session, std::uint8_t direction) {
  RunnerPipeSession sender = direction == kDirectionApplication ? application_session() : runner_session();
  std::size_t at = 0;
  while (at + kFrameHeaderSize <= stream.size()) {
    FrameHeaderBytes header;
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), kFrameHeaderSize, header.begin());
    if (stamp_session) {
      FrameHeader h = decode_frame_header(header);
      h.workspace_generation = sender.workspace_generation;
      h.run_nonce = sender.run_nonce;
      h.workspace_digest = sender.workspace_digest;
      h.binding_digest = sender.binding_digest;
      header = build_frame_header(h);
      std::copy(header.begin(), header.end(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const std::size_t length = decode_frame_header(header).payload_length;
    if (length > stream.size() - at - kFrameHeaderSize ||
        kFrameTagSize > stream.size() - at - kFrameHeaderSize - length) {
      return;
    }
    const auto payload = std::span<const std::uint8_t>(stream).subspan(at + kFrameHeaderSize, length);
    const SecretBytes tag =
        compute_frame_mac(std::span(sender.key.data(), sender.key.size()), header, payload);
    std::copy_n(tag.data(), kFrameTagSize,
                stream.begin() + static_cast<std::ptrdiff_t>(at + kFrameHeaderSize + length));
    at += kFrameHeaderSize + length + kFrameTagSize;
  }
}

}  // namespace

void replay_frame_stream(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> stream(data.begin() + 1,
                                   data.begin() + 1 + std::min(data.size() - 1, kMaxStream));
  const bool as_runner = (mode & 4) != 0;
  if (mode & 1) stamp_frames(stream, (mode & 2) != 0, as_runner ? kDirectionApplication : kDirectionRunner);

  SocketPair pair = make_socket_pair();
  if (!send_all(pair.application.get(), stream)) return;
  ::shutdown(pair.application.get(), SHUT_WR);

  RunnerPipeSession reader = as_runner ? runner_session() : application_session();
  const WallClock clock = fixed_clock();
  bool transfer_due = false;
  for (int frame = 0; frame < 16; ++frame) {
    if (transfer_due) {
      ScreenshotTransfer transfer;
      if (read_screenshot_transfer(reader, pair.runner.get(), clock, transfer) != BrowserErrorCode::kOk) return;
      transfer_due = false;
      continue;
    }
    Message message;
    if (read_runner_message(reader, pair.runner.get(), clock, message) != BrowserErrorCode::kOk) return;
    if (const auto* response = std::get_if<BrowserResponseEnvelope>(&message)) {
      transfer_due = response->result &&
                     safe_result_kind(*response->result) == SafeResultKind::kScreenshotMetadata;
    }
  }
}

}  // namespace zarim::browser_link::testing
