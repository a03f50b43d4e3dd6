/*
 * Exercises receipts, snapshots and result projections by writing them to canonical JSON, reading
 * them back and comparing, then by spoiling one detail at a time and expecting a refusal. One
 * sample committed receipt feeds the record, snapshot and summary tests, which change copies of
 * it. Result tests start from a nearly empty variant and fill in the members that validation looks
 * at, so a failure can be tied to a single field. The remaining cases pin the rules stored files
 * and replies depend on: envelope bytes, member order, timestamp text and wire names.
 */
#include "desktop/src/receipts/receipt_records.h"

#include <gtest/gtest.h>

#include "desktop/src/receipts/stored_json.h"

namespace zarim {
namespace {

// Two different values with the length and alphabet of a SHA-256 digest in lowercase hex. Since
// they differ, a round trip that swapped the request digest with the result digest would show up
// in the comparison.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

// A result of one variant whose first member (run id or action) is `first`.
template <class T>
T with_first(std::string first) {
  T out{};
  // The branch must be chosen at compile time: the file result has no run_id and the others have
  // no action, so an ordinary if would not compile. Members other than the first stay
  // value-initialized, which leaves required digests empty until a test sets them.
  if constexpr (std::is_same_v<T, FileReceiptResult>) {
    out.action = std::move(first);
  } else {
    out.run_id = std::move(first);
  }
  return out;
}


// The digests and the signature have the right shape but are not computed from the other members.
// Reading such a receipt still succeeds, so the reader establishes form and says nothing about
// whether the signature matches.
StoredReceipt committed_write() {
  StoredReceipt r;
  r.operation_id = "op-0123456789abcdef";
  r.operation_class = OperationClass::kWriteFile;
  r.workspace_id = "ws-1";
  r.request_digest = kHexA;
  r.state = ReceiptState::kCommitted;
  r.sequence = 7;
  // Seconds since the Unix epoch, then nanoseconds: 1740824430 is 2025-03-01T10:20:30Z, and
  // 120000000 ns on the next line adds .120 s.
  r.created_at = {1740824430, 0};
  r.updated_at = {1740824430, 120000000};
  FileReceiptResult f;
  f.action = "write_file";
  f.action_sha256 = kHexB;
  f.bytes_written = 12;
  f.created = true;
  r.safe_result = f;
  r.result_digest = kHexB;
  r.receipt_signature = std::string(128, 'c');
  r.device_key_id = kHexA;
  return r;
}

// Goes through text instead of handing the value straight to the reader, so number forms and
// member order are those a stored file would give.
std::optional<StoredReceipt> reread(const Json& value) {
  auto text = canonical_json_bytes(value);
  EXPECT_TRUE(text.ok());
  auto parsed = parse_stored_json(*text);
  EXPECT_TRUE(parsed);
  return read_stored_receipt(*parsed);
}

TEST(StoredReceiptRecord, RoundTripsThroughItsJson) {
  const StoredReceipt r = committed_write();
  const Json json = stored_receipt_to_json(r);
  EXPECT_EQ(json["created_at"], "2025-03-01T10:20:30Z");
  EXPECT_EQ(json["updated_at"], "2025-03-01T10:20:30.120Z");
  // An unset optional is left out when written, not written as null.
  EXPECT_FALSE(json.contains("run_id"));
  EXPECT_FALSE(json.contains("error_code"));
  auto back = reread(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(StoredReceiptRecord, ReadingRules) {
  const Json good = stored_receipt_to_json(committed_write());
  // Each call edits a fresh copy of the good receipt, so edits do not add up and a refusal comes
  // from that one change.
  auto with = [&](auto edit) {
    Json j = good;
    edit(j);
    return reread(j).has_value();
  };
  // Unknown members are refused at the receipt's top level, unlike inside safe_result below.
  EXPECT_FALSE(with([](Json& j) { j["extra"] = 1; }));
  EXPECT_FALSE(with([](Json& j) { j.erase("device_key_id"); }));
  EXPECT_FALSE(with([](Json& j) { j["operation_class"] = "format_disk"; }));
  EXPECT_FALSE(with([](Json& j) { j["state"] = "done"; }));
  EXPECT_FALSE(with([](Json& j) { j["sequence"] = -1; }));
  // The number's type counts as well as its value: 1.0 is a floating-point number and is not taken
  // for the integer 1.
  EXPECT_FALSE(with([](Json& j) { j["sequence"] = 1.0; }));
  EXPECT_FALSE(with([](Json& j) { j["created_at"] = "yesterday"; }));
  EXPECT_TRUE(with([](Json& j) { j["run_id"] = nullptr; }));               // null means none
  EXPECT_TRUE(with([](Json& j) { j["safe_result"]["later"] = "x"; }));     // skipped inside a result
  EXPECT_FALSE(with([](Json& j) { j["safe_result"]["kind"] = "other"; }));
  // The struct's default of false does not stand in for an absent member; created has to be
  // present.
  EXPECT_FALSE(with([](Json& j) { j["safe_result"].erase("created"); }));
  // Any offset is accepted and held in UTC.
  Json offset = good;
  // 12:20:30 at +02:00 is 10:20:30 UTC, the same instant as the sample's created_at.
  offset["created_at"] = "2025-03-01T12:20:30+02:00";
  auto back = reread(offset);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->created_at, committed_write().created_at);
}

TEST(StoredReceiptRecord, DuplicateMembersAndTrailingDataAreRefused) {
  const std::string text = *canonical_json_bytes(stored_receipt_to_json(committed_write()));
  std::string duplicated = text;
  // Position 1 is just past the opening brace, so the text holds sequence twice, first 1 and later
  // 7. The parser has to keep both for the receipt reader to notice the repeat; collapsing them
  // while parsing would hide it.
  duplicated.insert(1, "\"sequence\":1,");
  auto parsed = parse_stored_json(duplicated);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(read_stored_receipt(*parsed));
  EXPECT_FALSE(parse_stored_json(text + " {}"));
  EXPECT_TRUE(parse_stored_json(" \n" + text + "\n "));
}

TEST(StoreSnapshotRecord, LaterDuplicateReceiptWinsAndEnvelopeAuthenticates) {
  StoreSnapshot s;
  s.sequence = 9;
  s.receipts[committed_write().operation_id] = committed_write();
  std::array<std::uint8_t, 32> key{};
  // Bytes 0 to 31, fixed so that the literal HMAC further down can be reproduced.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);

  auto text = authenticated_snapshot_bytes(key, s);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("{\"hmac_sha256\":\""));
  auto back = read_authenticated_snapshot(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, s);
  // The reader takes no key, so it returns the MAC text as found. Comparing it with a freshly
  // computed one, as here, is a separate step for whoever holds the key.
  EXPECT_EQ(back->hmac_sha256, *envelope_mac(key, kReceiptStoreLabel, store_snapshot_to_json(s)));
  // Members go in with payload first, yet the bytes equal the envelope that starts with
  // hmac_sha256: canonical form fixes the order, whatever the insertion order was.
  Json pair = Json::object();
  pair["payload"] = store_snapshot_to_json(s);
  pair["hmac_sha256"] = back->hmac_sha256;
  EXPECT_EQ(*text, *canonical_json_bytes(pair));

  // Empty snapshot: HMAC of the label, a zero byte and the canonical payload (Python hmac).
  EXPECT_EQ(*envelope_mac(key, kReceiptStoreLabel, store_snapshot_to_json(StoreSnapshot{})),
            "7565becbb0ddd3ee166aa27d37cd17b00e35b4ef3bfa72fbaae65279ca3749cb");

  Json payload = store_snapshot_to_json(s);
  Json older = stored_receipt_to_json(committed_write());
  older["sequence"] = 1;
  Json doubled = Json::object();
  // Indexing by key would overwrite the first entry, so the pairs are appended to the underlying
  // container to get a real duplicate. The older copy has sequence 1 and the later one 7, and 7 is
  // what the snapshot keeps. A repeated member inside a receipt is refused instead.
  auto* receipts = doubled.get_ptr<Json::object_t*>();
  receipts->emplace_back(committed_write().operation_id, older);
  receipts->emplace_back(committed_write().operation_id, stored_receipt_to_json(committed_write()));
  payload["receipts"] = std::move(doubled);
  auto read = read_store_snapshot(payload);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->receipts.at(committed_write().operation_id).sequence, 7u);

