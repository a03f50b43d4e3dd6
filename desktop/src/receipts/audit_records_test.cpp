/*
 * Checks how audit events are reduced, validated and written. Details go through projection, which
 * drops or replaces what may not be stored, and then through a validator that must accept the
 * projection's output. Snapshots are checked as a whole, or from a given index on, and both ways
 * must give the same answer. The last tests turn snapshots into authenticated bytes and read them
 * back. Most snapshot cases start from a valid value and change one field, so a refusal can be
 * traced to that field alone.
 */
#include "desktop/src/receipts/audit_records.h"

#include <gtest/gtest.h>

#include "desktop/src/receipts/receipt_records.h"

namespace zarim {
namespace {

// Byte i is seed + i modulo 256, so two different seeds give keys that differ in all 32 positions,
// and the same seed gives the same key again.
std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// The smallest event the validator accepts, given a nonzero sequence and a valid id. References,
// duration and details keep their defaults; a test sets those it needs.
StoredAuditEvent event(std::uint64_t sequence, std::string id) {
  StoredAuditEvent e;
  e.sequence = sequence;
  e.id = std::move(id);
  e.timestamp = "2025-06-01T12:00:00.000Z";
  e.action = "list_audit_events";
  e.outcome = "success";
  return e;
}

TEST(AuditDetailsProjection, KeepsOnlyAllowlistedShapes) {
  const auto key = key_of(0);
  // Six members go in and four come out. "path" and the "code" with a blank vanish, the upper-case
  // digest is lowered, the run id turns into a keyed reference, and the array of two is kept only
  // as its count.
  Json details = Json::object();
  details["files"] = 3;
  details["path"] = "src/secret.txt";
  details["actionSha256"] = std::string(64, 'A');
  details["runId"] = "run-1";
  details["allowedCommandPresetIds"] = Json::array({"a", "b"});
  details["code"] = "has blank";
  auto projected = project_audit_details(key, details);
  ASSERT_TRUE(projected.ok());
  std::vector<std::string> keys;
  for (auto it = projected->begin(); it != projected->end(); ++it) keys.push_back(it.key());
  // The whole key list is compared, so a member that slips through fails the test even if nobody
  // thought to look for it.
  EXPECT_EQ(keys, (std::vector<std::string>{"actionSha256", "allowedCommandPresetIdsCount", "files", "runIdRef"}));
  EXPECT_EQ((*projected)["actionSha256"], std::string(64, 'a'));
  EXPECT_EQ((*projected)["allowedCommandPresetIdsCount"], 2);
  // The MAC covers the member's name, a zero byte and the value, so equal values under different
  // names get different references. The zero is added as a char because a literal holding it would
  // be cut off there when converted to std::string.
  EXPECT_EQ((*projected)["runIdRef"],
            *keyed_reference(key, kAuditDetailRefPurpose, std::string("runId") + '\0' + "run-1"));
  EXPECT_TRUE(validate_audit_details(*projected).ok());

  // An allowed name does not save a value of the wrong shape: an empty run id and a count given as
  // text are left out, without an error. Details that are not an object at all project to an empty
  // object.
  Json dropped = Json::object();
  dropped["runId"] = "";
  dropped["files"] = "three";
  dropped["nested"] = Json::object();
  EXPECT_EQ(*project_audit_details(key, dropped), Json::object());
  EXPECT_EQ(*project_audit_details(key, Json::array({1})), Json::object());
}

TEST(AuditKeyedReferences, StablePerKey) {
  auto a = keyed_reference(key_of(0), kAuditWorkspacePurpose, "ws-1");
  auto b = keyed_reference(key_of(0), kAuditWorkspacePurpose, "ws-1");
  auto c = keyed_reference(key_of(1), kAuditWorkspacePurpose, "ws-1");
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_TRUE(a->starts_with("hmac-sha256:"));
  EXPECT_TRUE(is_keyed_reference(*a));
  // One digit short, 63 instead of 64, is no longer a reference.
  EXPECT_FALSE(is_keyed_reference(a->substr(0, a->size() - 1)));
}

TEST(AuditDetailsValidation, Bounds) {
  struct Case {
    Json details;
    const char* message;  // nullptr: accepted
  };
  const char* kBound = "The native audit detail projection exceeded its safe bound.";
  const char* kField = "The native audit detail projection contains an unsupported field.";
  // A value that is no object gets the bound message, and so does the 2100-character digest: size
  // is reported ahead of the malformed field. Raw "runId" is refused while a well-formed
  // "runIdRef" passes, so unprojected details cannot get through. An upper-case digest is accepted
  // here although projection writes lower case.
  const Case cases[] = {
      {Json::object(), nullptr},
      {Json::array(), kBound},
      {Json{{"files", 1}, {"timedOut", true}, {"sha256", std::string(64, 'F')}}, nullptr},
      {Json{{"path", "x"}}, kField},
      {Json{{"runId", "x"}}, kField},
      {Json{{"runIdRef", "hmac-sha256:" + std::string(64, '0')}}, nullptr},
      {Json{{"runIdRef", "x"}}, kField},
      {Json{{"code", std::string(97, 'a')}}, kField},
      {Json{{"allowedOperationClassesCount", 2}}, nullptr},
      {Json{{"zSha256", std::string(2100, 'a')}}, kBound},
  };
  for (const auto& c : cases) {
    auto st = validate_audit_details(c.details);
    if (!c.message) {
      EXPECT_TRUE(st.ok()) << c.details.dump();
    } else {
      ASSERT_FALSE(st.ok()) << c.details.dump();
      EXPECT_EQ(st.error().code, "native_audit_event_invalid");
      EXPECT_EQ(st.error().message, c.message) << c.details.dump();
    }
  }
}

TEST(AuditSnapshotValidation, Invariants) {
  AuditSnapshot good;
  // The counter may be ahead of the last event (5 against 4), and sequences may have gaps (1, then
  // 4).
  good.sequence = 5;
  good.events = {event(1, "a"), event(4, "b")};
  EXPECT_TRUE(validate_audit_snapshot(good).ok());

  auto code_of = [](AuditSnapshot s) {
    auto st = validate_audit_snapshot(s);
    return st.ok() ? std::string("ok") : st.error().code + ": " + st.error().message;
  };
  const std::string seq = "native_audit_store_corrupt: The durable native support audit has an invalid sequence or identity.";
  AuditSnapshot s = good;
  // Sequences must strictly rise, so 1 after 1 is refused.
  s.events[1].sequence = 1;
  EXPECT_EQ(code_of(s), seq);
  s = good;
  // 6 still rises after 1 but lies above the snapshot's own counter of 5.
  s.events[1].sequence = 6;
  EXPECT_EQ(code_of(s), seq);
  s = good;
  s.events[1].id = "a";
  EXPECT_EQ(code_of(s), seq);
  s = good;
  // 0 is below the next event's 4, so the order holds; it is refused because sequences start at 1.
  s.events[0].sequence = 0;
  EXPECT_EQ(code_of(s), seq);
  s = good;
  s.schema_version = 2;
  EXPECT_EQ(code_of(s), "native_audit_store_version: The durable native support audit schema is unsupported.");
  s = AuditSnapshot{};
  // One event over the limit gets the same answer as an unknown schema version. Removing the last
  // leaves 2000 events under a counter of 2001, which passes.
  for (std::uint64_t i = 1; i <= 2001; ++i) s.events.push_back(event(i, "e" + std::to_string(i)));
  s.sequence = 2001;
  EXPECT_EQ(code_of(s), "native_audit_store_version: The durable native support audit schema is unsupported.");
  s.events.pop_back();
  EXPECT_EQ(code_of(s), "ok");
  s = good;
  s.events[0].workspace_ref = "hmac-sha256:" + std::string(63, 'a');
  EXPECT_EQ(code_of(s),
            "native_audit_store_corrupt: The durable native support audit contains an invalid identity reference.");
  s = good;
  s.events[0].timestamp = "2025-06-01 12:00";
  EXPECT_EQ(code_of(s), "native_audit_store_corrupt: The durable native support audit has an invalid timestamp.");
  s = good;
  s.events[0].action = "bad action";
  auto st = validate_audit_snapshot(s);
  ASSERT_FALSE(st.ok());
  // The details name the offending field, not its value.
  EXPECT_EQ(st.error().details, (Json{{"field", "auditAction"}}));
}

// An append checks only its new event, against the kept ones: whenever the
// kept ones pass, that must answer as the whole check does.
TEST(AuditSnapshotValidation, CheckingTheNewEventAnswersAsTheWholeCheck) {
  // Details are part of the compared text, with absent ones written as null, so two errors that
  // differ only in the reported field count as different.
  auto describe = [](const Status& st) {
    return st.ok() ? std::string("ok")
                   : st.error().code + ": " + st.error().message + " " + json_dump(st.error().details.value_or(Json()));
  };
  AuditSnapshot kept;
  kept.sequence = 9;
  kept.events = {event(1, "a"), event(4, "b")};
  // Entry 0 stays valid: its sequence 9 follows 4 and equals the counter. Each later entry breaks
  // one thing: sequence 4 repeats the last kept one, 3 falls below it, 10 exceeds the counter, and
  // ids "a" and "b" repeat the first and the last kept event.
  std::vector<StoredAuditEvent> last(10, event(9, "c"));
  last[1].sequence = 4;
  last[2].sequence = 3;
  last[3].sequence = 10;
  last[4].id = "a";
  last[5].id = "b";
  last[6].timestamp = "2025-06-01 12:00";
  last[7].action = "bad action";
  last[8].resource_ref = "hmac-sha256:" + std::string(63, 'a');
  last[9].details = Json{{"path", "src/a.txt"}};
  for (const StoredAuditEvent& e : last) {
    AuditSnapshot s = kept;
    s.events.push_back(e);
    // The second argument is the index of the first event to check; events 0 and 1 are the kept
    // ones.
    EXPECT_EQ(describe(validate_audit_snapshot_from(s, 2)), describe(validate_audit_snapshot(s))) << e.id;
  }
  AuditSnapshot full;
  for (std::uint64_t i = 1; i <= kMaxAuditEvents + 1; ++i) full.events.push_back(event(i, "e" + std::to_string(i)));
  full.sequence = kMaxAuditEvents + 1;
  EXPECT_EQ(describe(validate_audit_snapshot_from(full, kMaxAuditEvents)), describe(validate_audit_snapshot(full)));
  // Equal answers alone would also hold if both checks accepted the overfull snapshot.
  EXPECT_FALSE(validate_audit_snapshot_from(full, kMaxAuditEvents).ok());
}

// An append writes the file from each event's kept text: the bytes must be
// the canonical text of the whole snapshot, whatever its events hold.
TEST(AuditSnapshotRecord, EnvelopeFromEventTextsIsTheCanonicalOne) {
  const auto key = key_of(5);
  StoredAuditEvent full = event(7, "e-7");
  full.workspace_ref = "hmac-sha256:" + std::string(64, 'a');
  full.resource_ref = "hmac-sha256:" + std::string(64, 'b');
  // The largest 64-bit value, which a detour through a signed integer or a double would change.
  full.duration_ms = 18446744073709551615u;
  // Members are given out of order at both levels (zeta before alpha, b before a), and the code
  // string mixes a quote, a backslash, control bytes and a non-ASCII letter, so both sorting and
  // escaping show in the bytes.
  full.details = Json{{"bytes", 10},
                      {"truncated", true},
                      {"code", "q\"\\\n\x01\u00e9/"},
                      {"zeta", Json::array({1, "x", -2})},
                      {"alpha", Json{{"b", 1}, {"a", 2.5}}}};
  StoredAuditEvent unusual = event(9, "id \"quoted\"\t\u00e9");
  unusual.action = "\u00e4\x7f";
  // No event, one event and several cover the separators between texts; the last case has a schema
  // version other than 1, which must be written as it stands.
  const std::vector<AuditSnapshot> cases = {
      AuditSnapshot{},
      AuditSnapshot{1, 7, {full}},
      AuditSnapshot{1, 18446744073709551615u, {event(1, "a"), full, unusual}},
      AuditSnapshot{3, 12, {unusual}},
  };
  for (const AuditSnapshot& s : cases) {
    std::vector<AuditEventText> texts;
    for (const auto& e : s.events) {
      auto text = audit_event_text(e);
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(text->sequence, e.sequence);
      EXPECT_EQ(text->id, e.id);
      texts.push_back(*text);
    }
    auto expected = authenticated_audit_snapshot_bytes(key, s);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(authenticated_audit_snapshot_bytes(key, s, texts), *expected);
  }
}

TEST(AuditSnapshotRecord, StoredEventAndEnvelopeRoundTrip) {
  const auto key = key_of(3);
  AuditEvent e = new_audit_event("read_workspace_file", std::string("ws-1"), std::string("src/a.txt"), "success", 4,
                                 Json{{"bytes", 10}, {"path", "src/a.txt"}});
  auto stored = stored_audit_event(key, e, 1);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->workspace_ref, *keyed_reference(key, kAuditWorkspacePurpose, "ws-1"));
  EXPECT_EQ(stored->resource_ref, *keyed_reference(key, kAuditResourcePurpose, "src/a.txt"));
  // The path is gone from the details, and the resource itself survives only as its keyed
  // reference.
  EXPECT_EQ(stored->details, (Json{{"bytes", 10}}));

  AuditSnapshot s;
  s.sequence = 1;
  s.events.push_back(*stored);
  ASSERT_TRUE(validate_audit_snapshot(s).ok());
  auto text = authenticated_audit_snapshot_bytes(key, s);
  ASSERT_TRUE(text.ok());
  // Searches the entire file text, so the plain path may not turn up in any member.
  EXPECT_EQ(text->find("src/a.txt"), std::string::npos);
  auto back = read_authenticated_audit_snapshot(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, s);
  // Reading takes no key and only hands back the MAC it found; a caller has to compute the
  // expected one and compare.
  EXPECT_EQ(back->hmac_sha256, *envelope_mac(key, kAuditStoreLabel, audit_snapshot_to_json(s)));

  Json extra = audit_snapshot_to_json(s);
  // A member the event format does not know makes the whole snapshot unreadable; it is not
  // skipped.
  extra["events"][0]["resource"] = "x";
  EXPECT_FALSE(read_audit_snapshot(extra));
}

}  // namespace
}  // namespace zarim
