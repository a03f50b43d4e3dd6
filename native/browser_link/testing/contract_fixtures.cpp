/*
 * Builds the fixed sessions, records and frame bytes that link tests share. Both sessions come
 * from one helper and differ only in their directions, so a frame made for one end can be checked
 * at the other. Raw frames are put together by hand from header, payload and tag, which lets a
 * caller produce a damaged one. The sample records repeat the same session id and generation, so
 * they agree with the sessions and with each other.
 */
#include "native/browser_link/testing/contract_fixtures.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "desktop/src/lib/crypto.h"
#include "native/browser_link/contract_validation.h"
#include "native/browser_link/socket_io.h"

namespace zarim::browser_link::testing {

namespace {

// The key is the bytes 0 to 31 and the nonce counts up from 0x40. The two digests are hashes of
// fixed words, not derived from the other fields, so changing the id or the key here leaves them
// as they are.
RunnerPipeSession session_with(std::uint8_t own, std::uint8_t peer) {
  RunnerPipeSession s;
  s.session_id = kSessionId;
  s.key = SecretBytes(32);
  for (std::size_t i = 0; i < 32; ++i) s.key.data()[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < s.run_nonce.size(); ++i) s.run_nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  s.workspace_generation = kGeneration;
  s.workspace_digest = sha256(std::string_view("workspace"));
  s.binding_digest = sha256(std::string_view("binding"));
  s.own_direction = own;
  s.peer_direction = peer;
  return s;
}

}  // namespace

RunnerPipeSession application_session() {
  return session_with(kDirectionApplication, kDirectionRunner);
}
RunnerPipeSession runner_session() { return session_with(kDirectionRunner, kDirectionApplication); }

WallClock fixed_clock(std::uint64_t now_ms) {
  return [now_ms] { return now_ms; };
}

SocketPair make_socket_pair() {
  int fds[2];
  // Aborts because no caller could go on without the pair.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return SocketPair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The descriptor is borrowed, so it must stay open until this object is destroyed. The result of
// the send is dropped: a reader that leaves early merely ends the thread.
BackgroundWriter::BackgroundWriter(int fd, std::vector<std::uint8_t> bytes)
    : thread_([fd, bytes = std::move(bytes)] { (void)send_all(fd, bytes); }) {}

// Waits until the bytes are taken or the send fails, so the other end must read or close first, or
// this blocks.
BackgroundWriter::~BackgroundWriter() { thread_.join(); }

// Reads the sender's sequence without advancing it, so two calls in a row describe the same frame
// number.
FrameHeader header_for(const RunnerPipeSession& sender, std::uint8_t kind, std::size_t length,
                       std::uint64_t deadline_ms) {
  FrameHeader h;
  h.kind = kind;
  h.direction = sender.own_direction;
  h.sequence = sender.outgoing_sequence;
  h.payload_length = static_cast<std::uint32_t>(length);
  h.deadline_ms = deadline_ms;
  h.workspace_generation = sender.workspace_generation;
  h.run_nonce = sender.run_nonce;
  h.workspace_digest = sender.workspace_digest;
  h.binding_digest = sender.binding_digest;
  return h;
}

std::vector<std::uint8_t> raw_frame_bytes(const FrameHeaderBytes& header,
                                          std::span<const std::uint8_t> payload, bool valid_tag) {
  // Both ends hold the same key, so this session also serves for frames sent by the runner.
  const RunnerPipeSession keyed = application_session();
  SecretBytes tag = compute_frame_mac(std::span(keyed.key.data(), keyed.key.size()), header, payload);
  // Flipping one bit keeps the tag's length, so the frame is wrong in nothing but its tag.
  if (!valid_tag) tag.data()[0] ^= 1;
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), tag.data(), tag.data() + tag.size());
  return out;
}

