#pragma once
// The receipt store's three keys in the Keychain: the HMAC key (envelopes and
// identity HMACs), the encryption key (both store files) and the Ed25519
// device attestation key. Each is created once, when missing, and never
// rotated.
//
// Device key document (the item's data), PKCS#8 OneAsymmetricKey version 2
// for Ed25519, 83 bytes, written and read by this fixed layout only:
//   0  16  30 51 02 01 01 30 05 06 03 2B 65 70 04 22 04 20
//   16 32  private seed
//   48  3  81 21 00
//   51 32  public key of the seed
// Device key id: lowercase hex SHA-256 of the 32-byte public key.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/secret_buffer.h"
#include "desktop/src/receipts/receipt_keychain.h"

namespace zarim {

inline constexpr std::size_t kStoreKeyBytes = 32;
inline constexpr std::size_t kDeviceKeyDocumentBytes = 83;

// 32 random bytes, or "operation_receipt_random_failed" with the HMAC-key text.
Result<SecretBytes> random_store_key();

// The 32-byte key of "hmac-key" / "encryption-key", created when missing. A
// create that meets an existing item (another process won the race, or the
// first read's "not found" was false) re-reads and uses that item: a real key
// is never overwritten.
Result<SecretBytes> load_or_create_hmac_key(ReceiptKeychain& keychain);
Result<SecretBytes> load_or_create_encryption_key(ReceiptKeychain& keychain);

// The device key document, created from a random seed when missing (same
// rule on an existing item). Not parsed here: see parse_device_key.
Result<SecretBytes> load_or_create_device_key(ReceiptKeychain& keychain);

// The 83-byte document of a seed.
Result<SecretBytes> device_key_document(std::span<const std::uint8_t, 32> seed);

// An Ed25519 key pair parsed from its document.
class DeviceKey {
 public:
  DeviceKey(DeviceKey&&) noexcept;
  DeviceKey& operator=(DeviceKey&&) noexcept;
  ~DeviceKey();

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  // Lowercase hex SHA-256 of the public key.
  const std::string& key_id() const { return key_id_; }
  // Lowercase hex of the 64-byte Ed25519 signature of the message.
  Result<std::string> sign_hex(std::string_view message) const;

 private:
  friend Result<DeviceKey> parse_device_key(std::span<const std::uint8_t> document);
  struct Impl;
  explicit DeviceKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::array<std::uint8_t, 32> public_key_{};
  std::string key_id_;
};

// The exact 83-byte layout whose public key is the seed's; else
// "operation_receipt_device_key_invalid" "The protected device attestation key
// is invalid." The caller wipes the document afterwards.
Result<DeviceKey> parse_device_key(std::span<const std::uint8_t> document);

// Whether a lowercase or uppercase hex signature verifies under a raw public key.
bool verify_device_signature(std::span<const std::uint8_t, 32> public_key, std::string_view message,
                             std::string_view signature_hex);

}  // namespace zarim
