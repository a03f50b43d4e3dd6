/*
 * Sends messages and screenshots as authenticated frames over a socket and turns received frames
 * back into them. Both writers finish their checks before the first byte goes out, then share
 * send_frame, which adds a MAC over header and payload and advances outgoing_sequence. Both
 * readers start in read_frame, which judges the header before allocating for the payload, then do
 * their own parsing and checks and advance expected_sequence last. Messages and screenshot
 * transfers draw on the same two counters in the session, so each end must read frames in exactly
 * the order the other wrote them.
 */
#include "native/browser_link/frame_io.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>

#include "desktop/src/lib/crypto.h"
#include "native/browser_link/contract_json_reader.h"
#include "native/browser_link/contract_json_writer.h"
#include "native/browser_link/contract_validation.h"
#include "native/browser_link/socket_io.h"
#include "native/browser_link/text_checks.h"

namespace zarim::browser_link {

namespace {

// Both counters stop here instead of wrapping to 0, since after a wrap an old frame's number would
// be accepted again under the same key.
constexpr std::uint64_t kLastSequence = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxMetadataBytes = 1024;
// 1,572,864 bytes; with the 4-byte length and 1024 bytes of metadata the largest transfer is
// 1,573,892 bytes.
constexpr std::uint32_t kMaxImageBytes = 0x180000;

// Takes the identity fields from the session, so the peer can compare them with its own. The
// sequence is read here and raised in send_frame, so a header must be built afresh for each frame.
FrameHeader session_header(const RunnerPipeSession& session, std::uint8_t kind,
                           std::uint32_t length, std::uint64_t deadline_ms) {
  FrameHeader h;
  h.kind = kind;
  h.direction = session.own_direction;
  h.sequence = session.outgoing_sequence;
  h.payload_length = length;
  h.deadline_ms = deadline_ms;
  h.workspace_generation = session.workspace_generation;
  h.run_nonce = session.run_nonce;
  h.workspace_digest = session.workspace_digest;
  h.binding_digest = session.binding_digest;
  return h;
}

std::span<const std::uint8_t> key_of(const RunnerPipeSession& session) {
  return std::span<const std::uint8_t>(session.key.data(), session.key.size());
}

// Header, payload and tag, each sent whole; then the outgoing sequence moves on.
BrowserErrorCode send_frame(RunnerPipeSession& session, int fd, const FrameHeader& header,
                            std::span<const std::uint8_t> payload) {
  const FrameHeaderBytes header_bytes = build_frame_header(header);
  const SecretBytes tag = compute_frame_mac(key_of(session), header_bytes, payload);
  // The && stops at the first failed send. Some bytes may be out by then, so the stream can no
  // longer be lined up on a frame boundary and the session cannot go on.
  const bool sent = send_all(fd, header_bytes) && send_all(fd, payload) &&
                    send_all(fd, std::span<const std::uint8_t>(tag.data(), tag.size()));
  if (!sent) return BrowserErrorCode::kHostIoFailed;
  // Checked after sending: the frame with the last number does go out, yet the caller gets a
  // refusal and the counter stays put.
  if (session.outgoing_sequence == kLastSequence) return BrowserErrorCode::kReplayRejected;
  ++session.outgoing_sequence;
  return kOk;
}

// Called once every other check has passed. At the last number it refuses, so the frame carrying
// that number is not delivered.
BrowserErrorCode advance_expected(RunnerPipeSession& session) {
  if (session.expected_sequence == kLastSequence) return BrowserErrorCode::kReplayRejected;
  ++session.expected_sequence;
  return kOk;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::uint64_t system_wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a time
  // far in the future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

BrowserErrorCode write_runner_frame(RunnerPipeSession& session, int fd, const Message& message,
                                    std::uint64_t now_ms, std::uint64_t deadline_ms) {
  if (!deadline_in_window(now_ms, deadline_ms)) return BrowserErrorCode::kDeadlineExpired;
  // The message is checked against the number its frame is about to carry, so an envelope built
  // with another sequence is refused before anything is sent.
  if (const auto code = validate_runner_message(message, session.outgoing_sequence,
                                                session.session_id, session.workspace_generation);
      code != kOk) {
    return code;
  }
  SecretBytes json;  // cleansed in full, whatever happens below
  if (!append_message_json(json, message)) return BrowserErrorCode::kSerializationFailed;
  if (json.size() == 0 || json.size() > kMaxFramePayload) return BrowserErrorCode::kFrameTooLarge;
  // The kind is the position of the message's alternative plus one: a command at index 1 travels
  // as kind 2. Reordering the alternatives would change the wire format.
  const auto kind = static_cast<std::uint8_t>(message.index() + 1);
  return send_frame(session, fd,
                    session_header(session, kind, static_cast<std::uint32_t>(json.size()), deadline_ms),
                    std::span<const std::uint8_t>(json.data(), json.size()));
}

BrowserErrorCode read_frame(const RunnerPipeSession& session, int fd, const WallClock& clock,
                            ReceivedFrame& out) {
  FrameHeaderBytes header_bytes{};
  if (recv_exact(fd, header_bytes) != RecvOutcome::kOk) return BrowserErrorCode::kHostIoFailed;
  const std::uint64_t now_ms = clock();
  if (!has_frame_magic_and_version(header_bytes)) return BrowserErrorCode::kProtocolMismatch;
  const FrameHeader h = decode_frame_header(header_bytes);
  if (h.kind < 1 || h.kind > kKindBinaryTransfer) return BrowserErrorCode::kProtocolMismatch;
  if (h.direction != kDirectionApplication && h.direction != kDirectionRunner) {
    return BrowserErrorCode::kProtocolMismatch;
  }
  // A valid direction that is not the peer's means one of our own frames came back; like a
  // repeated or skipped number, it counts as a replay.
  if (h.direction != session.peer_direction || h.sequence != session.expected_sequence) {
    return BrowserErrorCode::kReplayRejected;
  }
  if (h.workspace_generation != session.workspace_generation ||
      h.run_nonce != session.run_nonce || h.workspace_digest != session.workspace_digest) {
    return BrowserErrorCode::kWorkspaceDrift;
  }
  if (h.binding_digest != session.binding_digest) return BrowserErrorCode::kSessionMismatch;
  if (!deadline_in_window(now_ms, h.deadline_ms)) return BrowserErrorCode::kDeadlineExpired;
  // The length is still unauthenticated here, so the cap must come before the allocation below; a
  // header could otherwise ask for nearly 4 GiB.
  if (h.payload_length == 0 || h.payload_length > kMaxFramePayload) {
    return BrowserErrorCode::kFrameTooLarge;
  }
  SecretBytes payload(h.payload_length);
  SecretBytes tag(kFrameTagSize);
  if (recv_exact(fd, std::span<std::uint8_t>(payload.data(), payload.size())) != RecvOutcome::kOk ||
      recv_exact(fd, std::span<std::uint8_t>(tag.data(), tag.size())) != RecvOutcome::kOk) {
    return BrowserErrorCode::kHostIoFailed;
  }
  // The MAC is taken over the header exactly as received, not over a re-encoded copy. Until it
  // matches, neither header nor payload reaches out.
  if (verify_frame_mac(key_of(session), header_bytes,
                       std::span<const std::uint8_t>(payload.data(), payload.size()),
                       std::span<const std::uint8_t>(tag.data(), tag.size())) != kOk) {
    return BrowserErrorCode::kAuthenticationFailed;
  }
  out.header = h;
  out.payload = std::move(payload);
  return kOk;
}

BrowserErrorCode read_runner_message(RunnerPipeSession& session, int fd, const WallClock& clock,
                                     Message& out) {
  ReceivedFrame frame;
  if (const auto code = read_frame(session, fd, clock, frame); code != kOk) return code;
  if (frame.header.kind == kKindBinaryTransfer) return BrowserErrorCode::kProtocolMismatch;
  auto message = read_message_json(as_text(frame.payload.bytes()));
  frame.payload.wipe();
  if (!message) return BrowserErrorCode::kSerializationFailed;
  // The JSON names its own type, which must agree with the header: a response (index 2) inside a
  // kind 2 frame gives 2 != 3.
  if (frame.header.kind != message->index() + 1) return BrowserErrorCode::kProtocolMismatch;
  if (const auto code = validate_runner_message(*message, frame.header.sequence,
                                                session.session_id, session.workspace_generation);
      code != kOk) {
    return code;
  }
  if (const auto code = advance_expected(session); code != kOk) return code;
  out = std::move(*message);
  return kOk;
}

BrowserErrorCode check_screenshot_transfer(const ScreenshotBinaryMetadata& m,
                                           std::span<const std::uint8_t> image) {
  static constexpr std::uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // The cheap bounds come first and the hash last, so no more than kMaxImageBytes are ever hashed.
  bool ok = is_contract_id(m.binary_transfer_id) && m.width >= 1 && m.width <= 1600 &&
            m.height >= 1 && m.height <= 1200 && image.size() == m.byte_length &&
            m.byte_length >= 1 && m.byte_length <= kMaxImageBytes;
  if (ok && m.format == ScreenshotFormat::kJpeg) {
    // The size test keeps the indexes in range. Start and end may share the third byte: FF D8 FF
    // D9 passes, while FF D8 FF fails because its last two bytes are D8 FF.
    ok = image.size() >= 3 && image[0] == 0xFF && image[1] == 0xD8 && image[2] == 0xFF &&
         image[image.size() - 2] == 0xFF && image[image.size() - 1] == 0xD9;
  } else if (ok && m.format == ScreenshotFormat::kPng) {
    ok = image.size() >= sizeof kPngSignature &&
         std::memcmp(image.data(), kPngSignature, sizeof kPngSignature) == 0;
  } else {
    ok = false;
  }
  if (!ok) return BrowserErrorCode::kRequestInvalid;
  return sha256(image) == m.content_sha256 ? kOk : BrowserErrorCode::kAuthenticationFailed;
}

BrowserErrorCode read_screenshot_transfer(RunnerPipeSession& session, int fd,
                                          const WallClock& clock, ScreenshotTransfer& out) {
  ReceivedFrame frame;
  if (const auto code = read_frame(session, fd, clock, frame); code != kOk) return code;
  const std::vector<std::uint8_t>& payload = frame.payload.bytes();
  if (frame.header.kind != kKindBinaryTransfer || payload.size() < 5) {
    return BrowserErrorCode::kProtocolMismatch;
  }
  // Little-endian: 2C 01 00 00 gives 0x2C + 0x100 = 300. Each byte is widened first, because
  // shifting a promoted int by 24 could reach the sign bit.
  const std::uint32_t n = static_cast<std::uint32_t>(payload[0]) |
                          static_cast<std::uint32_t>(payload[1]) << 8 |
                          static_cast<std::uint32_t>(payload[2]) << 16 |
                          static_cast<std::uint32_t>(payload[3]) << 24;
  // The <= demands at least one image byte after the metadata: n = 300 needs a payload of 305
  // bytes or more.
  if (n < 1 || n > kMaxMetadataBytes || payload.size() <= std::size_t{n} + 4) {
    return BrowserErrorCode::kFrameTooLarge;
  }
  auto metadata = read_screenshot_metadata_json(as_text(std::span(payload).subspan(4, n)));
  if (!metadata) return BrowserErrorCode::kSerializationFailed;
  const std::size_t image_offset = std::size_t{n} + 4;
  if (const auto code = check_screenshot_transfer(*metadata, std::span(payload).subspan(image_offset));
      code != kOk) {
    return code;
  }
  if (const auto code = advance_expected(session); code != kOk) return code;
  out.metadata = std::move(*metadata);
  // A screenshot is no secret: the payload moves out without a cleansing copy.
  out.payload = std::move(frame.payload.bytes());
  // An offset rather than a pointer, so image() stays right when the transfer is moved or copied.
  out.image_offset = image_offset;
  return kOk;
}

BrowserErrorCode write_screenshot_transfer(RunnerPipeSession& session, int fd,
                                           const ScreenshotBinaryMetadata& metadata,
                                           std::span<const std::uint8_t> image,
                                           std::uint64_t now_ms, std::uint64_t deadline_ms) {
  if (!deadline_in_window(now_ms, deadline_ms)) return BrowserErrorCode::kDeadlineExpired;
  // The reader makes the same check, so a transfer it would refuse for shape or digest is not sent
  // at all.
  if (const auto code = check_screenshot_transfer(metadata, image); code != kOk) return code;
  SecretBytes json;
  if (!append_screenshot_metadata_json(json, metadata)) {
    return BrowserErrorCode::kSerializationFailed;
  }
  const std::size_t n = json.size();
  if (n < 1 || n > kMaxMetadataBytes) return BrowserErrorCode::kFrameTooLarge;
  if (4 + n + image.size() > kMaxFramePayload) return BrowserErrorCode::kFrameTooLarge;
  // No secret in a screenshot: a plain buffer, released without cleansing.
  std::vector<std::uint8_t> payload(4 + n + image.size());
  // Lowest byte first, as the reader decodes it: 300 becomes 2C 01 00 00.
  for (std::size_t i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(payload.data() + 4, json.data(), n);
  std::memcpy(payload.data() + 4 + n, image.data(), image.size());
  return send_frame(session, fd,
                    session_header(session, kKindBinaryTransfer,
                                   static_cast<std::uint32_t>(payload.size()), deadline_ms),
                    payload);
}

}  // namespace zarim::browser_link
