/*
 * Exercises the frame writers and readers over a local socket pair, against a fixed time and
 * sessions taken from shared fixtures. Reader refusals are built by hand and tagged after the
 * field under test is changed, so the expected code comes from that field's check and not from the
 * MAC. Besides the returned code, the tests watch the session's counters and the bytes still
 * waiting in the socket. Later tests chain real writer and reader calls to follow the counters
 * across a session, and the last one replays stored inputs through the parsers.
 */
#include "native/browser_link/frame_io.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "desktop/src/lib/encoding.h"
#include "native/browser_link/contract_json_reader.h"
#include "native/browser_link/contract_json_writer.h"
#include "native/browser_link/testing/frame_stream_replay.h"
#include "native/browser_link/socket_io.h"
#include "native/browser_link/testing/contract_fixtures.h"

namespace zarim::browser_link {
namespace {

using namespace testing;  // NOLINT

// Inside the accepted window when the clock stands at kNow, so a test that is not about deadlines
// never fails on one.
constexpr std::uint64_t kDeadline = kNow + kCommandDeadlineMillis;

// Asks the socket how many bytes are queued without consuming them. Tests use it to prove that a
// writer sent nothing, or that a reader stopped at a certain point.
int pending_bytes(int fd) {
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// Sizes the buffer by what is already queued, so recv_exact has no reason to block. The sender
// must have finished before this is called, or only part of the frame is returned.
std::vector<std::uint8_t> read_available(int fd) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(pending_bytes(fd)));
  EXPECT_EQ(recv_exact(fd, out), RecvOutcome::kOk);
  return out;
}

// The sequence here is the one inside the JSON envelope. The header has its own, so a test can
// make the two disagree.
std::vector<std::uint8_t> command_payload(std::uint64_t sequence = 1) {
  return bytes_of(*write_message_json(sample_command(sequence)));
}

TEST(FrameWriter, MatchesTheIndependentVectors) {
  // testdata/make_vectors.py computes the header and tag with struct and hmac.
  auto pair = make_socket_pair();
  auto app = application_session();
  ASSERT_EQ(write_runner_frame(app, pair.application.get(), sample_command(1), kNow, kDeadline), kOk);
  // One frame sent moves the counter from 1 to 2.
  EXPECT_EQ(app.outgoing_sequence, 2u);
  const auto frame = read_available(pair.runner.get());
  const std::string json =
      R"({"type":"command","payload":{"protocol_version":2,"operation_id":"operation-0000000001",)"
      R"("session_id":"session-0123456789abcdef","workspace_generation":7,"sequence":1,"command":{"kind":"status"}}})";
  // The JSON is 195 characters long, so the frame is 120 + 195 + 32 = 347 bytes. This is an ASSERT
  // because the slices below would run out of range on a shorter frame.
  ASSERT_EQ(frame.size(), 120 + json.size() + 32);
  EXPECT_EQ(hex_encode(std::span(frame).first(120)),
            "5a4152494d425231020002010100000000000000c3000000d83ee6cf8b0100000700000000000000"
            "404142434445464748494a4b4c4d4e4f21a3230e03772a58aff1b3709a9e232850916337e1fba95c"
            "434076b6668c6e0880f70afeef3caa57646fd20afb95be9c3f2c03d38e091906de31838813dcc22e");
  EXPECT_EQ(std::string(frame.begin() + 120, frame.end() - 32), json);
  EXPECT_EQ(hex_encode(std::span(frame).last(32)),
            "74b71ee83e0ad4052bc40d2b1dc4f84d8191046865d4568cbe9a1b7f8b6488c7");
}

// Each row must fail before the first byte is sent, which shows in two ways: the counter stays at
// 1 and the peer's end has nothing to read.
TEST(FrameWriter, RefusesBeforeSending) {
  struct Case {
    const char* name;
    Message message;
    std::uint64_t deadline;
    BrowserErrorCode code;
  };
  // The window is open at neither extreme tested here: a deadline equal to now is already too
  // late, and 60,001 ms ahead is 1 ms too far. The last row never gets as far as serialization,
  // because validation refuses the message first; hence kRequestInvalid and not
  // kSerializationFailed.
  const Case cases[] = {
      {"deadline now", sample_command(1), kNow, BrowserErrorCode::kDeadlineExpired},
      {"deadline past the window", sample_command(1), kNow + 60'001, BrowserErrorCode::kDeadlineExpired},
      {"envelope sequence not the frame's", sample_command(2), kDeadline, BrowserErrorCode::kSessionMismatch},
      {"invalid envelope", sample_command(1, ClickCommand{}), kDeadline, BrowserErrorCode::kRequestInvalid},
      {"no JSON form", FatalError{"\xff"}, kDeadline, BrowserErrorCode::kRequestInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = make_socket_pair();
    auto app = application_session();
    EXPECT_EQ(write_runner_frame(app, pair.application.get(), c.message, kNow, c.deadline), c.code);
    EXPECT_EQ(app.outgoing_sequence, 1u);
    EXPECT_EQ(pending_bytes(pair.runner.get()), 0);
  }
  auto pair = make_socket_pair();
  auto app = application_session();
  // With the reading end closed the send itself fails. send_frame returns before it touches the
  // counter, so the number still counts as unused.
  pair.runner.reset();
  EXPECT_EQ(write_runner_frame(app, pair.application.get(), sample_command(1), kNow, kDeadline),
            BrowserErrorCode::kHostIoFailed);
  EXPECT_EQ(app.outgoing_sequence, 1u);
}

// At the last number the writer sends the frame and then reports a refusal, so bytes are waiting
// although the call did not return kOk. The counter must stay at its maximum; wrapping to 0 would
// start the numbers over.
TEST(FrameWriter, LastSequenceSendsThenRefuses) {
  auto pair = make_socket_pair();
  auto app = application_session();
  app.outgoing_sequence = UINT64_MAX;
  EXPECT_EQ(write_runner_frame(app, pair.application.get(), sample_command(UINT64_MAX), kNow, kDeadline),
            BrowserErrorCode::kReplayRejected);
  EXPECT_GT(pending_bytes(pair.runner.get()), 0);
  EXPECT_EQ(app.outgoing_sequence, UINT64_MAX);
}

// One edit to an otherwise valid frame. The change gets the header, the payload and a flag for the
// tag before the frame is put together, and payload_left_unread marks the refusals that must be
// decided from the header alone.
struct ReaderCase {
  const char* name;
  std::function<void(FrameHeader&, std::vector<std::uint8_t>&, bool&)> change;
  BrowserErrorCode code;
  bool payload_left_unread = false;
};

// The rows follow the order of the checks in read_frame. Moving a check there can change which
// code a frame with several faults gets, and moving one behind the payload read breaks the
// unread-bytes test below.
TEST(FrameReader, RefusalsInOrder) {
  // The reader is the runner and expects sequence 1, so its own direction and the numbers 0 and 2
  // are all replays. Limits are tested on both sides where they matter: 60,000 ms ahead passes and
  // 60,001 does not, while 2,097,153 is one byte over the largest payload.
  const ReaderCase cases[] = {
      {"valid", [](auto&, auto&, bool&) {}, kOk},
      {"kind 0", [](FrameHeader& h, auto&, bool&) { h.kind = 0; }, BrowserErrorCode::kProtocolMismatch, true},
      {"kind 6", [](FrameHeader& h, auto&, bool&) { h.kind = 6; }, BrowserErrorCode::kProtocolMismatch, true},
      {"direction 3", [](FrameHeader& h, auto&, bool&) { h.direction = 3; }, BrowserErrorCode::kProtocolMismatch, true},
      {"own direction", [](FrameHeader& h, auto&, bool&) { h.direction = kDirectionRunner; }, BrowserErrorCode::kReplayRejected, true},
      {"replayed sequence", [](FrameHeader& h, auto&, bool&) { h.sequence = 0; }, BrowserErrorCode::kReplayRejected, true},
      {"skipped sequence", [](FrameHeader& h, auto&, bool&) { h.sequence = 2; }, BrowserErrorCode::kReplayRejected, true},
      {"generation", [](FrameHeader& h, auto&, bool&) { h.workspace_generation = 8; }, BrowserErrorCode::kWorkspaceDrift, true},
      {"nonce", [](FrameHeader& h, auto&, bool&) { h.run_nonce[15] ^= 1; }, BrowserErrorCode::kWorkspaceDrift, true},
      {"workspace digest", [](FrameHeader& h, auto&, bool&) { h.workspace_digest[0] ^= 1; }, BrowserErrorCode::kWorkspaceDrift, true},
      {"binding digest", [](FrameHeader& h, auto&, bool&) { h.binding_digest[31] ^= 1; }, BrowserErrorCode::kSessionMismatch, true},
      {"deadline equals now", [](FrameHeader& h, auto&, bool&) { h.deadline_ms = kNow; }, BrowserErrorCode::kDeadlineExpired, true},
      {"deadline before now", [](FrameHeader& h, auto&, bool&) { h.deadline_ms = 1; }, BrowserErrorCode::kDeadlineExpired, true},
      {"deadline at the window's end", [](FrameHeader& h, auto&, bool&) { h.deadline_ms = kNow + 60'000; }, kOk},
      {"deadline past the window", [](FrameHeader& h, auto&, bool&) { h.deadline_ms = kNow + 60'001; }, BrowserErrorCode::kDeadlineExpired, true},
      {"length 0", [](FrameHeader& h, auto&, bool&) { h.payload_length = 0; }, BrowserErrorCode::kFrameTooLarge, true},
      {"length 2097153", [](FrameHeader& h, auto&, bool&) { h.payload_length = 2'097'153; }, BrowserErrorCode::kFrameTooLarge, true},
      {"length 4 GiB - 1", [](FrameHeader& h, auto&, bool&) { h.payload_length = UINT32_MAX; }, BrowserErrorCode::kFrameTooLarge, true},
      {"bad tag", [](auto&, auto&, bool& valid_tag) { valid_tag = false; }, BrowserErrorCode::kAuthenticationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = make_socket_pair();
    auto app = application_session();
    auto payload = command_payload();
    FrameHeader h = header_for(app, 2, payload.size(), kDeadline);
    bool valid_tag = true;
    c.change(h, payload, valid_tag);
    // The frame is built after the change, so the tag matches the altered header and cannot be
    // what causes the refusal, except in the row that asks for a bad tag.
    const auto frame = raw_frame(h, payload, valid_tag);
    ASSERT_TRUE(send_all(pair.application.get(), frame));
    auto session = runner_session();
    ReceivedFrame received;
    EXPECT_EQ(read_frame(session, pair.runner.get(), fixed_clock(), received), c.code);
    if (c.payload_left_unread) {
      // Only the 120 header bytes were taken; the whole payload and the 32-byte tag are still
      // queued.
      EXPECT_EQ(pending_bytes(pair.runner.get()), static_cast<int>(frame.size() - 120));
      // A refusal leaves the caller's frame untouched, so it still holds the empty payload it was
      // created with.
      EXPECT_EQ(received.payload.size(), 0u);
    }
    if (c.code == kOk) {
      EXPECT_EQ(received.header, h);
      EXPECT_EQ(received.payload.bytes(), payload);
    }
    // Holds for the valid row too: read_frame takes the session as const and leaves advancing to
    // the message and transfer readers.
    EXPECT_EQ(session.expected_sequence, 1u);
  }
}

TEST(FrameReader, AnotherMagicOrVersionIsRefusedBeforeThePayload) {
  const auto payload = command_payload();
  auto app = application_session();
  // Pairs of byte position and new value. Each round starts from a freshly built header, so
  // exactly one byte differs from a valid one.
  for (const auto& [at, value] : {std::pair{8, 1}, std::pair{9, 1}, std::pair{0, int{'z'}}, std::pair{7, int{'2'}}}) {
    SCOPED_TRACE(at);
    auto header = build_frame_header(header_for(app, 2, payload.size(), kDeadline));
    header[at] = static_cast<std::uint8_t>(value);
    const auto frame = raw_frame_bytes(header, payload);  // a valid tag over the changed header
    auto pair = make_socket_pair();
    ASSERT_TRUE(send_all(pair.application.get(), frame));
    auto session = runner_session();
    ReceivedFrame received;
    EXPECT_EQ(read_frame(session, pair.runner.get(), fixed_clock(), received),
              BrowserErrorCode::kProtocolMismatch);
    // The tag would have matched, so the unread payload shows that the refusal came before any MAC
    // was computed.
    EXPECT_EQ(pending_bytes(pair.runner.get()), static_cast<int>(frame.size() - 120));
  }
}

// Flips the lowest bit of one byte at a time and keeps the old tag. Many header bytes are caught
// by their own check first, so for those the test only asks that the frame is refused.
TEST(FrameReader, AnyChangedByteOfAValidFrameIsRefused) {
  const auto payload = command_payload();
  auto app = application_session();
  const auto frame = raw_frame(header_for(app, 2, payload.size(), kDeadline), payload);
  for (std::size_t at = 0; at < frame.size(); ++at) {
    if (at >= 20 && at < 24) continue;  // the length: the frame's end moves (below)
    auto pair = make_socket_pair();
    auto changed = frame;
    changed[at] ^= 0x01;
    // The write side is shut down right after sending, so a reader that wants more bytes than
    // there are sees the end of the stream instead of blocking for good.
    ASSERT_TRUE(send_all(pair.application.get(), changed));
    ::shutdown(pair.application.get(), SHUT_WR);
    auto session = runner_session();
    ReceivedFrame received;
    const auto code = read_frame(session, pair.runner.get(), fixed_clock(), received);
    EXPECT_NE(code, kOk) << "byte " << at;
    // A payload or tag byte, or a deadline moved by 1 ms inside the window:
    // only the tag can tell.
    if (at >= 120 || at == 24) {
      EXPECT_EQ(code, BrowserErrorCode::kAuthenticationFailed) << "byte " << at;
    }
  }
  // A length one too small makes the last payload byte the first byte of the tag, and the MAC
  // fails. A length one too large takes a tag byte as payload and leaves the tag one byte short,
  // so the read hits the end of the stream.
  for (const std::uint32_t length : {payload.size() - 1, payload.size() + 1}) {
    auto pair = make_socket_pair();
    FrameHeader h = header_for(app, 2, payload.size(), kDeadline);
    auto changed = raw_frame(h, payload);
    h.payload_length = length;
    const auto header = build_frame_header(h);
    // Overwrites only the 120 header bytes; payload and tag stay as they were for the true length.
    std::copy(header.begin(), header.end(), changed.begin());
    ASSERT_TRUE(send_all(pair.application.get(), changed));
    ::shutdown(pair.application.get(), SHUT_WR);
    auto session = runner_session();
    ReceivedFrame received;
    const auto code = read_frame(session, pair.runner.get(), fixed_clock(), received);
    EXPECT_TRUE(code == BrowserErrorCode::kAuthenticationFailed || code == BrowserErrorCode::kHostIoFailed);
  }
}

// Cuts the frame at each boundary and one byte before it: nothing at all, 119 and 120 bytes of
// header, the payload short by one byte, the payload without a tag, and the tag short by one byte.
// A peer that closes without sending anything gets the same code as one that stops halfway.
TEST(FrameReader, TruncatedFramesAreIoFailures) {
  const auto payload = command_payload();
  auto app = application_session();
  const auto frame = raw_frame(header_for(app, 2, payload.size(), kDeadline), payload);
  for (const std::size_t keep : {std::size_t{0}, std::size_t{119}, std::size_t{120}, 120 + payload.size() - 1,
                                 120 + payload.size(), frame.size() - 1}) {
    SCOPED_TRACE(keep);
    auto pair = make_socket_pair();
    ASSERT_TRUE(send_all(pair.application.get(), std::span(frame).first(keep)));
    ::shutdown(pair.application.get(), SHUT_WR);
    auto session = runner_session();
    ReceivedFrame received;
    EXPECT_EQ(read_frame(session, pair.runner.get(), fixed_clock(), received), BrowserErrorCode::kHostIoFailed);
  }
}

// 2,097,152 bytes is exactly the limit, one less than the refused row above. The filler is not
// JSON, which does not matter because read_frame never parses the payload.
TEST(FrameReader, LargestPayloadIsAccepted) {
  auto pair = make_socket_pair();
  auto app = application_session();
  std::vector<std::uint8_t> payload(2'097'152, 0x5a);
  // A frame this size may not fit in the socket buffer, so it is written from the background while
  // this thread reads. Sending it first on this thread could block for good.
  BackgroundWriter writer(pair.application.get(), raw_frame(header_for(app, 2, payload.size(), kDeadline), payload));
  auto session = runner_session();
  ReceivedFrame received;
  ASSERT_EQ(read_frame(session, pair.runner.get(), fixed_clock(), received), kOk);
  EXPECT_EQ(received.payload.bytes(), payload);
}

TEST(FrameReader, ReadsTheClockOnceTheHeaderHasArrived) {
  auto pair = make_socket_pair();
  auto app = application_session();
  const auto payload = command_payload();
  const auto frame = raw_frame(header_for(app, 2, payload.size(), kDeadline), payload);
  ASSERT_TRUE(send_all(pair.application.get(), frame));
  int calls = 0;
  // Starts at -1 so that a clock that was never called cannot be mistaken for one called with an
  // empty socket.
  int pending_at_call = -1;
  const int fd = pair.runner.get();
  const WallClock clock = [&] {
    ++calls;
    // Measured from inside the clock, which is the one moment that shows how far the reader had
    // got when it asked for the time.
    pending_at_call = pending_bytes(fd);
    return kNow;
  };
  auto session = runner_session();
  Message message;
  ASSERT_EQ(read_runner_message(session, fd, clock, message), kOk);
  EXPECT_EQ(calls, 1);
  // Header consumed, payload and tag not yet: the time is taken between the two reads.
  EXPECT_EQ(pending_at_call, static_cast<int>(frame.size() - 120));
}

// These frames all pass read_frame with a matching tag, so each refusal comes from the parsing and
// checks that read_runner_message adds.
TEST(MessageReader, RefusalsAfterTheTag) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::vector<std::uint8_t> payload;
    BrowserErrorCode code;
  };
  const auto response = bytes_of(*write_message_json(
      sample_response(1, BrowserResponseState::kCompleted, StatusResult{sample_status()})));
  // The kind is checked twice. Kind 5 is refused before parsing, although its payload here is a
  // valid command; kinds 2 and 4 are parsed first and then compared with the type found in the
  // JSON. In the sequence row the header says 1 and the envelope 2.
  const Case cases[] = {
      {"command", 2, command_payload(), kOk},
      {"undecodable JSON", 2, bytes_of("{\"type\":"), BrowserErrorCode::kSerializationFailed},
      {"trailing data", 2, bytes_of(*write_message_json(sample_command(1)) + "x"), BrowserErrorCode::kSerializationFailed},
      {"binary transfer where a message is due", 5, command_payload(), BrowserErrorCode::kProtocolMismatch},
      {"response in a command frame", 2, response, BrowserErrorCode::kProtocolMismatch},
      {"command in a fatal frame", 4, command_payload(), BrowserErrorCode::kProtocolMismatch},
      {"envelope sequence differs", 2, command_payload(2), BrowserErrorCode::kSessionMismatch},
      {"invalid envelope", 2, bytes_of(*write_message_json(sample_command(1, ClickCommand{}))), BrowserErrorCode::kRequestInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = make_socket_pair();
    auto app = application_session();
    ASSERT_TRUE(send_all(pair.application.get(), raw_frame(header_for(app, c.kind, c.payload.size(), kDeadline), c.payload)));
    auto session = runner_session();
    Message message;
    EXPECT_EQ(read_runner_message(session, pair.runner.get(), fixed_clock(), message), c.code);
    // Only a message that passes everything uses up its number.
    EXPECT_EQ(session.expected_sequence, c.code == kOk ? 2u : 1u);
  }
}

// Sends the very same bytes twice. The second copy still has a valid tag, so the sequence is what
// gives it away: it says 1 while the session has moved on to 2.
TEST(MessageReader, AReplayedFrameIsRefused) {
  auto pair = make_socket_pair();
  auto app = application_session();
  ASSERT_EQ(write_runner_frame(app, pair.application.get(), sample_command(1), kNow, kDeadline), kOk);
  const auto first = read_available(pair.runner.get());
  ASSERT_TRUE(send_all(pair.application.get(), first));
  auto session = runner_session();
  Message message;
  ASSERT_EQ(read_runner_message(session, pair.runner.get(), fixed_clock(), message), kOk);
  EXPECT_EQ(message, Message(sample_command(1)));
  ASSERT_TRUE(send_all(pair.application.get(), first));
  EXPECT_EQ(read_runner_message(session, pair.runner.get(), fixed_clock(), message),
            BrowserErrorCode::kReplayRejected);
  EXPECT_EQ(session.expected_sequence, 2u);
}

// The writer's refusal here is expected and its frame is already on the wire. The reader then
// accepts that frame in every other respect and fails in advance_expected, because no number would
// be left for the next one.
TEST(MessageReader, LastExpectedSequenceIsAReplay) {
  auto pair = make_socket_pair();
  auto app = application_session();
  app.outgoing_sequence = UINT64_MAX;
  EXPECT_EQ(write_runner_frame(app, pair.application.get(), sample_command(UINT64_MAX), kNow, kDeadline),
            BrowserErrorCode::kReplayRejected);
  auto session = runner_session();
  session.expected_sequence = UINT64_MAX;
  Message message;
  EXPECT_EQ(read_runner_message(session, pair.runner.get(), fixed_clock(), message),
            BrowserErrorCode::kReplayRejected);
}

// Calls the check directly, without a socket. Faults of shape give kRequestInvalid; only an image
// that is well formed but does not match its digest gives kAuthenticationFailed.
TEST(ScreenshotTransfer, CheckTable) {
  const auto png = sample_image(ScreenshotFormat::kPng, 64);
  const auto jpeg = sample_image(ScreenshotFormat::kJpeg, 64);
  struct Case {
    const char* name;
    ScreenshotBinaryMetadata metadata;
    std::vector<std::uint8_t> image;
    BrowserErrorCode code;
  };
  // Takes the metadata by value, so a row can spoil one field without affecting the others.
  const auto changed = [](ScreenshotBinaryMetadata m, std::function<void(ScreenshotBinaryMetadata&)> f) {
    f(m);
    return m;
  };
  // The row's metadata is made from the altered image, so length and digest are not what fails;
  // the missing end marker is.
  auto jpeg_without_end = jpeg;
  jpeg_without_end.back() = 0;
  // Three bytes satisfy the size test and the start marker, but the last two are D8 FF and not FF
  // D9. The two-byte image below already fails the size test.
  const std::vector<std::uint8_t> smallest_jpeg = {0xFF, 0xD8, 0xFF};
  const std::vector<std::uint8_t> short_jpeg = {0xFF, 0xD9};
  const Case cases[] = {
      {"png", metadata_for(ScreenshotFormat::kPng, png), png, kOk},
      {"jpeg", metadata_for(ScreenshotFormat::kJpeg, jpeg), jpeg, kOk},
      {"jpeg bytes said png", metadata_for(ScreenshotFormat::kPng, jpeg), jpeg, BrowserErrorCode::kRequestInvalid},
      {"png bytes said jpeg", metadata_for(ScreenshotFormat::kJpeg, png), png, BrowserErrorCode::kRequestInvalid},
      {"jpeg without its end", metadata_for(ScreenshotFormat::kJpeg, jpeg_without_end), jpeg_without_end, BrowserErrorCode::kRequestInvalid},
      {"smallest jpeg (FF D8 FF ... FF D9 overlapping)", metadata_for(ScreenshotFormat::kJpeg, smallest_jpeg), smallest_jpeg, BrowserErrorCode::kRequestInvalid},
      {"two-byte jpeg", metadata_for(ScreenshotFormat::kJpeg, short_jpeg), short_jpeg, BrowserErrorCode::kRequestInvalid},
      {"length differs", changed(metadata_for(ScreenshotFormat::kPng, png), [](auto& m) { --m.byte_length; }), png, BrowserErrorCode::kRequestInvalid},
      {"width 0", changed(metadata_for(ScreenshotFormat::kPng, png), [](auto& m) { m.width = 0; }), png, BrowserErrorCode::kRequestInvalid},
      {"width 1600", changed(metadata_for(ScreenshotFormat::kPng, png), [](auto& m) { m.width = 1600; }), png, kOk},
      {"height 1201", changed(metadata_for(ScreenshotFormat::kPng, png), [](auto& m) { m.height = 1201; }), png, BrowserErrorCode::kRequestInvalid},
      {"short transfer id", changed(metadata_for(ScreenshotFormat::kPng, png), [](auto& m) { m.binary_transfer_id = "t"; }), png, BrowserErrorCode::kRequestInvalid},
      {"digest differs", changed(metadata_for(ScreenshotFormat::kPng, png), [](auto& m) { m.content_sha256[5] ^= 1; }), png, BrowserErrorCode::kAuthenticationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_screenshot_transfer(c.metadata, c.image), c.code);
  }
  // 0x180000 is 1,572,864 bytes, the largest image accepted; the next case adds one byte and is
  // refused on length.
  const auto largest = sample_image(ScreenshotFormat::kPng, 0x180000);
  EXPECT_EQ(check_screenshot_transfer(metadata_for(ScreenshotFormat::kPng, largest), largest), kOk);
  const auto too_large = sample_image(ScreenshotFormat::kPng, 0x180001);
  EXPECT_EQ(check_screenshot_transfer(metadata_for(ScreenshotFormat::kPng, too_large), too_large),
            BrowserErrorCode::kRequestInvalid);
}

// A binary-transfer payload: length field, metadata JSON, image.
std::vector<std::uint8_t> transfer_payload(std::uint32_t length_field, const std::string& json,
                                           const std::vector<std::uint8_t>& image) {
  // The length field is passed separately from the JSON, so a row can claim a length that does not
  // match the text behind it.
  std::vector<std::uint8_t> p(4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(length_field >> (8 * i));
  p.insert(p.end(), json.begin(), json.end());
  p.insert(p.end(), image.begin(), image.end());
  return p;
}

// Here the runner sends and the application reads, the reverse of the command tests. Every frame
// has a valid tag, so the refusals come from the layout, the metadata or the image.
TEST(ScreenshotTransfer, ReaderRefusals) {
  const auto image = sample_image(ScreenshotFormat::kPng, 200);
  const auto metadata = metadata_for(ScreenshotFormat::kPng, image);
  const std::string json = *write_screenshot_metadata_json(metadata);
  const auto n = static_cast<std::uint32_t>(json.size());
  const auto jpeg = sample_image(ScreenshotFormat::kJpeg, 200);
  // Metadata that claims PNG for JPEG bytes, so only the signature test can object.
  const std::string png_said = *write_screenshot_metadata_json(metadata_for(ScreenshotFormat::kPng, jpeg));
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::vector<std::uint8_t> payload;
    BrowserErrorCode code;
  };
  // The rows for 1024 and 1025 pad the JSON with spaces, which the parser accepts, so the length
  // limit alone separates them. Without an image the payload is exactly n + 4 bytes and one too
  // short. Cutting the length by one drops the closing brace from the metadata and hands it to the
  // image, but parsing fails before the image is looked at.
  const Case cases[] = {
      {"valid", 5, transfer_payload(n, json, image), kOk},
      {"message kind", 3, transfer_payload(n, json, image), BrowserErrorCode::kProtocolMismatch},
      {"four bytes", 5, {1, 0, 0, 0}, BrowserErrorCode::kProtocolMismatch},
      {"metadata length 0", 5, transfer_payload(0, json, image), BrowserErrorCode::kFrameTooLarge},
      {"metadata length 1025", 5, transfer_payload(1025, json + std::string(1025 - json.size(), ' '), image), BrowserErrorCode::kFrameTooLarge},
      {"metadata length 1024", 5, transfer_payload(1024, json + std::string(1024 - json.size(), ' '), image), kOk},
      {"no image bytes", 5, transfer_payload(n, json, {}), BrowserErrorCode::kFrameTooLarge},
      {"metadata cut", 5, transfer_payload(n - 1, json, image), BrowserErrorCode::kSerializationFailed},
      {"png said, jpeg sent", 5, transfer_payload(static_cast<std::uint32_t>(png_said.size()), png_said, jpeg), BrowserErrorCode::kRequestInvalid},
      {"image changed", 5, [&] { auto p = transfer_payload(n, json, image); p.back() ^= 1; return p; }(), BrowserErrorCode::kAuthenticationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = make_socket_pair();
    auto runner = runner_session();
    ASSERT_TRUE(send_all(pair.runner.get(), raw_frame(header_for(runner, c.kind, c.payload.size(), kDeadline), c.payload)));
    auto app = application_session();
    ScreenshotTransfer transfer;
    EXPECT_EQ(read_screenshot_transfer(app, pair.application.get(), fixed_clock(), transfer), c.code);
    if (c.code == kOk) {
      EXPECT_EQ(transfer.metadata, metadata);
      // Shows that the image offset is right even in the padded row, where the image starts at 4 +
      // 1024 = 1028.
      EXPECT_TRUE(std::ranges::equal(transfer.image(), image));
    }
    EXPECT_EQ(app.expected_sequence, c.code == kOk ? 2u : 1u);
  }
}

// All three calls share one session and one socket pair. That works only because a refused
// transfer leaves both alone, which the two checks at the end confirm.
TEST(ScreenshotTransfer, WriterRefusals) {
  const auto image = sample_image(ScreenshotFormat::kPng, 200);
  auto metadata = metadata_for(ScreenshotFormat::kPng, image);
  auto pair = make_socket_pair();
  auto runner = runner_session();
  EXPECT_EQ(write_screenshot_transfer(runner, pair.runner.get(), metadata, image, kNow, kNow),
            BrowserErrorCode::kDeadlineExpired);
  metadata.content_sha256[0] ^= 1;
  EXPECT_EQ(write_screenshot_transfer(runner, pair.runner.get(), metadata, image, kNow, kDeadline),
            BrowserErrorCode::kAuthenticationFailed);
  // The digest is still wrong from the step before. kRequestInvalid therefore also proves that the
  // identifier is judged before the image is hashed.
  metadata.binary_transfer_id = std::string(129, 'x');
  EXPECT_EQ(write_screenshot_transfer(runner, pair.runner.get(), metadata, image, kNow, kDeadline),
            BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(pending_bytes(pair.application.get()), 0);
  EXPECT_EQ(runner.outgoing_sequence, 1u);
}

// Walks one session through every kind of step that uses a number: hello 1, response 2, screenshot
// transfer 3, next response 4.
TEST(LinkSequences, HelloResponseTransferThenTheNextResponse) {
  auto pair = make_socket_pair();
  auto runner = runner_session();
  auto app = application_session();
  const std::uint64_t deadline = kNow + kRunnerDeadlineMillis;
  const auto image = sample_image(ScreenshotFormat::kPng, 1'500'000);
  const auto metadata = metadata_for(ScreenshotFormat::kPng, image);
  Message message;

  ASSERT_EQ(write_runner_frame(runner, pair.runner.get(), RunnerHello{41, 40, Bytes32{9}}, kNow, deadline), kOk);
  ASSERT_EQ(read_runner_message(app, pair.application.get(), fixed_clock(), message), kOk);

  // The hello used 1, so the envelope must say 2.
  const auto response = sample_response(2, BrowserResponseState::kCompleted, ScreenshotMetadataResult{metadata});
  ASSERT_EQ(write_runner_frame(runner, pair.runner.get(), response, kNow, deadline), kOk);
  ASSERT_EQ(read_runner_message(app, pair.application.get(), fixed_clock(), message), kOk);
  EXPECT_EQ(message, Message(response));

  // The image of 1,500,000 bytes may be more than the socket buffer holds, so the writer needs a
  // reader at work at the same time.
  std::thread writer([&] {
    EXPECT_EQ(write_screenshot_transfer(runner, pair.runner.get(), metadata, image, kNow, deadline), kOk);
  });
  ScreenshotTransfer transfer;
  // An EXPECT on purpose-sized ground: an ASSERT would return while the writer thread is still
  // joinable, and destroying such a std::thread ends the program.
  EXPECT_EQ(read_screenshot_transfer(app, pair.application.get(), fixed_clock(), transfer), kOk);
  // Must come before the counters are compared, because the writer thread changes
  // runner.outgoing_sequence.
  writer.join();
  EXPECT_TRUE(std::ranges::equal(transfer.image(), image));
  EXPECT_EQ(runner.outgoing_sequence, 4u);
  EXPECT_EQ(app.expected_sequence, 4u);

  // The transfer took number 3 although it has no message envelope, so a response that still says
  // 3 is refused. Nothing is sent and the counter stays at 4, which is why the next call can
  // succeed.
  EXPECT_EQ(write_runner_frame(runner, pair.runner.get(),
                               sample_response(3, BrowserResponseState::kAccepted, std::nullopt), kNow, deadline),
            BrowserErrorCode::kSessionMismatch);
  ASSERT_EQ(write_runner_frame(runner, pair.runner.get(),
                               sample_response(4, BrowserResponseState::kAccepted, std::nullopt), kNow, deadline),
            kOk);
  EXPECT_EQ(read_runner_message(app, pair.application.get(), fixed_clock(), message), kOk);
  EXPECT_EQ(app.expected_sequence, 5u);
}

TEST(FuzzFixtures, ReplayedThroughEveryReader) {
  // Inputs the fuzz targets once flagged (and seeds of each target), replayed
  // through the readers they were found with; the sanitizers judge the run.
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZARIM_BROWSER_LINK_TESTDATA "/fuzz")) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    const auto message = read_message_json(bytes);
    // Input that does not parse is a fine outcome. Input that does must survive being written and
    // read again without a change.
    if (message) {
      const auto again = write_message_json(*message);
      ASSERT_TRUE(again);
      EXPECT_EQ(read_message_json(*again), message);
    }
    (void)read_screenshot_metadata_json(bytes);
    // The same bytes are also treated as a raw frame stream, whatever format they were stored for.
    replay_frame_stream(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ++replayed;
  }
  // An empty directory would otherwise let the test pass without having replayed anything.
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace zarim::browser_link
