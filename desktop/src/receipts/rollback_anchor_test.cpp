/*
 * Checks the anchor's text form, the rule that a file may only move forward, and the handling of
 * the Keychain item when calls fail or their answers are lost. The Keychain is an in-memory one
 * that can fail a chosen call, given by its kind and its number counted from the start of the
 * test. An extra Keychain call placed earlier in a test therefore shifts which call fails.
 */
#include "desktop/src/receipts/rollback_anchor.h"

#include <gtest/gtest.h>

#include <optional>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/receipt_records.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"

namespace zarim {
namespace {

const std::string kZeros(64, '0');

// Builds a real receipts envelope around an otherwise default snapshot. Projection checks no HMAC,
// so the key has no bearing on the results; what matters is that the same sequence gives the same
// text each time.
std::string plaintext(std::uint64_t sequence) {
  std::array<std::uint8_t, 32> key{};
  StoreSnapshot s;
  s.sequence = sequence;
  return *authenticated_snapshot_bytes(key, s);
}

TEST(RollbackAnchorText, ParseAndWrite) {
  EXPECT_EQ(rollback_anchor_json(RollbackAnchor{}),
            "{\"version\":1,\"sequence\":0,\"snapshotSha256\":\"" + kZeros + "\"}");
  const std::string invalid = "The Keychain rollback anchor is invalid.";
  const std::string shape = "The Keychain rollback anchor has an unsupported shape.";
  const std::string upper(64, 'A');
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  // The second case shows that the member order is free on reading, though writing fixes it. A
  // repeated member, a negative sequence and text after the object are all invalid. The last two
  // cases have three members of the right kinds and fail only on their values, hence the other
  // message.
  const Case cases[] = {
      {R"({"version":1,"sequence":5,"snapshotSha256":")" + upper + "\"}", ""},
      {R"({"snapshotSha256":")" + kZeros + R"(","sequence":5,"version":1})", ""},
      {R"({"version":1,"sequence":5})", invalid},
      {R"({"version":1,"sequence":5,"snapshotSha256":")" + kZeros + R"(","extra":0})", invalid},
      {R"({"version":1,"version":1,"sequence":5,"snapshotSha256":")" + kZeros + "\"}", invalid},
      {R"({"version":1,"sequence":-5,"snapshotSha256":")" + kZeros + "\"}", invalid},
      {R"({"version":1,"sequence":5,"snapshotSha256":")" + kZeros + "\"} x", invalid},
      {"not json", invalid},
      {R"({"version":2,"sequence":5,"snapshotSha256":")" + kZeros + "\"}", shape},
      {R"({"version":1,"sequence":5,"snapshotSha256":"00"})", shape},
  };
  for (const auto& c : cases) {
    auto anchor = parse_rollback_anchor(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(anchor.ok()) << c.text;
    } else {
      // ASSERT, because reading the error of a result that succeeded would have no meaning.
      ASSERT_FALSE(anchor.ok()) << c.text;
      EXPECT_EQ(anchor.error().code, "operation_receipt_anchor_corrupt");
      EXPECT_EQ(anchor.error().message, c.message) << c.text;
    }
  }
}

TEST(RollbackAnchorHighWater, AcceptsOnlyForwardOrIdentical) {
  // The fixed point of the table: each file below is judged against sequence 5 and a digest of 'a'
  // digits.
  const RollbackAnchor stored{1, 5, std::string(64, 'a')};
  struct Case {
    RollbackAnchor file;
    bool ok;
  };
  const Case cases[] = {
      {{1, 6, std::string(64, 'b')}, true},
      {{1, 5, std::string(64, 'a')}, true},
      {{2, 5, std::string(64, 'a')}, true},  // versions are not compared
      {{1, 5, std::string(64, 'A')}, false},  // digests compare as text
      {{1, 5, std::string(64, 'b')}, false},
      {{1, 4, std::string(64, 'a')}, false},
  };
  for (const auto& c : cases) {
    // The audit code is passed in to show that the caller chooses the code, while the message
    // stays the same.
    auto st = check_rollback_high_water(stored, c.file, "native_audit_store_rollback");
    EXPECT_EQ(st.ok(), c.ok) << c.file.sequence << " " << c.file.snapshot_sha256;
    if (!st.ok()) {
      EXPECT_EQ(st.error().code, "native_audit_store_rollback");
      EXPECT_EQ(st.error().message, "The protected store is older than or inconsistent with its Keychain high-water.");
    }
  }
}

