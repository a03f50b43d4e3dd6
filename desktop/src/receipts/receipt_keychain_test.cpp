// Against a real Secret Service (a private one per test process): the store's
// items are binary-safe and of exact length, and a first open creates them.
#include "desktop/src/receipts/receipt_keychain.h"

#include <gtest/gtest.h>

#include "desktop/src/receipts/rollback_anchor.h"
#include "desktop/src/receipts/store_keys.h"

namespace zarim {
namespace {

// Copies by length, so zero bytes inside a key survive the comparison.
std::string text_of(const SecretBytes& b) { return std::string(b.bytes().begin(), b.bytes().end()); }

TEST(ReceiptKeychainItems, FirstOpenCreatesKeysAndAnchorsOnce) {
  SecretServiceReceiptKeychain keychain(std::make_shared<GenericPasswordStore>());
  auto hmac = load_or_create_hmac_key(keychain);
  ASSERT_TRUE(hmac.ok()) << hmac.error().message;
  auto enc = load_or_create_encryption_key(keychain);
  auto device = load_or_create_device_key(keychain);
  ASSERT_TRUE(enc.ok() && device.ok());
  EXPECT_EQ(device->size(), 83u);
  // These first reads leave both anchors in place; the audit anchor is required further down and
  // equals a default-constructed one.
  ASSERT_TRUE(read_rollback_anchor(keychain, kReceiptAnchorAccount, false).ok());
  ASSERT_TRUE(read_rollback_anchor(keychain, kAuditAnchorAccount, false).ok());

  // Loading again must return the stored bytes. A key generated anew would differ, and whatever
  // was protected with the first one would no longer match.
  EXPECT_EQ(text_of(*load_or_create_hmac_key(keychain)), text_of(*hmac));
  EXPECT_EQ(text_of(*load_or_create_encryption_key(keychain)), text_of(*enc));
  EXPECT_EQ(text_of(*load_or_create_device_key(keychain)), text_of(*device));
  EXPECT_EQ(*require_rollback_anchor(keychain, kAuditAnchorAccount), RollbackAnchor{});

  // Duplicate add leaves the item alone.
  const std::uint8_t other[32] = {1};
  EXPECT_EQ(keychain.add(kHmacKeyAccount, other), KeychainStatus::kDuplicateItem);
  EXPECT_EQ(text_of(*load_or_create_hmac_key(keychain)), text_of(*hmac));
}

TEST(ReceiptKeychainItems, BinaryValuesKeepTheirExactLength) {
  SecretServiceReceiptKeychain keychain(std::make_shared<GenericPasswordStore>());
  // Zero bytes at the start, middle and end would cut the value short if it were handled as a C
  // string, and 0xff is never valid in UTF-8.
  const std::uint8_t value[] = {0x00, 0xff, 0x00, 0x80, 0x00};
  const std::uint8_t longer[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(keychain.add("binary-probe", value), KeychainStatus::kSuccess);
  CopiedGenericPassword copied = keychain.copy("binary-probe");
  ASSERT_EQ(copied.status, KeychainStatus::kSuccess);
  EXPECT_EQ(copied.data.bytes(), std::vector<std::uint8_t>(std::begin(value), std::end(value)));
  // Grows the item from five bytes to six. All are zero, so only a stored length can give the
  // right size back.
  ASSERT_EQ(keychain.update("binary-probe", longer), KeychainStatus::kSuccess);
  EXPECT_EQ(keychain.copy("binary-probe").data.size(), 6u);
  EXPECT_EQ(keychain.copy("binary-absent").status, KeychainStatus::kItemNotFound);
  // Update does not create a missing item; a new one has to go through add.
  EXPECT_EQ(keychain.update("binary-absent", value), KeychainStatus::kItemNotFound);
}

}  // namespace
}  // namespace zarim
