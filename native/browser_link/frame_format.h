#pragma once
// The authenticated frame of the runner link.
//
// A frame is a 120-byte header, the payload (1 to 0x200000 bytes) and a
// 32-byte tag, back to back. Header, all integers little-endian, no padding:
//
//   offset width field
//        0     8 magic "ZARIMBR1"
//        8     2 version, 2
//       10     1 kind: 1 runner_hello, 2 command, 3 response, 4 fatal,
//                5 binary transfer
//       11     1 direction (the sender): 1 application, 2 runner
//       12     8 sequence, per direction, from 1 without gaps
//       20     4 payload length
//       24     8 deadline, wall-clock ms since the epoch
//       32     8 workspace generation
//       40    16 run nonce
//       56    32 workspace digest
//       88    32 binding digest
//
// Tag: HMAC-SHA256 under the 32-byte session key over the label
// "zarim-code/browser-runner/ipc/v1", one zero byte, the header and the
// payload; compared in constant time.
//
// Binary transfer payload (kind 5, runner to application, right after the
// response announcing a screenshot): metadata length n (u32 LE, 1..1024), the
// metadata JSON, then at least one image byte.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/src/lib/secret_buffer.h"
#include "native/browser_link/contract_records.h"

namespace zarim::browser_link {

inline constexpr std::size_t kFrameHeaderSize = 120;
inline constexpr std::size_t kFrameTagSize = 32;
inline constexpr std::uint32_t kMaxFramePayload = 0x200000;
inline constexpr std::uint16_t kFrameVersion = 2;
inline constexpr std::string_view kFrameMagic = "ZARIMBR1";
inline constexpr std::string_view kFrameMacLabel = "zarim-code/browser-runner/ipc/v1";

inline constexpr std::uint8_t kKindBinaryTransfer = 5;
inline constexpr std::uint8_t kDirectionApplication = 1;
inline constexpr std::uint8_t kDirectionRunner = 2;

// The receiver's window: now < deadline <= now + 60,000 ms.
inline constexpr std::uint64_t kDeadlineWindowMillis = 60'000;
// What the senders stamp: commands now + 55 s; hello and responses now + 10 s.
inline constexpr std::uint64_t kCommandDeadlineMillis = 55'000;
inline constexpr std::uint64_t kRunnerDeadlineMillis = 10'000;

using FrameHeaderBytes = std::array<std::uint8_t, kFrameHeaderSize>;

struct FrameHeader {
  std::uint8_t kind = 0;
  std::uint8_t direction = 0;
  std::uint64_t sequence = 0;
  std::uint32_t payload_length = 0;
  std::uint64_t deadline_ms = 0;
  std::uint64_t workspace_generation = 0;
  RunNonce run_nonce{};
  Bytes32 workspace_digest{};
  Bytes32 binding_digest{};
  bool operator==(const FrameHeader&) const = default;
};

FrameHeaderBytes build_frame_header(const FrameHeader& header);
// The fields after magic and version, taken as they are (no check).
FrameHeader decode_frame_header(const FrameHeaderBytes& bytes);
// Magic "ZARIMBR1" and version 2.
bool has_frame_magic_and_version(const FrameHeaderBytes& bytes);

bool deadline_in_window(std::uint64_t now_ms, std::uint64_t deadline_ms);

SecretBytes compute_frame_mac(std::span<const std::uint8_t> key, const FrameHeaderBytes& header,
                              std::span<const std::uint8_t> payload);
// kOk when the tag matches (constant time), else kAuthenticationFailed.
BrowserErrorCode verify_frame_mac(std::span<const std::uint8_t> key, const FrameHeaderBytes& header,
                                  std::span<const std::uint8_t> payload,
                                  std::span<const std::uint8_t> tag);

}  // namespace zarim::browser_link
