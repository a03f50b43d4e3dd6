/*
 * Checks key creation, reuse, refusal and failure against an in-memory Keychain, and the device
 * key against a published Ed25519 test vector. Tests that need a Keychain build their own, so
 * stored items and planned failures do not carry over from one test to another. rfc_document
 * supplies a known good document, which the tests read, store or damage to see which step refuses
 * it.
 */
#include "desktop/src/receipts/store_keys.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/encoding.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"

namespace zarim {
namespace {

std::string text_of(const SecretBytes& b) { return std::string(b.bytes().begin(), b.bytes().end()); }

// RFC 8032, section 7.1, TEST 1.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Builds the document through the same function that first-time creation uses, so the fixed seed
// exercises the real writer.
SecretBytes rfc_document() {
  auto seed = hex_decode(kSeedHex);
  return std::move(device_key_document(std::span<const std::uint8_t, 32>(seed->data(), 32)).value());
}

TEST(StoreKeys, FirstOpenCreatesAllThreeKeys) {
  InMemoryReceiptKeychain keychain;
  auto hmac = load_or_create_hmac_key(keychain);
  auto enc = load_or_create_encryption_key(keychain);
  auto device = load_or_create_device_key(keychain);
  ASSERT_TRUE(hmac.ok() && enc.ok() && device.ok());
  EXPECT_EQ(hmac->size(), 32u);
  EXPECT_EQ(enc->size(), 32u);
  // Two separate random draws; equal keys would mean that both accounts share one value.
  EXPECT_NE(text_of(*hmac), text_of(*enc));
  ASSERT_EQ(device->size(), 83u);
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(device->bytes().data(), 5)), "3051020101");
  EXPECT_EQ(keychain.get(kHmacKeyAccount), text_of(*hmac));
  EXPECT_EQ(keychain.get(kDeviceKeyAccount), text_of(*device));
  EXPECT_TRUE(parse_device_key(device->bytes()).ok());

  // A second open reads the same keys back.
  EXPECT_EQ(text_of(*load_or_create_hmac_key(keychain)), text_of(*hmac));
  EXPECT_EQ(text_of(*load_or_create_device_key(keychain)), text_of(*device));
}

TEST(StoreKeys, Rfc8032SeedGivesItsPublicKeyAndSignature) {
  SecretBytes document = rfc_document();
  ASSERT_EQ(document.size(), 83u);
  // Offset 51 starts the public key, and 83 - 51 = 32 bytes remain to the end.
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(document.bytes()).subspan(51)), kPublicHex);
  auto key = parse_device_key(document.bytes());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(hex_encode(key->public_key()), kPublicHex);
  // Python: hashlib.sha256(bytes.fromhex(public)).hexdigest()
  EXPECT_EQ(key->key_id(), "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  EXPECT_EQ(*key->sign_hex(""),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(verify_device_signature(key->public_key(), "m", *key->sign_hex("m")));
  EXPECT_FALSE(verify_device_signature(key->public_key(), "n", *key->sign_hex("m")));
}

TEST(StoreKeys, RefusesMalformedDocuments) {
  SecretBytes good = rfc_document();
  // Gives each edit a fresh copy of the good document, so the cases do not build on each other,
  // and folds the outcome into one string that shows code and message together.
  auto variant = [&](auto edit) {
    std::vector<std::uint8_t> d = good.bytes();
    edit(d);
    auto parsed = parse_device_key(d);
    return parsed.ok() ? std::string("ok") : parsed.error().code + ": " + parsed.error().message;
  };
  const std::string invalid = "operation_receipt_device_key_invalid: The protected device attestation key is invalid.";
  // The unedited copy must parse; otherwise the refusals below could have some other cause.
  EXPECT_EQ(variant([](auto&) {}), "ok");
  EXPECT_EQ(variant([](auto& d) { d.resize(40); }), invalid);
  EXPECT_EQ(variant([](auto& d) { d.resize(48); }), invalid);  // version 1 form: no public key
  // Byte 82 is the last of the public key (51 + 31), so size, prefix and tag still match and just
  // the comparison with the derived key can refuse it.
  EXPECT_EQ(variant([](auto& d) { d[82] ^= 1; }), invalid);    // not the seed's public key
  EXPECT_EQ(variant([](auto& d) { d[4] = 0; }), invalid);      // version 1 marker
  EXPECT_EQ(variant([](auto& d) { d.push_back(0); }), invalid);
}