  Json unknown = store_snapshot_to_json(s);
  unknown["note"] = "x";
  EXPECT_FALSE(read_store_snapshot(unknown));
  EXPECT_FALSE(read_authenticated_snapshot("{\"hmac_sha256\":\"x\",\"payload\":{},\"more\":1}"));
}

TEST(SafeResult, ValidationByVariant) {
  FileReceiptResult file = with_first<FileReceiptResult>("write_file");
  file.action_sha256 = kHexA;
  // One digit short of a digest. The error names the field in camel case, although the stored JSON
  // uses snake case; once the optional is reset, its absence is accepted.
  file.result_sha256 = std::string(63, 'a');
  auto st = validate_safe_result(file);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().details, (Json{{"field", "resultSha256"}}));
  file.result_sha256.reset();
  EXPECT_TRUE(validate_safe_result(file).ok());

  CommandReceiptResult cmd = with_first<CommandReceiptResult>("run-1");
  cmd.command_sha256 = cmd.action_sha256 = cmd.output_result_sha256 = kHexA;
  // This phase belongs to a start result. The loop below then accepts the four terminal phases
  // with exit code 0 and timed_out false throughout, so phase is not cross-checked against those
  // members.
  cmd.phase = "running";
  cmd.exit_code = 0;
  cmd.duration_ms = 5;
  st = validate_safe_result(cmd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, "receipt_result_invalid");
  EXPECT_EQ(st.error().message, "A finite command receipt must contain a terminal phase.");
  for (const char* phase : {"completed", "failed", "stopped", "timed_out"}) {
    cmd.phase = phase;
    EXPECT_TRUE(validate_safe_result(cmd).ok()) << phase;
  }

