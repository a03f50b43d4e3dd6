#pragma once
// The two encrypted store files and their rollback protection.
//
// File format ("receipts.aesgcm", "audit.aesgcm"), for an n-byte plaintext:
//   0        1   format version 0x01
//   1       12   AES-256-GCM nonce, fresh for every write
//   13       n   ciphertext
//   13+n    16   GCM tag
// Key: the Keychain "encryption-key". Associated data: "receipt-snapshot" or
// "audit-snapshot", so neither file can be swapped for the other. A write
// takes 1..8 MiB of plaintext; a read accepts 30 B..16 MiB of file. Mode 0600,
// owned by the current user, inside a 0700 directory of the current user.
//
// A write goes to ".receipt-<uuid>.tmp" in the store directory (create-new,
// no link followed), is flushed, renamed over the target inside the pinned
// directory, the directory flushed, and only then the Keychain anchor moved
// forward. A crash at any point leaves either the previous file (with its
// anchor) or the new file with a lagging anchor, which the next load accepts
// and advances (confirm_*_anchor). A write that fails after its rename may
// leave its anchor lagging or stored (an update whose answer was lost); the
// next write of other content goes above its sequence (placed_sequence), so
// one sequence never stands for two contents and an equal sequence with
// another digest is always a rollback. A temporary file left by a crash is never
// read; the next opening removes it (remove_stale_store_temps).

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/secret_buffer.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/receipts/receipt_keychain.h"
#include "desktop/src/receipts/rollback_anchor.h"

namespace zarim {

inline constexpr std::size_t kMaxProtectedPlaintextBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxProtectedFileBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kProtectedEnvelopeOverhead = 29;  // version, nonce, tag

// Which file, and everything that differs between the two.
struct ProtectedFile {
  ProtectedFileKind kind;
  std::string name;             // a single name inside the store directory
  std::string account;          // its rollback anchor
  std::string associated_data;  // AES-GCM associated data
  std::string rollback_code;    // the code of a rollback at read time
};

const ProtectedFile& receipt_protected_file();
const ProtectedFile& audit_protected_file();

// Creates the directory when missing (not recursively), and returns it pinned
// (O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC) once it is a real directory of the
// current user, restricted to 0700. A link or another owner is
// "operation_receipt_path_unsafe".
Result<UniqueFd> ensure_private_directory(const std::filesystem::path& path, FsOps& ops);

// A regular file, no group or other permission bits, of the current user;
// else "operation_receipt_path_unsafe".
Status check_private_file(int fd, FsOps& ops);

// Removes every ".receipt-<uuid>.tmp" file in the store directory. Only for
// the opening, under the store's process lock: no write can own one then.
//   "io_error"
Status remove_stale_store_temps(int directory, FsOps& ops);

// The store's six file operations, as the durable store and the audit use them.
class ProtectedFileStore {
 public:
  virtual ~ProtectedFileStore() = default;
  // The plaintext, or nullopt when the file was never written.
  virtual Result<std::optional<SecretString>> read_receipt_file() = 0;
  virtual Status confirm_receipt_anchor(std::string_view plaintext) = 0;
  // A complete envelope text whose payload sequence is `sequence` (the
  // writer built it from that snapshot: its anchor is not read back out of
  // the text), above the last written and above placed_sequence(kReceipts).
  virtual Status write_receipt_file(std::string_view plaintext, std::uint64_t sequence) = 0;
  virtual Result<std::optional<SecretString>> read_audit_file() = 0;
  virtual Status confirm_audit_anchor(std::string_view plaintext) = 0;
  virtual Status write_audit_file(std::string_view plaintext, std::uint64_t sequence) = 0;
  // The highest payload sequence a write of this file renamed into place,
  // whether or not the write then reported success (its directory flush or
  // anchor update failed, or the anchor update's answer was lost while the
  // keyring stored it). The next write of other content goes above it, so
  // a sequence never stands for two contents, in the file or in its anchor.
  virtual std::uint64_t placed_sequence(ProtectedFileKind kind) const = 0;
};

// The implementation over the store directory, the Keychain anchors and the
// encryption key. It owns the directory handle and the handle of "store.lock"
// (which holds the process lock): both close, and the key is wiped, when it
// is destroyed. No lock of its own: the receipt file is written under the
// receipt lock and the audit file under the audit lock, and the two never
// share a temporary name or an anchor.
class KeychainProtectedFiles : public ProtectedFileStore {
 public:
  KeychainProtectedFiles(std::filesystem::path directory, UniqueFd directory_fd, UniqueFd lock_fd,
                         SecretBytes encryption_key, ReceiptKeychain& keychain, FsOps& ops);

  Result<std::optional<SecretString>> read_receipt_file() override;
  Status confirm_receipt_anchor(std::string_view plaintext) override;
  Status write_receipt_file(std::string_view plaintext, std::uint64_t sequence) override;
  Result<std::optional<SecretString>> read_audit_file() override;
  Status confirm_audit_anchor(std::string_view plaintext) override;
  Status write_audit_file(std::string_view plaintext, std::uint64_t sequence) override;
  std::uint64_t placed_sequence(ProtectedFileKind kind) const override;

  // The general forms behind the six operations.
  Result<std::optional<SecretString>> read_protected_file(const ProtectedFile& file);
  Status write_protected_file(const ProtectedFile& file, std::string_view plaintext, std::uint64_t sequence);

  const std::filesystem::path& directory() const { return directory_; }
  int directory_fd() const { return directory_fd_.get(); }

 private:
  std::filesystem::path directory_;
  UniqueFd directory_fd_;
  UniqueFd lock_fd_;
  SecretBytes encryption_key_;
  ReceiptKeychain& keychain_;
  FsOps& ops_;
  // Per file, indexed by ProtectedFileKind; each written under its own lock.
  std::array<std::atomic<std::uint64_t>, 2> placed_{};
};

}  // namespace zarim
