/*
 * Pins the contract rules with tables that start from a valid record, change it and compare the
 * resulting error code. The command, message and snapshot tables apply a change to a fresh sample,
 * while the response table builds a whole envelope per row. Helpers keep byte totals and digests
 * in step with most changes, so that a refusal comes from the rule a row names. Rows with two
 * faults fix the order of checks, and the last test compares the digest with a value computed
 * elsewhere.
 */
#include "native/browser_link/contract_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "desktop/src/lib/encoding.h"
#include "native/browser_link/testing/contract_fixtures.h"

namespace zarim::browser_link {
namespace {

using namespace testing;  // NOLINT


// The baseline that the rows below alter. "run-0001" has 8 characters, the shortest run id
// accepted, so dropping one character is enough to make it fail.
StartCommand valid_start() {
  StartCommand s;
  s.origin = LoopbackOrigin{"http://127.0.0.1:5173", 5173};
  s.managed_run_id = "run-0001";
  s.viewport_width = 1280;
  s.viewport_height = 800;
  return s;
}

// Covers the command content rules alone, with no envelope around them. Limits are tested on both
// sides, such as 640 and 639 wide or 16384 and 16385 bytes, so an off-by-one in a comparison
// shows.
TEST(ValidateBrowserCommand, Table) {
  struct Case {
    const char* name;
    std::function<void(BrowserCommand&)> change;
    BrowserErrorCode code;
  };
  // Only the last byte is set, so a zero test that stopped before the end of the array would
  // wrongly refuse this credential.
  Bytes32 credential{};
  credential[31] = 1;
  // Adapts a change written for StartCommand to the variant the table works on. std::get would
  // throw if the command were of another kind.
  auto start = [](auto f) {
    return [f](BrowserCommand& c) { f(std::get<StartCommand>(c)); };
  };
  // Replaces the start command with a valid fill whose value is empty, then applies the change, so
  // a row need only state what differs.
  auto fill = [](auto f) {
    return [f](BrowserCommand& c) {
      c = FillCommand{"snapshot-00000001", "node-000000000001", ""};
      f(std::get<FillCommand>(c));
    };
  };
  // The row "origin not examined" records that this check accepts any origin text. The zero byte
  // row gives the string length 3, because a plain literal would end at the zero and leave just
  // "a", which is valid.
  const Case cases[] = {
      {"valid start", [](BrowserCommand&) {}, kOk},
      {"relay", start([&](StartCommand& s) { s.relay = BrowserRelayAuthority(9, credential); }), kOk},
      {"relay port 0", start([&](StartCommand& s) { s.relay = BrowserRelayAuthority(0, credential); }), kInvalid},
      {"relay zero credential", start([](StartCommand& s) { s.relay = BrowserRelayAuthority(9, Bytes32{}); }), kInvalid},
      {"smallest viewport", start([](StartCommand& s) { s.viewport_width = 640; s.viewport_height = 480; }), kOk},
      {"largest viewport", start([](StartCommand& s) { s.viewport_width = 1920; s.viewport_height = 1440; }), kOk},
      {"639 wide", start([](StartCommand& s) { s.viewport_width = 639; }), kInvalid},
      {"1921 wide", start([](StartCommand& s) { s.viewport_width = 1921; }), kInvalid},
      {"479 high", start([](StartCommand& s) { s.viewport_height = 479; }), kInvalid},
      {"1441 high", start([](StartCommand& s) { s.viewport_height = 1441; }), kInvalid},
      {"run id of 7", start([](StartCommand& s) { s.managed_run_id = "run-001"; }), kInvalid},
      {"origin not examined", start([](StartCommand& s) { s.origin.canonical = "x"; }), kOk},
      {"empty fill", fill([](FillCommand&) {}), kOk},
      {"fill of 16384", fill([](FillCommand& f) { f.value.assign(16384, 'a'); }), kOk},
      {"fill of 16385", fill([](FillCommand& f) { f.value.assign(16385, 'a'); }), kInvalid},
      {"fill with a zero byte", fill([](FillCommand& f) { f.value = std::string("a\0b", 3); }), kInvalid},
      {"fill with a short node id", fill([](FillCommand& f) { f.node_id = "node"; }), kInvalid},
      {"click", [](BrowserCommand& c) { c = ClickCommand{"snapshot-00000001", "node-000000000001"}; }, kOk},
      {"click short snapshot id", [](BrowserCommand& c) { c = ClickCommand{"snap", "node-000000000001"}; }, kInvalid},
      {"stop", [](BrowserCommand& c) { c = StopCommand{}; }, kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no change carries over to the next one.
    BrowserCommand command = valid_start();
    c.change(command);
    EXPECT_EQ(validate_browser_command(command), c.code);
  }
}

// Shows the order for commands: the envelope's content first, then its match with the frame
// sequence, session and generation.
TEST(ValidateRunnerMessage, CommandEnvelopeThenBinding) {
  struct Case {
    const char* name;
    std::function<void(BrowserCommandEnvelope&)> change;
    std::uint64_t frame_sequence;
    BrowserErrorCode code;
  };
  // The row "sequence 0" also sets the frame's sequence to 0, so the two agree and only the rule
  // against zero can refuse it. "malformed and wrong sequence" breaks both groups of rules and
  // expects kInvalid, which proves that content is checked first. The ids of 15 and 129 characters
  // fail, while 16 colons pass.
  const Case cases[] = {
      {"valid", [](auto&) {}, 1, kOk},
      {"protocol 1", [](auto& e) { e.protocol_version = 1; }, 1, kInvalid},
      {"operation id of 15", [](auto& e) { e.operation_id.assign(15, 'a'); }, 1, kInvalid},
      {"operation id of 129", [](auto& e) { e.operation_id.assign(129, 'a'); }, 1, kInvalid},
      {"operation id of colons", [](auto& e) { e.operation_id.assign(16, ':'); }, 1, kOk},
      {"operation id with a slash", [](auto& e) { e.operation_id = "operation/000000001"; }, 1, kInvalid},
      {"generation 0", [](auto& e) { e.workspace_generation = 0; }, 1, kInvalid},
      {"sequence 0", [](auto& e) { e.sequence = 0; }, 0, kInvalid},
      {"sequence differs from the frame's", [](auto&) {}, 2, BrowserErrorCode::kSessionMismatch},
      {"malformed and wrong sequence", [](auto& e) { e.protocol_version = 3; }, 2, kInvalid},
      {"other session", [](auto& e) { e.session_id = "session-0123456789abcdeF"; }, 1, BrowserErrorCode::kSessionMismatch},
      {"other generation", [](auto& e) { e.workspace_generation = 8; }, 1, BrowserErrorCode::kSessionMismatch},
      {"invalid command", [](auto& e) { e.command = ClickCommand{}; }, 1, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserCommandEnvelope e = sample_command(1);
    c.change(e);
    EXPECT_EQ(validate_runner_message(e, c.frame_sequence, kSessionId, kGeneration), c.code);
  }
  // Frame sequence 9, an empty session and generation 0 are all accepted, because a hello is not
  // compared with them. The three calls after it zero one hello field at a time.
  EXPECT_EQ(validate_runner_message(RunnerHello{1, 2, Bytes32{1}}, 9, "", 0), kOk);
  EXPECT_EQ(validate_runner_message(RunnerHello{0, 2, Bytes32{1}}, 1, "", 0), kInvalid);
  EXPECT_EQ(validate_runner_message(RunnerHello{1, 0, Bytes32{1}}, 1, "", 0), kInvalid);
  EXPECT_EQ(validate_runner_message(RunnerHello{1, 2, Bytes32{}}, 1, "", 0), kInvalid);
  // A fatal message is judged by the form of its code alone, so upper-case text passes and
  // lower-case text does not.
  EXPECT_EQ(validate_runner_message(FatalError{"BROWSER_HOST_IO_FAILED"}, 1, "", 0), kOk);
  EXPECT_EQ(validate_runner_message(FatalError{"lower"}, 1, "", 0), kInvalid);
}

// Covers response envelopes from binding to digest. Envelopes are built with sequence 2, so a row
// with frame sequence 3 is a binding mismatch.
TEST(ValidateRunnerMessage, ResponseRules) {
  using State = BrowserResponseState;
  struct Case {
    const char* name;
    std::function<BrowserResponseEnvelope()> make;
    std::uint64_t frame_sequence;
    BrowserErrorCode code;
  };
  // Takes any kind of result, not just a status, and sends it unaltered. The returned function
  // captures by copy, since it runs after this call's arguments are gone.
  const auto status = [](State state, BrowserSafeResult result) {
    return [=] { return sample_response(2, state, result); };
  };
  // The change is made after the envelope is built, so the digest stays as it was. Use this to
  // break the envelope; a result altered here would no longer match its digest.
  const auto changed = [](State state, BrowserSafeResult result, std::function<void(BrowserResponseEnvelope&)> f) {
    return [=] {
      auto e = sample_response(2, state, result);
      f(e);
      return e;
    };
  };
  // The status is altered before the envelope is built, so the digest covers the altered status
  // and cannot be the reason for a refusal.
  const auto with_status = [](std::function<void(SessionStatus&)> f, State state = State::kCompleted) {
    return [=] {
      SessionStatus s = sample_status();
      f(s);
      return sample_response(2, state, StatusResult{s});
    };
  };
  const auto image = sample_image(ScreenshotFormat::kPng, 100);
  const auto metadata = metadata_for(ScreenshotFormat::kPng, image);
  // As with the status, the metadata is altered before the digest is taken. This matters because a
  // digest mismatch is also kInvalid and would hide a missing limit check.
  const auto with_metadata = [&](std::function<void(ScreenshotBinaryMetadata&)> f) {
    return [=] {
      auto m = metadata;
      f(m);
      return sample_response(2, State::kCompleted, ScreenshotMetadataResult{m});
    };
  };
  // "accepted with error" clears both the result and the digest, leaving the error code as the
  // only fault. "binding before shape" has a bad operation id and a wrong frame sequence, and
  // expects kSessionMismatch, the reverse of the order for commands. The stopped rows tell two
  // rules apart: a result whose phase disagrees with its kind is kInvalidTransition, whereas a
  // result that disagrees with the envelope's state is kInvalid.
  const Case cases[] = {
      {"accepted", [] { return sample_response(2, State::kAccepted, std::nullopt); }, 2, kOk},
      {"accepted with digest", changed(State::kAccepted, StatusResult{sample_status()},
                                       [](auto& e) { e.result.reset(); }), 2, kInvalid},
      {"accepted with error", changed(State::kAccepted, StatusResult{sample_status()},
                                      [](auto& e) { e.result.reset(); e.result_sha256 = {}; e.error_code = "X"; }), 2, kInvalid},
      {"failed", [] { return sample_response(2, State::kFailed, std::nullopt); }, 2, kOk},
      {"failed without code", [] { auto e = sample_response(2, State::kFailed, std::nullopt); e.error_code.reset(); return e; }, 2, kInvalid},
      {"failed with lower-case code", [] { auto e = sample_response(2, State::kFailed, std::nullopt); e.error_code = "x"; return e; }, 2, kInvalid},
      {"wrong frame sequence", status(State::kCompleted, StatusResult{sample_status()}), 3, BrowserErrorCode::kSessionMismatch},
      {"binding before shape", [] { auto e = sample_response(2, State::kAccepted, std::nullopt); e.operation_id = "x"; return e; }, 3, BrowserErrorCode::kSessionMismatch},
      {"completed status", status(State::kCompleted, StatusResult{sample_status()}), 2, kOk},
      {"completed without result", changed(State::kCompleted, StatusResult{sample_status()}, [](auto& e) { e.result.reset(); }), 2, kInvalid},
      {"completed with error code", changed(State::kCompleted, StatusResult{sample_status()}, [](auto& e) { e.error_code = "X"; }), 2, kInvalid},
      {"digest differs", changed(State::kCompleted, StatusResult{sample_status()}, [](auto& e) { e.result_sha256[0] ^= 1; }), 2, kInvalid},
      {"status origin not canonical", with_status([](auto& s) { s.origin = "http://localhost:5173"; }), 2, kInvalid},
      {"status of another session", with_status([](auto& s) { s.session_id = "session-0123456789abcdeX"; }), 2, BrowserErrorCode::kSessionMismatch},
      {"status of another generation", with_status([](auto& s) { s.workspace_generation = 9; }), 2, BrowserErrorCode::kSessionMismatch},
      {"status navigation 0", with_status([](auto& s) { s.navigation_generation = 0; }), 2, BrowserErrorCode::kSessionMismatch},
      {"snapshot active while starting", with_status([](auto& s) { s.snapshot_active = true; s.phase = SessionPhase::kStarting; }), 2, BrowserErrorCode::kSessionMismatch},
      {"status result in stopped phase", with_status([](auto& s) { s.phase = SessionPhase::kStopped; }), 2, BrowserErrorCode::kInvalidTransition},
      {"completed with stopped result", status(State::kCompleted, StoppedResult{sample_status(SessionPhase::kStopped)}), 2, kInvalid},
      {"stopped with stopped result", status(State::kStopped, StoppedResult{sample_status(SessionPhase::kStopped)}), 2, kOk},
      {"stopped result in ready phase", status(State::kStopped, StoppedResult{sample_status(SessionPhase::kReady)}), 2, BrowserErrorCode::kInvalidTransition},
      {"stopped with status result", status(State::kStopped, StatusResult{sample_status()}), 2, kInvalid},
      {"snapshot", status(State::kCompleted, SnapshotResult{sample_snapshot()}), 2, kOk},
      {"interaction", status(State::kCompleted, InteractionResult{BrowserCommandKind::kFill, 1, 1}), 2, kOk},
      {"interaction of a stop", status(State::kCompleted, InteractionResult{BrowserCommandKind::kStop, 1, 1}), 2, kInvalid},
      {"interaction action 0", status(State::kCompleted, InteractionResult{BrowserCommandKind::kClick, 1, 0}), 2, kInvalid},
      {"operation_failed never travels", status(State::kCompleted, OperationFailedResult{"BROWSER_ACTION_DECLINED"}), 2, kInvalid},
      {"metadata", with_metadata([](auto&) {}), 2, kOk},
      {"metadata width 1601", with_metadata([](auto& m) { m.width = 1601; }), 2, kInvalid},
      {"metadata height 0", with_metadata([](auto& m) { m.height = 0; }), 2, kInvalid},
      {"metadata length 0x180001", with_metadata([](auto& m) { m.byte_length = 0x180001; }), 2, kInvalid},
      {"metadata zero digest", with_metadata([](auto& m) { m.content_sha256 = {}; }), 2, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The binding arguments are the same for every row except the frame sequence, so a session or
    // generation mismatch has to come from the status inside the envelope.
    EXPECT_EQ(validate_runner_message(c.make(), c.frame_sequence, kSessionId, kGeneration), c.code);
  }
}

// Each row changes the sample snapshot and says only whether it still passes, because every
// refusal by this check has the same code.
TEST(ValidateSnapshotProjection, Table) {
  struct Case {
    const char* name;
    std::function<void(SnapshotProjection&)> change;
    bool valid;
  };
  // Replaces a text and moves the claimed total by the difference, so a refusal is not due to a
  // stale total. For a shorter text the unsigned difference wraps, but adding it still gives the
  // right sum: going from 5 bytes to 3 lowers the total by 2. The size is read before the text is
  // moved away.
  const auto grow = [](SnapshotProjection& p, std::string& field, std::string text) {
    p.total_utf8_bytes += static_cast<std::uint32_t>(text.size()) - static_cast<std::uint32_t>(field.size());
    field = std::move(text);
  };
  // Constants added to the total are byte counts of copied sample entries and must follow any
  // change to the sample. A copy of the second node adds 16, and that row passes only if the total
  // is exact. The rows one above and one below show that the total may not differ in either
  // direction.
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"title authorization marker", [&](auto& p) { grow(p, p.title, "AuthoriZation: x"); }, false},
      {"title already redacted", [&](auto& p) { grow(p, p.title, "[REDACTED_SECRET]"); }, true},
      {"title of 513", [&](auto& p) { grow(p, p.title, std::string(513, 'a')); }, false},
      {"path with space", [&](auto& p) { grow(p, p.path, "/a b"); }, false},
      {"short snapshot id", [](auto& p) { p.snapshot_id = "snap"; }, false},
      {"shared node id", [](auto& p) { p.nodes.push_back(p.nodes[0]); p.total_utf8_bytes += 31; }, false},
      {"two nodes without id", [](auto& p) { p.nodes.push_back(p.nodes[1]); p.total_utf8_bytes += 16; }, true},
      {"node depth 33", [](auto& p) { p.nodes[0].depth = 33; }, false},
      {"node text with a token", [&](auto& p) { grow(p, p.nodes[0].text, "x abcdefgh.abcdefgh.abcdefgh"); }, false},
      {"node role of 129", [&](auto& p) { grow(p, p.nodes[0].role, std::string(129, 'r')); }, false},
      {"node id invalid", [&](auto& p) { grow(p, *p.nodes[0].node_id, "node id with space"); }, false},
      {"level warn", [&](auto& p) { grow(p, p.diagnostics[0].level, "warn"); }, false},
      {"level Info", [&](auto& p) { grow(p, p.diagnostics[0].level, "Info"); }, false},
      {"method get", [&](auto& p) { grow(p, p.failed_requests[0].method, "get"); }, false},
      {"method OTHER", [&](auto& p) { grow(p, p.failed_requests[0].method, "OTHER"); }, true},
      {"request path with query", [&](auto& p) { grow(p, p.failed_requests[0].path, "/a?b"); }, false},
      {"total one more", [](auto& p) { ++p.total_utf8_bytes; }, false},
      {"total one less", [](auto& p) { --p.total_utf8_bytes; }, false},
      {"101 diagnostics", [](auto& p) {
         // With the sample's own entry this makes 101, one over the limit. The total grows by 100
         // x 11 = 1100 bytes, so the count is the only fault.
         for (int i = 0; i < 100; ++i) p.diagnostics.push_back(p.diagnostics[0]);
         p.total_utf8_bytes += 1100;
       }, false},
      {"100 diagnostics", [](auto& p) {
         // One copy fewer gives exactly 100, which is allowed, and the total grows by 99 x 11 =
         // 1089.
         for (int i = 0; i < 99; ++i) p.diagnostics.push_back(p.diagnostics[0]);
         p.total_utf8_bytes += 1089;
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotProjection p = sample_snapshot();
    c.change(p);
    EXPECT_EQ(validate_snapshot_projection(p), c.valid ? kOk : kInvalid);
  }
}

// Tests the limit on the summed text with nodes that each keep within their own limits.
TEST(ValidateSnapshotProjection, TotalIsBoundedAt512KiB) {
  SnapshotProjection p = sample_snapshot();
  p.nodes.clear();
  p.diagnostics.clear();
  p.failed_requests.clear();
  // With the lists emptied, the 5 bytes left are those of the title and the path.
  p.total_utf8_bytes = 5;
  for (int i = 0; i < 256; ++i) {
    // Name and text are each at their limit of 2048, and the role is empty and the id absent, so a
    // node counts for exactly 4096 bytes.
    p.nodes.push_back(SnapshotNode{std::nullopt, "", std::string(2048, 'n'), std::string(2048, 't'), 1, true});
  }
  // The claimed total matches the content, so size alone is the fault: 5 + 1,048,576 = 1,048,581
  // against a limit of 524,288.
  p.total_utf8_bytes += 256 * 4096;  // past the bound; also past what the field may say
  EXPECT_EQ(validate_snapshot_projection(p), kInvalid);
  // 127 is the most such nodes that fit: 5 + 520,192 = 520,197 passes, while a 128th would give
  // 524,293, five bytes over.
  p.nodes.resize(127);
  p.total_utf8_bytes = 5 + 127 * 4096;
  EXPECT_EQ(validate_snapshot_projection(p), kOk);
}

// Guards the digest's framing and the writer's JSON together. A change to the label, the field
// order or the sample status alters the expected value.
TEST(SafeResultDigest, MatchesTheIndependentVector) {
  // testdata/make_vectors.py: SHA-256 of label, zero byte, u64 length, JSON.
  const auto digest = safe_result_digest(StatusResult{sample_status()});
  // Stops the test here on an error code, since the std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<Bytes32>(digest));
  EXPECT_EQ(hex_encode(std::get<Bytes32>(digest)),
            "6c10f7e7dd44df3336ca5d59328b25d77f566886458ff010a37604b1fa71c293");
  // The byte 0xFF cannot occur in UTF-8, so this text has no JSON form and the writer's failure
  // comes back as a code instead of a digest.
  EXPECT_EQ(std::get<BrowserErrorCode>(safe_result_digest(OperationFailedResult{"\xff"})),
            BrowserErrorCode::kSerializationFailed);
}

}  // namespace
}  // namespace zarim::browser_link
