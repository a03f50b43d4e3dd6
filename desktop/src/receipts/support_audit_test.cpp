/*
 * Exercises the audit trail through a store in a temporary directory: events are appended, the
 * store is reopened to see what the file kept, and the durable list is merged with an in-memory
 * buffer for listing. Events from event_at() carry raw ids and paths, while what is read back
 * carries keyed references and a reduced set of details. The tests share the fixture's clock,
 * file-call faults and reopen(), and each starts from its own empty directory. Recording through a
 * slot joins both halves: an event the store takes is durable, and otherwise a reduced copy stays
 * in the buffer.
 */
#include "desktop/src/receipts/support_audit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/src/receipts/testing/store_fixture.h"

namespace zarim {
namespace {

class SupportAuditTest : public ReceiptStoreFixture {
 protected:
  // The fixture clock reads 2025-06-15T15:06:40Z.
  static AuditEvent event_at(std::string id, std::string timestamp, Json details = Json::object()) {
    AuditEvent e = new_audit_event("read_workspace_file", std::string("ws-1"), std::string("src/a.txt"), "success",
                                   7, std::move(details));
    // Id and timestamp are replaced by the caller's values, so that a test can fix the order,
    // force a duplicate or pass an invalid string.
    e.id = std::move(id);
    e.timestamp = std::move(timestamp);
    return e;
  }
  // Builds a stored record directly, without an append, so that a test can lay down expired or
  // very many events and choose their sequence numbers itself.
  static StoredAuditEvent stored(std::uint64_t sequence, std::string id, std::string timestamp) {
    StoredAuditEvent s;
    s.sequence = sequence;
    s.id = std::move(id);
    s.timestamp = std::move(timestamp);
    s.action = "list_audit_events";
    s.outcome = "success";
    return s;
  }
};

TEST_F(SupportAuditTest, AppendStoresReferencesAndProjectionDurably) {
  ReceiptStore& store = reopen();
  AuditEvent e = event_at("e-1", "2025-06-15T14:00:00.000Z",
                          Json{{"bytes", 10}, {"path", "src/a.txt"}, {"runId", "r-1"}});
  ASSERT_TRUE(append_durable_audit_event(store, e).ok());
  AuditEvent blank = event_at("e-2", "2025-06-15T14:00:01.000Z");
  // Empty and blank are different inputs: the empty workspace id yields no reference, while the
  // single space is a value and gets one.
  blank.workspace_id = "";
  blank.resource = " ";
  ASSERT_TRUE(append_durable_audit_event(store, blank).ok());

  // Survives a restart: the file holds references and the projection only.
  ReceiptStore& again = reopen();
  ASSERT_EQ(again.audit.events.size(), 2u);
  // The counter comes back with the events, so numbering continues after a restart instead of
  // starting again at 1.
  EXPECT_EQ(again.audit.sequence, 2u);
  const StoredAuditEvent& first = again.audit.events[0];
  EXPECT_EQ(first.sequence, 1u);
  // The expected reference is computed with the reopened store's key, so equality also shows that
  // the key survived. Workspace and resource each use their own purpose constant.
  EXPECT_EQ(first.workspace_ref, *keyed_reference(again.hmac_key(), kAuditWorkspacePurpose, "ws-1"));
  EXPECT_EQ(first.resource_ref, *keyed_reference(again.hmac_key(), kAuditResourcePurpose, "src/a.txt"));
  // Three details went in and two remain: bytes as it was and runId as the keyed runIdRef. The
  // path is not kept.
  EXPECT_EQ(first.details.size(), 2u);
  EXPECT_EQ(first.details["bytes"], 10);
  EXPECT_TRUE(is_keyed_reference(first.details["runIdRef"].get<std::string>()));
  const StoredAuditEvent& second = again.audit.events[1];
  EXPECT_FALSE(second.workspace_ref.has_value());  // empty id: no reference
  EXPECT_EQ(second.resource_ref, *keyed_reference(again.hmac_key(), kAuditResourcePurpose, " "));

  // The list is newest first, so e-2, one second later, precedes e-1. A listed durable event shows
  // its references in the fields where a caller's event has the raw values.
  auto listed = merged_audit_events(&again, AuditBuffer{}, 10);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "e-2");
  EXPECT_TRUE(listed[1].durable);
  EXPECT_EQ(listed[1].workspace_id, first.workspace_ref);
  EXPECT_EQ(listed[1].resource, first.resource_ref);
  EXPECT_EQ(listed[1].details, first.details);
}

TEST_F(SupportAuditTest, RefusedAppendsLeaveStateAndSequence) {
  ReceiptStore& store = reopen();
  ASSERT_TRUE(append_durable_audit_event(store, event_at("e-1", "2025-06-15T14:00:00.000Z")).ok());
  // Forty entries with 64-character values come to 2,560 characters of values alone; the table
  // below expects an append with these details to be refused.
  Json many_digests = Json::object();
  for (int i = 0; i < 40; ++i) many_digests["d" + std::to_string(i) + "Sha256"] = std::string(64, 'a');
  struct Case {
    AuditEvent event;
    std::string code;
  };
  AuditEvent bad_action = event_at("e-2", "2025-06-15T14:00:00.000Z");
  // The action is the only field changed from an otherwise acceptable event, so the refusal can be
  // put down to it.
  bad_action.action = "read file";
  // The cases run in turn against one store holding only e-1. A refusal may not change it, so the
  // same counts hold after each case and the last one still finds e-1 to collide with.
  const Case cases[] = {
      {event_at("", "2025-06-15T14:00:00.000Z"), "receipt_request_invalid"},
      {event_at(std::string(129, 'x'), "2025-06-15T14:00:00.000Z"), "receipt_request_invalid"},
      {bad_action, "receipt_request_invalid"},
      {event_at("e-2", "yesterday"), "native_audit_event_invalid"},
      {event_at("e-2", "2025-06-15T14:00:00.000Z", many_digests), "native_audit_event_invalid"},
      {event_at("e-1", "2025-06-15T14:00:00.000Z"), "native_audit_store_corrupt"},  // id already stored
  };
  for (const auto& c : cases) {
    Status s = append_durable_audit_event(store, c.event);
    ASSERT_FALSE(s.ok()) << c.event.id;
    EXPECT_EQ(s.error().code, c.code) << c.event.id;
    EXPECT_EQ(store.audit.sequence, 1u);
    EXPECT_EQ(store.audit.events.size(), 1u);
  }

  // A failed write keeps the old file and consumes no sequence number.
  fs_->fail_at(FsCall::kWrite, fs_->count(FsCall::kWrite) + 1, EIO);
  // The fault is set one past the writes counted so far, so it strikes during this append and not
  // in the earlier one.
  EXPECT_FALSE(append_durable_audit_event(store, event_at("e-3", "2025-06-15T14:00:00.000Z")).ok());
  EXPECT_EQ(store.audit.sequence, 1u);
  ASSERT_TRUE(append_durable_audit_event(store, event_at("e-3", "2025-06-15T14:00:00.000Z")).ok());
  // The retry gets 2, the number the failed attempt did not use up. It is not taken for a
  // duplicate either, because the failure left no e-3 behind.
  EXPECT_EQ(store.audit.events.back().sequence, 2u);
  EXPECT_EQ(reopen().audit.events.size(), 2u);
}

// An append writes every kept event again from the text the store keeps for
// it; a kept text that is not its event's (another id at that sequence) is
// made again, never written.
TEST_F(SupportAuditTest, AnAppendWritesEveryEventFromItsOwnText) {
  ReceiptStore& store = reopen();
  for (const char* id : {"t-1", "t-2", "t-3"}) {
    ASSERT_TRUE(append_durable_audit_event(store, event_at(id, "2025-06-15T14:00:00.000Z")).ok());
  }
  ASSERT_EQ(store.audit_texts.size(), 3u);
  // Index 1 is t-2, so the text to be remade has intact ones on both sides. The event itself is
  // untouched and is the source for the new text; had "{}" been written, the reopened store could
  // not show t-2.
  store.audit_texts[1].id = "other";
  store.audit_texts[1].text = "{}";
  ASSERT_TRUE(append_durable_audit_event(store, event_at("t-4", "2025-06-15T14:00:01.000Z")).ok());
  ASSERT_EQ(store.audit_texts.size(), 4u);
  EXPECT_EQ(store.audit_texts[1].id, "t-2");

  // The reopening reads every event back and checks the file's tag over them.
  ReceiptStore& again = reopen();
  ASSERT_EQ(again.audit.events.size(), 4u);
  EXPECT_EQ(again.audit.events[1].id, "t-2");
  EXPECT_EQ(again.audit.events[3].id, "t-4");
  // Texts made by a reopened store write the same file.
  ASSERT_TRUE(append_durable_audit_event(again, event_at("t-5", "2025-06-15T14:00:02.000Z")).ok());
  EXPECT_EQ(reopen().audit.events.size(), 5u);
}

TEST_F(SupportAuditTest, RetentionByAgeAndCount) {
  ReceiptStore& store = reopen();
  // Cutoff is 2025-05-16T15:06:40Z: exactly at it stays, a second earlier goes.
  store.audit.events = {stored(1, "old", "2025-05-16T15:06:39.999Z"), stored(2, "edge", "2025-05-16T15:06:40.000Z")};
  store.audit.sequence = 2;
  ASSERT_TRUE(append_durable_audit_event(store, event_at("new", "2025-06-15T14:00:00.000Z")).ok());
  ASSERT_EQ(store.audit.events.size(), 2u);
  EXPECT_EQ(store.audit.events[0].id, "edge");
  // Dropping an event does not free its number: two events remain, yet the new one has 3.
  EXPECT_EQ(store.audit.events[1].sequence, 3u);

  // These events share a timestamp well inside the age window, so only the count limit can remove
  // one. One event beyond kMaxAuditEvents pushes out the front, k1, while the numbering goes on.
  store.audit.events.clear();
  for (std::uint64_t i = 1; i <= kMaxAuditEvents; ++i) {
    store.audit.events.push_back(stored(i, "k" + std::to_string(i), "2025-06-15T14:00:00.000Z"));
  }
  store.audit.sequence = kMaxAuditEvents;
  ASSERT_TRUE(append_durable_audit_event(store, event_at("k2001", "2025-06-15T14:00:00.000Z")).ok());
  ASSERT_EQ(store.audit.events.size(), kMaxAuditEvents);
  EXPECT_EQ(store.audit.events.front().id, "k2");
  EXPECT_EQ(store.audit.events.back().sequence, kMaxAuditEvents + 1);
}

TEST_F(SupportAuditTest, MergedViewOrdersDeduplicatesAndCuts) {
  ReceiptStore& store = reopen();
  for (const auto& [id, ts] : {std::pair{"d-1", "2025-06-15T14:00:00.000Z"}, {"both", "2025-06-15T14:00:02.000Z"},
                               {"d-3", "2025-06-15T14:00:03.000Z"}}) {
    ASSERT_TRUE(append_durable_audit_event(store, event_at(id, ts)).ok());
  }
  AuditBuffer buffer;
  // Each buffered event tests one rule: b-1 ties with d-3 at 14:00:03, "both" repeats an id the
  // store holds, and b-2 at 14:00:01 falls between two durable events.
  buffer.push(reduced_audit_event(event_at("b-1", "2025-06-15T14:00:03.000Z"), "operation_receipt_initializing"));
  buffer.push(reduced_audit_event(event_at("both", "2025-06-15T14:00:02.000Z"), "native_audit_store_full"));
  buffer.push(reduced_audit_event(event_at("b-2", "2025-06-15T14:00:01.000Z"), "operation_receipt_initializing"));

  auto ids = [](const std::vector<AuditEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  };
  auto all = merged_audit_events(&store, buffer, 100);
  // Equal timestamps keep durable before buffered; "both" is listed once, durable.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"d-3", "b-1", "both", "b-2", "d-1"}));
  EXPECT_TRUE(all[2].durable);
  EXPECT_FALSE(all[1].durable);
  // A reduced copy has lost its raw workspace and resource, and its details are replaced by the
  // one code that tells why it was not stored.
  EXPECT_FALSE(all[1].workspace_id.has_value());
  EXPECT_FALSE(all[1].resource.has_value());
  EXPECT_EQ(all[1].details, (Json{{"auditPersistenceCode", "operation_receipt_initializing"}}));

  // The cut comes after merging and ordering, so a limit of 2 takes d-3 from the store and b-1
  // from the buffer. A limit of 0 means an empty list, not an unlimited one.
  EXPECT_EQ(ids(merged_audit_events(&store, buffer, 2)), (std::vector<std::string>{"d-3", "b-1"}));
  EXPECT_EQ(merged_audit_events(&store, buffer, 0).size(), 0u);
  // Without a store: the buffer alone.
  EXPECT_EQ(ids(merged_audit_events(nullptr, buffer, 10)), (std::vector<std::string>{"b-1", "both", "b-2"}));
}

// The strings agree up to 14:00:00 and are compared as bytes, not as instants. 'Z' (0x5A) is
// greater than '.' (0x2E), so in descending order both Z forms precede "00.5Z", although that is
// the later instant. Where one string is a prefix of another the longer comes first: "Z1" before
// "Z", and the bare time last.
TEST_F(SupportAuditTest, TimestampOrderIsBytewiseWithLongerPrefixFirst) {
  AuditBuffer buffer;
  for (const auto& [id, ts] : {std::pair{"a", "2025-06-15T14:00:00Z"}, {"b", "2025-06-15T14:00:00.5Z"},
                               {"c", "2025-06-15T14:00:00"}, {"d", "2025-06-15T14:00:00Z1"}}) {
    // Pushing straight into the buffer avoids the timestamp check of an append, so even "Z1"
    // reaches the ordering.
    AuditEvent e;
    e.id = id;
    e.timestamp = ts;
    buffer.push(e);
  }
  auto merged = merged_audit_events(nullptr, buffer, 10);
  std::vector<std::string> ids;
  for (const auto& e : merged) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "a", "b", "c"}));
}