TEST(StoreKeys, StoredKeysOfTheWrongLength) {
  // One byte under and one over the required 32, which shows that the length must match exactly.
  for (std::size_t size : {31u, 33u}) {
    InMemoryReceiptKeychain keychain;
    keychain.set(kHmacKeyAccount, std::string(size, 'k'));
    auto key = load_or_create_hmac_key(keychain);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().code, "operation_receipt_key_invalid");
    EXPECT_EQ(key.error().message, "A Keychain-protected receipt key has an invalid length.");
    EXPECT_EQ(keychain.get(kHmacKeyAccount), std::string(size, 'k'));  // never replaced
  }
  InMemoryReceiptKeychain keychain;
  keychain.set(kDeviceKeyAccount, std::string(31, 'k'));
  EXPECT_EQ(load_or_create_device_key(keychain).error().code, "operation_receipt_key_invalid");
  // 40 bytes pass the loader, which asks a device document for at least 32, and fail in the
  // parser, which wants all 83.
  keychain.set(kDeviceKeyAccount, std::string(40, 'k'));
  auto forty = load_or_create_device_key(keychain);
  ASSERT_TRUE(forty.ok());
  EXPECT_EQ(parse_device_key(forty->bytes()).error().code, "operation_receipt_device_key_invalid");
}

TEST(StoreKeys, CreateMeetingAnExistingItemUsesIt) {
  // The first read wrongly says "not found"; the add then meets the real key.
  InMemoryReceiptKeychain keychain;
  const std::string real(32, 'r');
  keychain.set(kEncryptionKeyAccount, real);
  // With the first copy failing, the load makes a fresh key, its add reports a duplicate, and the
  // second copy returns the stored one.
  keychain.fail_at(KeychainCall::kCopy, 1, KeychainStatus::kItemNotFound);
  auto key = load_or_create_encryption_key(keychain);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(text_of(*key), real);
  EXPECT_EQ(keychain.get(kEncryptionKeyAccount), real);
  EXPECT_EQ(keychain.count(KeychainCall::kUpdate), 0);

  SecretBytes document = rfc_document();
  keychain.set(kDeviceKeyAccount, text_of(document));
  keychain.fail_at(KeychainCall::kCopy, 2, KeychainStatus::kItemNotFound);
  auto device = load_or_create_device_key(keychain);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(text_of(*device), text_of(document));
}

TEST(StoreKeys, KeychainFailures) {
  struct Case {
    KeychainCall call;
    const char* code;
  };
  // A failed first read stops the load before an add. In the second case the read truthfully finds
  // nothing and the add fails, so the error code tells the two steps apart.
  for (const Case& c : {Case{KeychainCall::kCopy, "operation_receipt_key_read_failed"},
                        Case{KeychainCall::kAdd, "operation_receipt_key_store_failed"}}) {
    InMemoryReceiptKeychain keychain;
    keychain.fail_at(c.call, 1, KeychainStatus::kInteractionNotAllowed);
    auto key = load_or_create_hmac_key(keychain);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().code, c.code);
    EXPECT_EQ(key.error().message, "macOS Keychain could not complete the receipt operation.");
    EXPECT_EQ(key.error().details, (Json{{"osCode", -25308}}));
    EXPECT_EQ(keychain.item_count(), 0u);
  }
}

}  // namespace
}  // namespace zarim