  CommandStartReceiptResult start = with_first<CommandStartReceiptResult>("run-1");
  start.command_sha256 = start.action_sha256 = kHexA;
  start.phase = "completed";
  st = validate_safe_result(start);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "A command-start receipt must contain the running dispatch phase.");

  // The slash is what makes this id unacceptable; the digest is well formed, so runId is the field
  // reported.
  StopReceiptResult stop = with_first<StopReceiptResult>("run/1");
  stop.stop_requested = true;
  stop.original_start_request_digest = kHexA;
  st = validate_safe_result(stop);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().details, (Json{{"field", "runId"}}));
}

TEST(SafeResult, CanonicalSizeBound) {
  // {"action":"<n>","action_sha256":...,"created":false,"kind":"file"}
  FileReceiptResult file = with_first<FileReceiptResult>("");
  file.action_sha256 = kHexA;
  // Measures the JSON with an empty action. Each 'a' then adds exactly one byte, as it needs no
  // escaping, so padding with the difference lands on 16384 bytes.
  const std::size_t base = canonical_json_bytes(safe_result_to_json(file))->size();
  file.action = std::string(kMaxSafeResultBytes - base, 'a');
  ASSERT_EQ(canonical_json_bytes(safe_result_to_json(file))->size(), kMaxSafeResultBytes);
  auto at_bound = validate_safe_result(file);
  ASSERT_FALSE(at_bound.ok());  // the size passes; the action is then too long
  EXPECT_EQ(at_bound.error().details, (Json{{"field", "fileAction"}}));
  // At 16385 bytes the size error replaces the field error, which shows that the size is checked
  // before the members.
  file.action.push_back('a');
  auto over = validate_safe_result(file);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, "receipt_result_too_large");
}

TEST(SafeResult, ClassAndRunMustFit) {
  StoredReceipt shell;
  shell.operation_class = OperationClass::kStartShellCommand;
  shell.run_id = "run-1";
  StoredReceipt write;
  write.operation_class = OperationClass::kWriteFile;
  StoredReceipt stop;
  stop.operation_class = OperationClass::kStopCommand;
  stop.run_id = "run-1";
  StoredReceipt run;
  run.operation_class = OperationClass::kRunCommand;
  run.run_id = "run-1";

  struct Case {
    const StoredReceipt* receipt;
    SafeReceiptResult result;
    bool ok;
  };
  // These results carry empty digests and phases, yet matching rows pass: the class check does not
  // repeat validate_safe_result. A file result whose action is "run_command" equals the run
  // receipt's wire name but still fails, because that class is not a file class.
  const Case cases[] = {
      {&shell, with_first<CommandReceiptResult>("run-1"), false},
      {&shell, with_first<CommandStartReceiptResult>("run-1"), true},
      {&shell, with_first<CommandStartReceiptResult>("run-2"), false},
      {&write, with_first<FileReceiptResult>("write_file"), true},
      {&write, with_first<FileReceiptResult>("move_path"), false},
      {&run, with_first<CommandReceiptResult>("run-1"), true},
      {&run, with_first<FileReceiptResult>("run_command"), false},
      {&stop, with_first<StopReceiptResult>("run-1"), true},
      {&stop, with_first<StopReceiptResult>("run-9"), false},
      {&write, with_first<StopReceiptResult>("run-1"), false},
  };
  for (const auto& c : cases) {
    auto st = check_safe_result_class(*c.receipt, c.result);
    EXPECT_EQ(st.ok(), c.ok) << safe_result_to_json(c.result).dump();
    if (!st.ok()) {
      EXPECT_EQ(st.error().code, "operation_receipt_class_mismatch");
    }
  }
}