// record_audit_event through the slot: the caller's event comes back with
// only "durable" changed; the buffer keeps the reduced copy of a failure.
TEST_F(SupportAuditTest, RecordingReturnsTheCallersEventAndBuffersFailuresReduced) {
  // One slot is moved by hand from empty to opening to ready while four events are recorded. Only
  // r-3 becomes durable; r-1, r-2 and r-4 each fail for a different reason and leave a different
  // code.
  auto slot = std::make_shared<ReceiptStoreSlot>();
  AuditBuffer buffer;
  std::vector<AuditEvent> seen;
  // The callback hears of durable and buffered events alike, which is why seen ends with four
  // entries and the buffer with three.
  buffer.on_recorded = [&](const AuditEvent& e) { seen.push_back(e); };
  const Json details{{"bytes", 10}, {"path", "src/a.txt"}};

  // No store: not initialised, so nothing opens and the event is buffered.
  AuditEvent unavailable = record_audit_event(buffer, slot, event_at("r-1", "2025-06-15T14:00:00.000Z", details));
  EXPECT_FALSE(unavailable.durable);
  EXPECT_EQ(unavailable.details, details);
  EXPECT_EQ(unavailable.workspace_id, "ws-1");
  // While the store opens.
  slot->state = receipt_store_initializing_error();
  slot->app_data_dir = app_dir_;
  slot->initializing = true;
  AuditEvent opening = record_audit_event(buffer, slot, event_at("r-2", "2025-06-15T14:00:01.000Z", details));
  EXPECT_FALSE(opening.durable);
  EXPECT_EQ(opening.resource, "src/a.txt");
  // With no store ready the snapshot still answers, from the buffer alone.
  EXPECT_EQ(audit_events_snapshot(buffer, slot, 10).size(), 2u);

  // Ready: durable, the reply's event keeps the raw id, resource and details.
  reopen();
  {
    // The inner block releases the mutex before the next recording call, which is given the same
    // slot.
    std::lock_guard lock(slot->mutex);
    slot->initializing = false;
    slot->state = store_;
  }
  AuditEvent stored = record_audit_event(buffer, slot, event_at("r-3", "2025-06-15T14:00:02.000Z", details));
  EXPECT_TRUE(stored.durable);
  EXPECT_EQ(stored.details, details);
  EXPECT_EQ(stored.workspace_id, "ws-1");
  // An append the store refuses still answers, and the copy is reduced.
  AuditEvent refused = record_audit_event(buffer, slot, event_at("r-4", "yesterday", details));
  EXPECT_FALSE(refused.durable);
  EXPECT_EQ(refused.details, details);

  auto buffered = buffer.snapshot();
  ASSERT_EQ(buffered.size(), 3u);
  // The codes stand in recording order. r-3 went to the store and left no entry, so index 2
  // belongs to r-4.
  const std::string codes[] = {"operation_receipts_unavailable", "operation_receipt_initializing",
                               "native_audit_event_invalid"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(buffered[i].details, (Json{{"auditPersistenceCode", codes[i]}})) << i;
    EXPECT_FALSE(buffered[i].workspace_id.has_value());
    EXPECT_FALSE(buffered[i].resource.has_value());
    EXPECT_FALSE(buffered[i].durable);
  }
  ASSERT_EQ(store_->audit.events.size(), 1u);
  EXPECT_EQ(store_->audit.events[0].id, "r-3");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[2].durable);

  // The merged view: the durable one with references, the buffered ones reduced.
  auto listed = audit_events_snapshot(buffer, slot, 10);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].id, "r-4");  // "yesterday" sorts after every digit
  EXPECT_EQ(listed[1].id, "r-3");
  EXPECT_TRUE(listed[1].durable);
  // The caller got r-3 back with the raw "ws-1" and path, but the list is built from the stored
  // record, which has a reference and no path.
  EXPECT_TRUE(is_keyed_reference(*listed[1].workspace_id));
  EXPECT_EQ(listed[1].details, (Json{{"bytes", 10}}));
  EXPECT_EQ(audit_events_snapshot(buffer, nullptr, 10).size(), 3u);
}

}  // namespace
}  // namespace zarim
