/*
 * Loads the receipt store's keys from the Keychain, makes the ones that are missing, and turns the
 * device key's document into a key pair that can sign. A load reads the item first; only "not
 * found" leads to fresh random bytes and an add, and an add that meets an existing item gives up
 * its own value and reads again. Loading checks just the length of a value. The device document's
 * layout and public key are checked in parse_device_key, which a loaded document must pass before
 * it can sign.
 */
#include "desktop/src/receipts/store_keys.h"

#include <openssl/evp.h>

#include <cstring>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"

namespace zarim {

namespace {

// Fills offsets 0 to 15 of the document. With the seed at 16, kPublicKeyTag at 48 and the public
// key at 51, the parts sum to 16 + 32 + 3 + 32 = 83 bytes. The writer and the parser both use
// these literal offsets, so a change must reach both.
constexpr std::uint8_t kDocumentPrefix[16] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                              0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kPublicKeyTag[3] = {0x81, 0x21, 0x00};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

ApiError key_length_error() {
  return new_api_error("operation_receipt_key_invalid",
                       "A Keychain-protected receipt key has an invalid length.");
}

ApiError device_key_invalid() {
  return new_api_error("operation_receipt_device_key_invalid",
                       "The protected device attestation key is invalid.");
}

// Adds a freshly made value; on an existing item, re-reads it instead.
// `accept` checks a value read back and returns the error for one it refuses.
Result<SecretBytes> store_new_or_take_existing(ReceiptKeychain& keychain, std::string_view account,
                                               SecretBytes fresh,
                                               Status (*accept)(SecretBytes&)) {
  // The fresh value is returned only after the add reports success, so nothing gets protected
  // under a key that was not stored.
  const KeychainStatus added = keychain.add(account, fresh.bytes());
  if (added == KeychainStatus::kSuccess) return fresh;
  if (added != KeychainStatus::kDuplicateItem)
    return keychain_receipt_error("operation_receipt_key_store_failed", added);
  // The fresh value was not stored, so it is wiped and the item already there becomes the key.
  // "Not found" on this second read is an error too; there is no further attempt.
  fresh.wipe();
  CopiedGenericPassword existing = keychain.copy(account);
  if (existing.status != KeychainStatus::kSuccess)
    return keychain_receipt_error("operation_receipt_key_read_failed", existing.status);
  ZARIM_TRY(accept(existing.data));
  return std::move(existing.data);
}

Status accept_store_key(SecretBytes& key) {
  if (key.size() == kStoreKeyBytes) return ok_status();
  key.wipe();
  return key_length_error();
}

// Looser than accept_store_key: 40 bytes pass here and are refused later by parse_device_key,
// while 31 are refused at once with the key length error.
Status accept_device_document(SecretBytes& document) {
  if (document.size() >= 32) return ok_status();
  document.wipe();
  return key_length_error();
}

Result<SecretBytes> load_or_create_store_key(ReceiptKeychain& keychain, std::string_view account) {
  CopiedGenericPassword item = keychain.copy(account);
  if (item.status == KeychainStatus::kSuccess) {
    ZARIM_TRY(accept_store_key(item.data));
    return std::move(item.data);
  }
  // Just a missing item may lead to a new key. Another failure says nothing about whether a key
  // exists, so it ends the load.
  if (item.status != KeychainStatus::kItemNotFound)
    return keychain_receipt_error("operation_receipt_key_read_failed", item.status);
  ZARIM_ASSIGN_OR_RETURN(SecretBytes fresh, random_store_key());
  return store_new_or_take_existing(keychain, account, std::move(fresh), accept_store_key);
}

}  // namespace

struct DeviceKey::Impl {
  PkeyPtr key;
};

DeviceKey::DeviceKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it, and the header only declares it. A moved-from key has a null impl_ and must not sign.
DeviceKey::DeviceKey(DeviceKey&&) noexcept = default;
DeviceKey& DeviceKey::operator=(DeviceKey&&) noexcept = default;
DeviceKey::~DeviceKey() = default;

Result<SecretBytes> random_store_key() {
  SecretBytes key(kStoreKeyBytes);
  if (!fill_random(key.bytes()).ok()) {
    return new_api_error("operation_receipt_random_failed",
                         "The operating system could not generate a receipt HMAC key.");
  }
  return key;
}

Result<SecretBytes> load_or_create_hmac_key(ReceiptKeychain& keychain) {
  return load_or_create_store_key(keychain, kHmacKeyAccount);
}

Result<SecretBytes> load_or_create_encryption_key(ReceiptKeychain& keychain) {
  return load_or_create_store_key(keychain, kEncryptionKeyAccount);
}

Result<SecretBytes> device_key_document(std::span<const std::uint8_t, 32> seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::uint8_t public_key[32];
  std::size_t public_len = sizeof public_key;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key, &public_len) != 1 || public_len != 32) {
    return new_api_error("operation_receipt_random_failed",
                         "The operating system could not generate a device attestation key.");
  }
  SecretBytes document(kDeviceKeyDocumentBytes);
  auto& d = document.bytes();
  std::memcpy(d.data(), kDocumentPrefix, 16);
  std::memcpy(d.data() + 16, seed.data(), 32);
  std::memcpy(d.data() + 48, kPublicKeyTag, 3);
  std::memcpy(d.data() + 51, public_key, 32);
  return document;
}