std::vector<std::uint8_t> raw_frame(const FrameHeader& header, const std::vector<std::uint8_t>& payload,
                                    bool valid_tag) {
  return raw_frame_bytes(build_frame_header(header), payload, valid_tag);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

SessionStatus sample_status(SessionPhase phase) {
  SessionStatus s;
  s.session_id = kSessionId;
  s.workspace_generation = kGeneration;
  s.managed_run_id = "run-0001";
  s.origin = "http://127.0.0.1:5173";
  s.phase = phase;
  s.navigation_generation = 1;
  s.action_sequence = 0;
  s.snapshot_active = false;
  return s;
}

BrowserCommandEnvelope sample_command(std::uint64_t sequence, BrowserCommand command) {
  BrowserCommandEnvelope e;
  e.operation_id = "operation-0000000001";
  e.session_id = kSessionId;
  e.workspace_generation = kGeneration;
  e.sequence = sequence;
  e.command = std::move(command);
  return e;
}

BrowserResponseEnvelope sample_response(std::uint64_t sequence, BrowserResponseState state,
                                        std::optional<BrowserSafeResult> result) {
  BrowserResponseEnvelope e;
  e.operation_id = "operation-0000000001";
  e.session_id = kSessionId;
  e.workspace_generation = kGeneration;
  e.sequence = sequence;
  e.state = state;
  if (state == BrowserResponseState::kFailed) e.error_code = "BROWSER_REQUEST_INVALID";
  if (result) {
    // Taken before the result is moved away below. If no digest comes back, the field is left
    // unset.
    const auto digest = safe_result_digest(*result);
    if (const auto* d = std::get_if<Bytes32>(&digest)) e.result_sha256 = *d;
    e.result = std::move(result);
  }
  return e;
}

SnapshotProjection sample_snapshot() {
  SnapshotProjection p;
  p.snapshot_id = "snapshot-00000001";
  p.title = "Home";
  p.path = "/";
  p.nodes.push_back(SnapshotNode{std::string("node-000000000001"), "button", "Save", "Save", 2, true});
  p.nodes.push_back(SnapshotNode{std::nullopt, "text", "", "Привет", 3, true});
  p.diagnostics.push_back(SnapshotDiagnostic{"warning", "slow"});
  p.failed_requests.push_back(SnapshotFailedRequest{"GET", "/api/x", 404});
  // Counts the UTF-8 bytes of the texts above, without the snapshot id: 5 for title and path, 31
  // and 16 for the nodes, 11 for the diagnostic and 9 for the request, 72 in all. Six Cyrillic
  // letters take 12 bytes. Changing a text means changing its number here.
  std::uint32_t total = 4 + 1;
  total += 17 + 6 + 4 + 4;
  total += 4 + 0 + 12;
  total += 7 + 4;
  total += 3 + 6;
  p.total_utf8_bytes = total;
  return p;
}

std::vector<std::uint8_t> sample_image(ScreenshotFormat format, std::size_t size) {
  std::vector<std::uint8_t> image(size);
  // A repeating pattern that wraps at 256: byte 0 is 7, and byte 9 is 286 - 256 = 30.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  if (format == ScreenshotFormat::kPng) {
    static constexpr std::uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // The smaller size is copied, so an image shorter than the signature is not overrun.
    std::memcpy(image.data(), kSignature, std::min(size, sizeof kSignature));
  } else {
    const std::uint8_t head[] = {0xFF, 0xD8, 0xFF};
    std::memcpy(image.data(), head, std::min<std::size_t>(size, 3));
    // Three bytes of head and two of end marker need five, so a shorter image goes without the
    // marker.
    if (size >= 5) {
      image[size - 2] = 0xFF;
      image[size - 1] = 0xD9;
    }
  }
  return image;
}

// Width and height are fixed, not read from the image. Length and hash are taken from it, so the
// image must not change afterwards.
ScreenshotBinaryMetadata metadata_for(ScreenshotFormat format, const std::vector<std::uint8_t>& image) {
  ScreenshotBinaryMetadata m;
  m.binary_transfer_id = "transfer-00000001";
  m.format = format;
  m.width = 1280;
  m.height = 800;
  m.byte_length = static_cast<std::uint32_t>(image.size());
  m.content_sha256 = sha256(std::span<const std::uint8_t>(image));
  return m;
}

}  // namespace zarim::browser_link::testing
