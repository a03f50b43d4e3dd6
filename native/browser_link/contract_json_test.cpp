/*
 * Pins the exact JSON the writer produces and the limits of what the reader takes. Writer tests
 * compare whole strings, so member order and spacing count; reader tests use literal texts or a
 * written text with one piece changed. The helpers at the top spell out the expected JSON by hand,
 * so a writer error cannot appear on both sides of a comparison. Their ids, generation and
 * sequence must agree with the records that the shared fixtures build, and a change in one needs
 * the same change in the other.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop/src/lib/json.h"
#include "native/browser_link/contract_json_reader.h"
#include "native/browser_link/contract_json_writer.h"
#include "native/browser_link/testing/contract_fixtures.h"

namespace zarim::browser_link {
namespace {

using namespace testing;  // NOLINT

// Gives 0, 8, 16 up to 31 * 8 = 248, which still fits a byte. The values all differ, so a dropped,
// swapped or shifted element shows in a comparison, which zeros would hide.
Bytes32 counting_bytes() {
  Bytes32 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 8);
  return b;
}

// The first digit is at position 1, just after the bracket. The digest cases in RefusesWrongShapes
// edit the text at that position.
std::string zeros32() {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += i == 0 ? "0" : ",0";
  return s + "]";
}

// The JSON form of counting_bytes; the factor 8 must be the same in both.
std::string counting32() {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i == 0 ? "" : ",") + std::to_string(i * 8);
  return s + "]";
}

// Both arguments are pasted in unquoted and unchecked. The generation is text rather than an
// integer so that a test can insert forms no integer holds, such as "-0", "7.0" or a number past
// 64 bits.
std::string command_message(const std::string& command_json, const std::string& generation = "7") {
  return R"({"type":"command","payload":{"protocol_version":2,"operation_id":"operation-0000000001",)"
         R"("session_id":"session-0123456789abcdef","workspace_generation":)" +
         generation + R"(,"sequence":1,"command":)" + command_json + "}}";
}

// The expected text of sample_status() with its default phase. It has to follow that fixture,
// value for value.
const std::string kStatusJson =
    R"({"sessionId":"session-0123456789abcdef","workspaceGeneration":7,"managedRunId":"run-0001",)"
    R"("origin":"http://127.0.0.1:5173","phase":"ready","navigationGeneration":1,"actionSequence":0,)"
    R"("snapshotActive":false})";

// The name serves only to label a failure through SCOPED_TRACE.
struct WriterCase {
  const char* name;
  Message message;
  std::string json;
};

TEST(ContractJsonWriter, WritesTheExactBytes) {
  StartCommand start;
  start.origin = LoopbackOrigin{"http://127.0.0.1:5173", 5173};
  start.managed_run_id = "run-0001";
  start.viewport_width = 1280;
  start.viewport_height = 800;
  // Copied before the relay is set, so start keeps its empty relay and both forms are tested.
  StartCommand relayed = start;
  relayed.relay = BrowserRelayAuthority(9000, counting_bytes());

  BrowserCommandEnvelope max_generation = sample_command(1, StopCommand{});
  // The largest 64-bit value, 18446744073709551615, needs more digits than a double can keep, so
  // any detour through floating point would change the text.
  max_generation.workspace_generation = UINT64_MAX;

  // The fixture leaves the error code empty, so it is set afterwards.
  BrowserResponseEnvelope failed = sample_response(2, BrowserResponseState::kFailed, std::nullopt);
  failed.error_code = "BROWSER_INVALID_TRANSITION";

  const WriterCase cases[] = {
      {"status command", sample_command(1, StatusCommand{}), command_message(R"({"kind":"status"})")},
      {"snapshot command", sample_command(1, SnapshotCommand{}), command_message(R"({"kind":"snapshot"})")},
      {"screenshot command", sample_command(1, ScreenshotCommand{}),
       command_message(R"({"kind":"screenshot"})")},
      {"stop command", sample_command(1, StopCommand{}), command_message(R"({"kind":"stop"})")},
      {"start without relay", sample_command(1, start),
       command_message(R"({"kind":"start","origin":{"canonical":"http://127.0.0.1:5173","port":5173},)"
                       R"("relay":null,"managed_run_id":"run-0001","viewport_width":1280,"viewport_height":800})")},
      {"start with relay", sample_command(1, relayed),
       command_message(R"({"kind":"start","origin":{"canonical":"http://127.0.0.1:5173","port":5173},)"
                       R"("relay":{"port":9000,"credential":)" + counting32() +
                       R"(},"managed_run_id":"run-0001","viewport_width":1280,"viewport_height":800})")},
      {"click", sample_command(1, ClickCommand{"snapshot-00000001", "node-000000000001"}),
       command_message(R"({"kind":"click","snapshot_id":"snapshot-00000001","node_id":"node-000000000001"})")},
      {"fill with escapes",
       sample_command(1, FillCommand{"snapshot-00000001", "node-000000000001",
                                     std::string("q\"b\\t\tu\x1f/\x7f\b\f\n\r\x01 Привет")}),
       command_message(R"({"kind":"fill","snapshot_id":"snapshot-00000001","node_id":"node-000000000001",)"
                       "\"value\":\"q\\\"b\\\\t\\tu\\u001f/\x7f\\b\\f\\n\\r\\u0001 Привет\"}")},
      {"largest generation", max_generation,
       command_message(R"({"kind":"stop"})", "18446744073709551615")},
      {"accepted response", sample_response(2, BrowserResponseState::kAccepted, std::nullopt),
       R"({"type":"response","payload":{"operation_id":"operation-0000000001","session_id":"session-0123456789abcdef",)"
       R"("workspace_generation":7,"sequence":2,"state":"accepted","result_sha256":)" + zeros32() +
       R"(,"result":null,"error_code":null}})"},
      {"failed response", failed,
       R"({"type":"response","payload":{"operation_id":"operation-0000000001","session_id":"session-0123456789abcdef",)"
       R"("workspace_generation":7,"sequence":2,"state":"failed","result_sha256":)" + zeros32() +
       R"(,"result":null,"error_code":"BROWSER_INVALID_TRANSITION"}})"},
      {"hello", RunnerHello{41, 40, counting_bytes()},
       R"({"type":"runner_hello","payload":{"process_id":41,"parent_process_id":40,"image_sha256":)" +
           counting32() + "}}"},
      {"fatal", FatalError{"BROWSER_HOST_IO_FAILED"},
       R"({"type":"fatal","payload":{"code":"BROWSER_HOST_IO_FAILED"}})"},
  };
  // Each case is checked both ways: the text must match byte for byte, then reading it must give
  // back an equal message. The ASSERT lines stop the test before an empty optional is
  // dereferenced, while the EXPECT lines let later cases run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto json = write_message_json(c.message);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, c.json);
    const auto back = read_message_json(*json);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.message);
  }
}

// Covers results and metadata written on their own, without a message around them.
TEST(ContractJsonWriter, WritesResultsAndMetadata) {
  EXPECT_EQ(write_safe_result_json(OperationFailedResult{"BROWSER_ACTION_DECLINED"}),
            R"({"kind":"operation_failed","code":"BROWSER_ACTION_DECLINED"})");
  EXPECT_EQ(write_safe_result_json(StatusResult{sample_status()}),
            R"({"kind":"status","status":)" + kStatusJson + "}");
  EXPECT_EQ(write_safe_result_json(InteractionResult{BrowserCommandKind::kFill, 3, 4}),
            R"({"kind":"interaction","command":"fill","navigation_generation":3,"action_sequence":4})");

  // Sets only a few fields, so the expected text shows how the defaults are written: empty lists
  // as [], an absent node id as null. The byte total stays 0 although the texts are not empty, so
  // the writer must copy the field and not compute it.
  SnapshotProjection empty;
  empty.snapshot_id = "snapshot-00000001";
  empty.title = "t";
  empty.path = "/";
  empty.nodes.push_back(SnapshotNode{std::nullopt, "r", "n", "x", 0, false});
  EXPECT_EQ(write_safe_result_json(SnapshotResult{empty}),
            R"({"kind":"snapshot","snapshot":{"snapshotId":"snapshot-00000001","title":"t","path":"/",)"
            R"("nodes":[{"nodeId":null,"role":"r","name":"n","text":"x","depth":0,"enabled":false}],)"
            R"("diagnostics":[],"failedRequests":[],"omittedPasswordOrFileNodes":0,)"
            R"("omittedHiddenOrDeepNodes":0,"truncated":false,"totalUtf8Bytes":0}})");

  // The digest is left at its default, which the expected text gives as 32 zeros.
  ScreenshotBinaryMetadata m;
  m.binary_transfer_id = "transfer-00000001";
  m.format = ScreenshotFormat::kJpeg;
  m.width = 1;
  m.height = 2;
  m.byte_length = 3;
  // Kept without braces because the same six members appear twice below: alone, and after "kind"
  // in the result variant.
  const std::string members = R"("binary_transfer_id":"transfer-00000001","format":"jpeg","width":1,)"
                              R"("height":2,"byte_length":3,"content_sha256":)" + zeros32();
  EXPECT_EQ(write_screenshot_metadata_json(m), "{" + members + "}");
  EXPECT_EQ(write_safe_result_json(ScreenshotMetadataResult{m}),
            R"({"kind":"screenshot_metadata",)" + members + "}");
  // An empty optional is unequal to any record, so a refused text fails here too.
  EXPECT_EQ(read_screenshot_metadata_json("{" + members + "}"), m);
}

TEST(ContractJsonWriter, RefusesRecordsWithoutAJsonForm) {
  // The byte 0xff never occurs in UTF-8. The next case ends in 0xc3, a lead byte whose second byte
  // is missing.
  EXPECT_FALSE(write_message_json(FatalError{std::string("\xff\xfe")}).has_value());
  EXPECT_FALSE(write_safe_result_json(OperationFailedResult{std::string("a\xc3")}).has_value());
  StatusResult bad_phase{sample_status()};
  // The value 9 is expected to have no phase name. The writer must refuse the record, not index
  // past its name table.
  bad_phase.status.phase = static_cast<SessionPhase>(9);
  EXPECT_FALSE(write_safe_result_json(bad_phase).has_value());
}

// One result of each kind, each put in a completed response so that it passes through the envelope
// as well.
TEST(ContractJsonReader, RoundTripsEveryResultKind) {
  const BrowserSafeResult results[] = {
      StartedResult{sample_status(SessionPhase::kStarting)},
      StatusResult{sample_status()},
      SnapshotResult{sample_snapshot()},
      InteractionResult{BrowserCommandKind::kClick, 2, 1},
      ScreenshotMetadataResult{metadata_for(ScreenshotFormat::kPng, sample_image(ScreenshotFormat::kPng, 64))},
      StoppedResult{sample_status(SessionPhase::kStopped)},
      OperationFailedResult{"BROWSER_ACTION_DECLINED"},
  };
  for (const auto& result : results) {
    // The same envelope each time, so a failure points at the result inside it.
    const Message m = sample_response(2, BrowserResponseState::kCompleted, result);
    const auto json = write_message_json(m);
    ASSERT_TRUE(json);
    const auto back = read_message_json(*json);
    // The written text is printed on failure, since that is what the reader refused.
    ASSERT_TRUE(back) << *json;
    EXPECT_EQ(*back, m);
    // Checks the clone for the same set of kinds: a kind it copied badly would compare unequal.
    EXPECT_EQ(clone_safe_result(result), result);
  }
}

// The counterpart of RefusesWrongShapes: forms the writer does not produce but the reader must
// still take, each compared with the full record it should give.
TEST(ContractJsonReader, AcceptsTheLooserLayouts) {
  // Reused below for its payload. The search text "payload": is 10 characters with quotes and
  // colon, so adding 10 to its position lands on the payload's opening brace. The rest of the
  // string then also brings the brace that closes the message.
  const std::string stop = command_message(R"({"kind":"stop"})");
  struct Case {
    const char* name;
    std::string json;
    Message expected;
  };
  // No relay is set, because this is the record expected from a start command that leaves "relay"
  // out.
  StartCommand start;
  start.origin = LoopbackOrigin{"http://127.0.0.1:5173", 5173};
  start.managed_run_id = "run-0001";
  start.viewport_width = 1280;
  start.viewport_height = 800;
  const Case cases[] = {
      {"payload before type",
       R"({"payload":{"protocol_version":2,"operation_id":"operation-0000000001","session_id":"session-0123456789abcdef",)"
       R"("workspace_generation":7,"sequence":1,"command":{"kind":"stop"}},"type":"command"})",
       sample_command(1, StopCommand{})},
      {"unknown top-level member skipped", R"({"x":[[{"a":1}]],"type":"command","payload":)" +
                                              stop.substr(stop.find("\"payload\":") + 10),
       sample_command(1, StopCommand{})},
      {"blanks around the value", " \t\r\n" + stop + "\n ", sample_command(1, StopCommand{})},
      {"stop with one more member", command_message(R"({"kind":"stop","extra":{"deep":[1]}})"),
       sample_command(1, StopCommand{})},
      {"kind last", command_message(R"({"node_id":"node-000000000001","snapshot_id":"snapshot-00000001","kind":"click"})"),
       sample_command(1, ClickCommand{"snapshot-00000001", "node-000000000001"})},
      {"relay missing and origin extra member",
       command_message(R"({"kind":"start","origin":{"port":5173,"host":"x","canonical":"http://127.0.0.1:5173"},)"
                       R"("managed_run_id":"run-0001","viewport_width":1280,"viewport_height":800})"),
       sample_command(1, start)},
      {"escaped text with a surrogate pair",
       command_message(R"({"kind":"fill","snapshot_id":"snapshot-00000001","node_id":"node-000000000001","value":"\ud83d\ude00\u00e9\/"})"),
       sample_command(1, FillCommand{"snapshot-00000001", "node-000000000001", "\xf0\x9f\x98\x80\xc3\xa9/"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = read_message_json(c.json);
    // The text is printed on failure, and the test ends here so that the next line does not read
    // an empty optional.
    ASSERT_TRUE(m.has_value()) << c.json;
    EXPECT_EQ(*m, c.expected);
  }
}

// Each text is meant to be wrong in one respect, so a case that starts to pass names the rule that
// was loosened.
TEST(ContractJsonReader, RefusesWrongShapes) {
  // A valid completed response, the starting text for the cases that change one piece of it.
  const std::string response = *write_message_json(
      sample_response(2, BrowserResponseState::kCompleted, StatusResult{sample_status()}));
  // Replaces the first match only and works on its own copy, so response stays intact for the next
  // case. A search text that is not found is reported by name, which separates a changed fixture
  // from a reader that accepts too much. EXPECT is used because ASSERT cannot stand in a function
  // that returns a value.
  const auto with = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Left open just before the digest; a case adds its array and the two closing braces.
  const std::string hello = R"({"type":"runner_hello","payload":{"process_id":1,"parent_process_id":2,"image_sha256":)";
  // The generation 18446744073709551616 is one past the 64-bit limit. In the digest cases,
  // replace(1, 2, "") cuts "0," and leaves 31 elements, replace(1, 0, "0,") inserts one to make
  // 33, and replace(1, 1, "256") swaps the first 0 for a value past a byte. Of the bad UTF-8, c3
  // 28 has a second byte outside 80 to bf, and c0 af is a two-byte form of the slash, which must
  // take one byte.
  const std::pair<const char*, std::string> cases[] = {
      {"second type", R"({"type":"fatal","type":"fatal","payload":{"code":"X"}})"},
      {"second payload", R"({"type":"fatal","payload":{"code":"X"},"payload":{"code":"X"}})"},
      {"type missing", R"({"payload":{"code":"X"}})"},
      {"payload missing", R"({"type":"fatal"})"},
      {"unknown type", R"({"type":"Fatal","payload":{"code":"X"}})"},
      {"payload not an object", R"({"type":"fatal","payload":"X"})"},
      {"not an object", R"(["fatal"])"},
      {"trailing character", R"({"type":"fatal","payload":{"code":"X"}}x)"},
      {"two values", R"({"type":"fatal","payload":{"code":"X"}} {})"},
      {"empty", ""},
      {"extra member in click",
       command_message(R"({"kind":"click","snapshot_id":"snapshot-00000001","node_id":"node-000000000001","x":1})")},
      {"extra member in envelope", with(command_message(R"({"kind":"stop"})"), "\"sequence\"", "\"x\":1,\"sequence\"")},
      {"command payload holding a response", with(response, "\"type\":\"response\"", "\"type\":\"command\"")},
      {"snake_case status member", with(response, "\"sessionId\"", "\"session_id\"")},
      {"second kind", command_message(R"({"kind":"stop","kind":"stop"})")},
      {"kind missing", command_message(R"({"snapshot_id":"snapshot-00000001"})")},
      {"capitalised kind", with(response, "\"kind\":\"status\"", "\"kind\":\"Status\"")},
      {"kind as a number", command_message(R"({"kind":6})")},
      {"unknown phase", with(response, "\"ready\"", "\"Ready\"")},
      {"state as an object", with(response, "\"completed\"", "{\"completed\":null}")},
      {"null for a required text", with(response, "\"managedRunId\":\"run-0001\"", "\"managedRunId\":null")},
      {"required member missing", with(response, "\"actionSequence\":0,", "")},
      {"duplicate status member", with(response, "\"actionSequence\":0,", "\"actionSequence\":0,\"actionSequence\":0,")},
      {"generation past u64", command_message(R"({"kind":"stop"})", "18446744073709551616")},
      {"negative generation", command_message(R"({"kind":"stop"})", "-1")},
      {"negative zero", command_message(R"({"kind":"stop"})", "-0")},
      {"fraction", command_message(R"({"kind":"stop"})", "7.0")},
      {"exponent", command_message(R"({"kind":"stop"})", "1e3")},
      {"digits in a string", command_message(R"({"kind":"stop"})", "\"7\"")},
      {"port 65536",
       command_message(R"({"kind":"start","origin":{"canonical":"http://127.0.0.1:5173","port":65536},"relay":null,)"
                       R"("managed_run_id":"run-0001","viewport_width":1280,"viewport_height":800})")},
      {"viewport 800.0",
       command_message(R"({"kind":"start","origin":{"canonical":"http://127.0.0.1:5173","port":5173},"relay":null,)"
                       R"("managed_run_id":"run-0001","viewport_width":800.0,"viewport_height":800})")},
      {"origin without port",
       command_message(R"({"kind":"start","origin":{"canonical":"http://127.0.0.1:5173"},"relay":null,)"
                       R"("managed_run_id":"run-0001","viewport_width":1280,"viewport_height":800})")},
      {"digest of 31", hello + zeros32().replace(1, 2, "") + "}}"},
      {"digest of 33", hello + zeros32().replace(1, 0, "0,") + "}}"},
      {"digest element 256", hello + zeros32().replace(1, 1, "256") + "}}"},
      {"digest element -1", hello + zeros32().replace(1, 1, "-1") + "}}"},
      {"digest as text", hello + "\"00\"}}"},
      {"bool as number", with(response, "\"snapshotActive\":false", "\"snapshotActive\":0")},
      {"undeclared member in a result", with(response, "\"kind\":\"status\"", "\"kind\":\"status\",\"nodes\":[]")},
      {"invalid UTF-8", "{\"type\":\"fatal\",\"payload\":{\"code\":\"\xc3\x28\"}}"},
      {"overlong UTF-8", "{\"type\":\"fatal\",\"payload\":{\"code\":\"\xc0\xaf\"}}"},
      {"raw control character", "{\"type\":\"fatal\",\"payload\":{\"code\":\"a\x01\"}}"},
      {"invalid escape", R"({"type":"fatal","payload":{"code":"\x41"}})"},
      {"unpaired surrogate", R"({"type":"fatal","payload":{"code":"\ud800"}})"},
  };
  // The text is printed because it was accepted, which is the failure in this loop.
  for (const auto& [name, json] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_message_json(json).has_value()) << json;
  }
  // Shows that the unchanged response is accepted, so the cases made from it are refused for their
  // edits and not for a fault in the starting text.
  EXPECT_TRUE(read_message_json(response).has_value());
}

TEST(ContractJsonReader, NestingPastTheSharedBoundIsRefused) {
  // Builds depth opening brackets followed by as many closing ones: nested(2) is [[]].
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  // The bound belongs to the shared parser; the reader adds no count of its own.
  if (json_parse_keeping_duplicates(nested(129)).has_value()) {
    // The test depends on a bound set elsewhere. If 129 levels parse, there is no bound at 128 to
    // test, and the test is skipped rather than failed.
    GTEST_SKIP() << "the shared JSON parser does not bound nesting yet";
  }
  // A skipped member counts too; the message object is the first level.
  EXPECT_TRUE(read_message_json(R"({"type":"fatal","payload":{"code":"X"},"x":)" + nested(127) + "}"));
  // One object around 128 arrays makes 129 levels, one too many; the line above makes 128 and is
  // accepted. The arrays sit in a member the reader skips, so the refusal has to come from the
  // parser.
  EXPECT_FALSE(read_message_json(R"({"type":"fatal","payload":{"code":"X"},"x":)" + nested(128) + "}"));
}

// Metadata alone takes no further members, unlike the top level of a message.
TEST(ContractJsonReader, MetadataIsStrict) {
  const auto image = sample_image(ScreenshotFormat::kPng, 16);
  const std::string json = *write_screenshot_metadata_json(metadata_for(ScreenshotFormat::kPng, image));
  EXPECT_TRUE(read_screenshot_metadata_json(json));
  // Cutting the last character removes the closing brace, so one more member can be added and the
  // object closed again. "kind" belongs to the result variant and is undeclared here.
  EXPECT_FALSE(read_screenshot_metadata_json(json.substr(0, json.size() - 1) + ",\"kind\":\"x\"}"));
  EXPECT_FALSE(read_screenshot_metadata_json(json.substr(0, json.size() - 1) + ",\"\":1}"));
  // Valid metadata inside an array is still refused, since the root must be the object itself.
  EXPECT_FALSE(read_screenshot_metadata_json("[" + json + "]"));
  std::string gif = json;
  // The length 5 counts the quotes around png. The text stays well-formed JSON, so only the
  // unknown format name can cause the refusal.
  gif.replace(gif.find("\"png\""), 5, "\"gif\"");
  EXPECT_FALSE(read_screenshot_metadata_json(gif));
}

// The function is called with plain numbers as well as with the enumeration, so it must cope with
// numbers that no code uses.
TEST(BrowserErrorName, NamesEveryCodeAndStaysInItsTable) {
  EXPECT_EQ(browser_error_name(0), "BROWSER_REQUEST_INVALID");
  EXPECT_EQ(browser_error_name(BrowserErrorCode::kSessionMismatch), "BROWSER_SESSION_MISMATCH");
  EXPECT_EQ(browser_error_name(13), "BROWSER_SERIALIZATION_FAILED");
  // 14 and 255 must give the same name: a number past the end of the table falls back to the host
  // I/O name and does not read beyond it.
  EXPECT_EQ(browser_error_name(14), "BROWSER_HOST_IO_FAILED");
  EXPECT_EQ(browser_error_name(255), "BROWSER_HOST_IO_FAILED");
}

}  // namespace
}  // namespace zarim::browser_link