Result<SecretBytes> load_or_create_device_key(ReceiptKeychain& keychain) {
  CopiedGenericPassword item = keychain.copy(kDeviceKeyAccount);
  if (item.status == KeychainStatus::kSuccess) {
    ZARIM_TRY(accept_device_document(item.data));
    return std::move(item.data);
  }
  if (item.status != KeychainStatus::kItemNotFound)
    return keychain_receipt_error("operation_receipt_key_read_failed", item.status);
  SecretBytes seed(32);
  if (!fill_random(seed.bytes()).ok()) {
    return new_api_error("operation_receipt_random_failed",
                         "The operating system could not generate a device attestation key.");
  }
  ZARIM_ASSIGN_OR_RETURN(SecretBytes document,
                         device_key_document(std::span<const std::uint8_t, 32>(seed.bytes().data(), 32)));
  return store_new_or_take_existing(keychain, kDeviceKeyAccount, std::move(document),
                                    accept_device_document);
}

Result<DeviceKey> parse_device_key(std::span<const std::uint8_t> document) {
  // The size test comes first because the comparisons after it read up to offset 50.
  if (document.size() != kDeviceKeyDocumentBytes || std::memcmp(document.data(), kDocumentPrefix, 16) != 0 ||
      std::memcmp(document.data() + 48, kPublicKeyTag, 3) != 0) {
    return device_key_invalid();
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, document.data() + 16, 32));
  std::array<std::uint8_t, 32> public_key{};
  std::size_t public_len = public_key.size();
  // The public key is derived again from the seed and compared with the stored one, so a document
  // that pairs a seed with another key's public half is refused, and key_id_ names the key that
  // signs.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_len) != 1 ||
      public_len != 32 || std::memcmp(public_key.data(), document.data() + 51, 32) != 0) {
    return device_key_invalid();
  }
  auto impl = std::make_unique<DeviceKey::Impl>();
  impl->key = std::move(key);
  DeviceKey out(std::move(impl));
  out.public_key_ = public_key;
  out.key_id_ = sha256_hex(std::span<const std::uint8_t>(public_key));
  return out;
}

Result<std::string> DeviceKey::sign_hex(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::uint8_t signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 hashes internally, so the digest argument is null, and the message goes through the
  // one-shot call instead of separate updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != 64) {
    return new_api_error("operation_receipt_signature_failed",
                         "The device attestation key could not sign the receipt.");
  }
  return hex_encode(std::span<const std::uint8_t>(signature, 64));
}

bool verify_device_signature(std::span<const std::uint8_t, 32> public_key, std::string_view message,
                             std::string_view signature_hex) {
  auto signature = hex_decode(signature_hex);
  // 64 bytes are 128 hex characters; text that does not decode gives false, the same as a wrong
  // signature.
  if (!signature || signature->size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL can return a negative value for an error, which would convert to true, so the result
  // is compared with 1.
  return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace zarim