TEST(RollbackAnchorItems, ReadAtOpen) {
  InMemoryReceiptKeychain keychain;
  // No item and no file: the initial anchor is stored. This is the first copy call of the test.
  ASSERT_TRUE(read_rollback_anchor(keychain, kReceiptAnchorAccount, false).ok());
  EXPECT_EQ(keychain.get(kReceiptAnchorAccount), rollback_anchor_json(RollbackAnchor{}));

  // Each account is looked up on its own, so the receipt anchor stored above does not help the
  // audit one.
  auto missing = read_rollback_anchor(keychain, kAuditAnchorAccount, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "operation_receipt_anchor_missing");
  EXPECT_EQ(missing.error().message, "The Keychain rollback anchor is missing for an existing database.");

  // The two reads above made one copy call each, so the third belongs to the next read. That read
  // is told that no file exists, the case in which absence would have stored the initial anchor; a
  // failed read must not do so.
  keychain.fail_at(KeychainCall::kCopy, 3, KeychainStatus::kNotAvailable);
  auto unreadable = read_rollback_anchor(keychain, kReceiptAnchorAccount, false);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().code, "operation_receipt_anchor_read_failed");
  EXPECT_EQ(unreadable.error().details, (Json{{"osCode", -25291}}));

  // Valid JSON, but without the three members.
  keychain.set(kReceiptAnchorAccount, "{}");
  EXPECT_EQ(read_rollback_anchor(keychain, kReceiptAnchorAccount, true).error().code,
            "operation_receipt_anchor_corrupt");

  // require: absence is a read failure.
  auto required = require_rollback_anchor(keychain, kAuditAnchorAccount);
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().code, "operation_receipt_anchor_read_failed");
  // The code is the same as for an unreadable Keychain, but the details still tell them apart:
  // -25300 for a missing item here, -25291 above.
  EXPECT_EQ(required.error().details, (Json{{"osCode", -25300}}));
}

TEST(RollbackAnchorItems, StoreChecksALostAnswerAgainstTheItem) {
  InMemoryReceiptKeychain keychain;
  const RollbackAnchor first{1, 1, std::string(64, 'a')};
  const RollbackAnchor second{1, 2, std::string(64, 'b')};
  ASSERT_TRUE(store_rollback_anchor(keychain, kAuditAnchorAccount, first).ok());
  // The update took effect but its answer was a failure.
  // (The first store's update found nothing, and it added the item.)
  keychain.fail_at(KeychainCall::kUpdate, 2, KeychainStatus::kInternalComponent, /*applied=*/true);
  // The update reports failure, the item is read back and already holds sequence 2, so the store
  // succeeds.
  EXPECT_TRUE(store_rollback_anchor(keychain, kAuditAnchorAccount, second).ok());
  EXPECT_EQ(keychain.get(kAuditAnchorAccount), rollback_anchor_json(second));
  // A failure that did not take effect is reported.
  keychain.fail_at(KeychainCall::kUpdate, 3, KeychainStatus::kInternalComponent);
  // Storing does not compare sequences, so going back from 2 to 1 is attempted; it fails only
  // because the Keychain refuses the write. Keeping anchors from moving back is left to the check
  // made before storing.
  auto st = store_rollback_anchor(keychain, kAuditAnchorAccount, first);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, "operation_receipt_anchor_store_failed");
  EXPECT_EQ(st.error().details, (Json{{"osCode", -2070}}));
  EXPECT_EQ(keychain.get(kAuditAnchorAccount), rollback_anchor_json(second));
}

// A store write anchors its text by the sequence it built it from; that
// anchor must be the one a full read of the text projects.
TEST(RollbackAnchorItems, AWrittenTextsAnchorIsTheOneAFullReadProjects) {
  // Both ends of the 64-bit range are included: UINT64_MAX would be lost if the sequence passed
  // through a signed integer or a double on its way.
  for (std::uint64_t sequence : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{UINT64_MAX}}) {
    auto full = project_rollback_anchor(plaintext(sequence), ProtectedFileKind::kReceipts);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(rollback_anchor_of(plaintext(sequence), sequence), *full);
  }
}

TEST(RollbackAnchorItems, ProjectAndConfirm) {
  const std::string text = plaintext(4);
  auto projected = project_rollback_anchor(text, ProtectedFileKind::kReceipts);
  ASSERT_TRUE(projected.ok());
  EXPECT_EQ(*projected, (RollbackAnchor{1, 4, sha256_hex(text)}));
  // A well-formed receipts text is not an audit envelope, so the error is that of the kind asked
  // for.
  auto wrong_kind = project_rollback_anchor(text, ProtectedFileKind::kAudit);
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_EQ(wrong_kind.error().code, "native_audit_store_corrupt");
  EXPECT_EQ(wrong_kind.error().message, "The native support audit cannot be projected into a rollback anchor.");
  EXPECT_EQ(project_rollback_anchor("", ProtectedFileKind::kReceipts).error().message,
            "The receipt database cannot be projected into a rollback anchor.");

  InMemoryReceiptKeychain keychain;
  // Confirming needs an existing item, so the initial anchor goes in first; 0 is below 4, and the
  // first confirmation moves it to 4.
  ASSERT_TRUE(store_rollback_anchor(keychain, kReceiptAnchorAccount, RollbackAnchor{}).ok());
  ASSERT_TRUE(confirm_rollback_anchor(keychain, kReceiptAnchorAccount, text, ProtectedFileKind::kReceipts).ok());
  EXPECT_EQ(keychain.get(kReceiptAnchorAccount), rollback_anchor_json(*projected));
  // Confirming the same text again writes nothing.
  const int updates = keychain.count(KeychainCall::kUpdate);
  ASSERT_TRUE(confirm_rollback_anchor(keychain, kReceiptAnchorAccount, text, ProtectedFileKind::kReceipts).ok());
  // The sequence and digest now equal the stored ones, which is accepted without a write.
  EXPECT_EQ(keychain.count(KeychainCall::kUpdate), updates);
  // The stored anchor is at 4, so a text of sequence 3 is refused even though it is a valid
  // envelope.
  auto older = confirm_rollback_anchor(keychain, kReceiptAnchorAccount, plaintext(3), ProtectedFileKind::kReceipts);
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().code, "operation_receipt_store_rollback");
}

}  // namespace
}  // namespace zarim