TEST(ReceiptSummaryRecord, CommittedChecksAndReplyForm) {
  StoredReceipt r = committed_write();
  auto summary = check_committed_receipt(r);
  ASSERT_TRUE(summary.ok());
  const Json json = write_receipt_summary(*summary);
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison covers the order of the reply's
  // members as well as their presence.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"operationId", "receiptVersion", "requestDigest", "resultDigest",
                                            "sequence", "deviceKeyId", "receiptSignature"}));
  EXPECT_EQ(json["receiptVersion"], 1);
  EXPECT_EQ(json["sequence"], 7);

  Json reply = Json::object();
  reply["data"] = 1;
  // Without a summary the member is still written, as null, after what the reply already holds.
  write_receipt_field(reply, std::nullopt);
  EXPECT_EQ(json_dump(reply), R"({"data":1,"receipt":null})");

  r.receipt_signature.reset();
  EXPECT_EQ(check_committed_receipt(r).error().message, "A committed receipt is missing its device signature.");
  // Both members are now missing and the message speaks of the digest, so the digest is checked
  // before the signature.
  r.result_digest.reset();
  EXPECT_EQ(check_committed_receipt(r).error().message, "A committed receipt is missing its result digest.");
}

// Fractions come out in groups of three digits: none, 3, 6 or 9. That is why 120000000 ns gives
// .120 with its trailing zero and not .12.
TEST(ReceiptTimestamps, ShortestExactFraction) {
  EXPECT_EQ(rfc3339_shortest({1740824430, 0}), "2025-03-01T10:20:30Z");
  EXPECT_EQ(rfc3339_shortest({1740824430, 120000000}), "2025-03-01T10:20:30.120Z");
  EXPECT_EQ(rfc3339_shortest({1740824430, 123456000}), "2025-03-01T10:20:30.123456Z");
  EXPECT_EQ(rfc3339_shortest({1740824430, 123456789}), "2025-03-01T10:20:30.123456789Z");
  EXPECT_EQ(rfc3339_shortest({-1, 0}), "1969-12-31T23:59:59Z");
  // Compares instants and not text, since the spelling may change on the way: a one-digit fraction
  // such as .5 does not fit the three-digit groups. The last sample also covers a fraction before
  // the epoch.
  for (const char* text : {"2025-03-01T10:20:30.123456789Z", "2000-02-29T00:00:00Z", "1969-12-31T23:59:59.5Z"}) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text;
    auto again = rfc3339_shortest(utc_instant(*parsed));
    EXPECT_EQ(utc_instant(*parse_rfc3339(again)), utc_instant(*parsed)) << text;
  }
}

TEST(OperationClasses, WireNamesAndKinds) {
  EXPECT_EQ(operation_class_wire_name(OperationClass::kStopCommand), "stop_command");
  EXPECT_EQ(parse_operation_class("delete_empty_directory"), OperationClass::kDeleteEmptyDirectory);
  // The pairs sit on either side of each boundary in the enum: move_path is the last file class
  // and run_command follows it, while start_shell_command is the last process class and
  // stop_command follows. A stop receipt carries a run id without being a process class.
  EXPECT_TRUE(is_file_operation_class(OperationClass::kMovePath));
  EXPECT_FALSE(is_file_operation_class(OperationClass::kRunCommand));
  EXPECT_TRUE(is_process_operation_class(OperationClass::kStartShellCommand));
  EXPECT_FALSE(is_process_operation_class(OperationClass::kStopCommand));
  EXPECT_EQ(parse_receipt_state("ambiguous"), ReceiptState::kAmbiguous);
  // Wire names are matched case-sensitively.
  EXPECT_FALSE(parse_receipt_state("Ambiguous"));
}

}  // namespace
}  // namespace zarim
