/*
 * Encrypts two store texts with AES-256-GCM, replaces their files by rename and ties each to a
 * Keychain anchor holding its sequence and digest. A caller pins the directory with
 * ensure_private_directory and hands the descriptor to KeychainProtectedFiles, whose receipt and
 * audit operations share one read path and one write path, steered by a ProtectedFile description.
 * A read goes from anchor to file checks, decryption and anchor comparison. A write goes from size
 * check to sealing, temp file, rename, directory flush and anchor, and that order is what makes an
 * interrupted write recoverable.
 */
#include "desktop/src/receipts/protected_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "desktop/src/lib/crypto.h"

namespace zarim {

namespace {

constexpr std::uint8_t kFormatVersion = 0x01;
// The sizes fix the layout together: 1 + 12 + 16 = 29 must stay equal to
// kProtectedEnvelopeOverhead, which the read path uses as its lower bound.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

ApiError key_invalid() {
  return new_api_error("operation_receipt_key_invalid", "The Keychain receipt encryption key is invalid.");
}

ApiError path_unsafe(std::string_view message) {
  return new_api_error("operation_receipt_path_unsafe", message);
}

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Sets up an AES-256-GCM context with the key and associated data.
Result<CipherCtx> gcm_context(bool encrypt, const SecretBytes& key, const std::uint8_t* nonce,
                              std::string_view associated_data) {
  // OpenSSL gets only a pointer to the key and would read past the end of a shorter one.
  if (key.size() != 32) return key_invalid();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return key_invalid();
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The cipher is chosen first because the nonce length is a setting of that cipher; key and nonce
  // come last so that the nonce is read with the length just set.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce) != 1) {
    return key_invalid();
  }
  int ignored = 0;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // A null output pointer marks the input as associated data, which has to go in before any
  // payload. Opening must supply the same bytes as sealing, or the tag will not match.
  if (update(ctx.get(), nullptr, &ignored, uc(associated_data), static_cast<int>(associated_data.size())) != 1)
    return key_invalid();
  return ctx;
}

// Builds the whole file image in one buffer. A 100-byte plaintext gives 129 bytes: version at 0,
// nonce at 1, ciphertext at 13, tag at 113. The nonce must not have been used before with this
// key, since GCM loses its protection when one repeats.
Result<SecretBytes> seal(const SecretBytes& key, std::string_view associated_data, std::string_view plaintext,
                         const std::uint8_t* nonce) {
  const ApiError failed =
      new_api_error("operation_receipt_protect_failed", "The receipt payload could not be encrypted.");
  ZARIM_ASSIGN_OR_RETURN(CipherCtx ctx, gcm_context(true, key, nonce, associated_data));
  SecretBytes file(1 + kNonceBytes + plaintext.size() + kTagBytes);
  auto& out = file.bytes();
  out[0] = kFormatVersion;
  std::memcpy(out.data() + 1, nonce, kNonceBytes);
  int written = 0;
  int final_len = 0;
  // GCM yields as many ciphertext bytes as it gets plaintext, and the tag's position relies on
  // that, so another total is a failure. The tag can be fetched only after the final call.
  if (EVP_EncryptUpdate(ctx.get(), out.data() + 1 + kNonceBytes, &written, uc(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 1 + kNonceBytes + written, &final_len) != 1 ||
      static_cast<std::size_t>(written + final_len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          out.data() + 1 + kNonceBytes + plaintext.size()) != 1) {
    return failed;
  }
  return file;
}

// Reverses seal. The caller must have checked the version and a length of at least 29 bytes,
// because the unsigned subtraction below would wrap for less; 129 bytes give 100 of ciphertext.
Result<SecretString> open_sealed(const SecretBytes& key, std::string_view associated_data,
                                 const std::vector<std::uint8_t>& file) {
  const std::uint8_t* nonce = file.data() + 1;
  const std::size_t cipher_len = file.size() - 1 - kNonceBytes - kTagBytes;
  ZARIM_ASSIGN_OR_RETURN(CipherCtx ctx, gcm_context(false, key, nonce, associated_data));
  std::string plaintext(cipher_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  int written = 0;
  int final_len = 0;
  std::uint8_t tag[kTagBytes];
  std::memcpy(tag, file.data() + file.size() - kTagBytes, kTagBytes);
  // Decrypted bytes reach the buffer before they are authenticated: the final call compares the
  // tag, which must be set by then. No plaintext is returned unless all three calls succeed.
  const bool ok =
      EVP_DecryptUpdate(ctx.get(), out, &written, file.data() + 1 + kNonceBytes, static_cast<int>(cipher_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + written, &final_len) == 1;
  SecretString result(std::move(plaintext));  // wiped on every path from here
  if (!ok) {
    return new_api_error("operation_receipt_unprotect_failed",
                         "The encrypted receipt payload failed authentication.");
  }
  return result;
}

constexpr std::string_view kTempPrefix = ".receipt-";
constexpr std::string_view kTempSuffix = ".tmp";

// The shape must stay in step with is_store_temp_name, or files left by a crash would no longer be
// recognised.
std::string new_temp_name() {
  std::string name(kTempPrefix);
  name += uuid_v4();
  name += kTempSuffix;
  return name;
}

// ".receipt-<uuid>.tmp", as only a store write names a file.
bool is_store_temp_name(std::string_view name) {
  constexpr std::size_t kUuidChars = 36;
  // The exact length, 9 + 36 + 4 = 49, is tested first, so prefix and suffix cannot overlap and
  // substr takes just the UUID part.
  if (name.size() != kTempPrefix.size() + kUuidChars + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  return is_hyphenated_lowercase_uuid(name.substr(kTempPrefix.size(), kUuidChars));
}

// Names are resolved against the pinned directory, and a slash or dot name could lead out of it. A
// NUL is refused because c_str() would end there and name another file than the one checked.
bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !name_holds_nul(name);
}

// Writes every byte, retrying short writes and interruptions.
int write_all(FsOps& ops, int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ops.write_fd(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero result makes no progress and sets no errno; without this the loop could spin forever.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int fsync_retrying(FsOps& ops, int fd) {
  while (ops.fsync_fd(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be held. Account
// and associated data belong to the stored state: changing them would cut existing files off from
// their anchor or make them fail authentication.
const ProtectedFile& receipt_protected_file() {
  static const ProtectedFile kFile{ProtectedFileKind::kReceipts, "receipts.aesgcm",
                                   std::string(kReceiptAnchorAccount), "receipt-snapshot",
                                   "operation_receipt_store_rollback"};
  return kFile;
}

const ProtectedFile& audit_protected_file() {
  static const ProtectedFile kFile{ProtectedFileKind::kAudit, "audit.aesgcm",
                                   std::string(kAuditAnchorAccount), "audit-snapshot",
                                   "native_audit_store_rollback"};
  return kFile;
}

// Looks at the path three times: a stat that decides on creation, one that does not follow links
// and judges type and owner, and an fstat of the opened descriptor. Device and inode must agree
// between the last two, so a directory swapped in between is refused.
Result<UniqueFd> ensure_private_directory(const std::filesystem::path& path, FsOps& ops) {
  struct stat st {};
  // Any failure here leads to mkdir, whose errno is then the one reported. EEXIST is let through
  // because another process may have created the directory meanwhile; the checks below judge what
  // is there.
  if (ops.stat_at(AT_FDCWD, path.c_str(), &st, 0) != 0) {
    if (ops.mkdir_at(AT_FDCWD, path.c_str(), 0777) != 0 && errno != EEXIST)
      return io_api_error_errno("Unable to create the operation receipt directory", errno);
  }
  if (ops.stat_at(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return io_api_error_errno("Unable to inspect the receipt directory", errno);
  const ApiError unsafe = path_unsafe("The receipt directory is not a current-user-owned real directory.");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return unsafe;
  // Pinned before it is restricted, so that the mode change and every later
  // call reach the directory that was checked, whatever the path names next.
  UniqueFd fd(ops.open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd) return io_api_error_errno("Unable to pin the receipt directory", errno);
  struct stat pinned {};
  if (ops.fstat_fd(fd.get(), &pinned) != 0)
    return io_api_error_errno("Unable to inspect the receipt directory", errno);
  if (pinned.st_dev != st.st_dev || pinned.st_ino != st.st_ino || pinned.st_uid != ::geteuid()) return unsafe;
  if (ops.fchmod_fd(fd.get(), 0700) != 0)
    return io_api_error_errno("Unable to restrict the receipt directory", errno);
  return fd;
}

// Judges the open descriptor, not a name that could be pointed elsewhere. The mask 077 turns 0600
// into 0, which passes, and 0644 into 044, which is refused.
Status check_private_file(int fd, FsOps& ops) {
  struct stat st {};
  if (ops.fstat_fd(fd, &st) != 0) return io_api_error_errno("Unable to inspect a receipt file", errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
    return path_unsafe("A receipt file is not a private current-user-owned regular file.");
  return ok_status();
}

Status remove_stale_store_temps(int directory, FsOps& ops) {
  std::vector<std::string> stale;
  if (int e = list_names_at(directory, ops, [](const char* name) { return is_store_temp_name(name); }, stale)) {
    return io_api_error_errno("Unable to list the receipt directory", e);
  }
  for (const std::string& name : stale) {
    // Only files: a directory under such a name was not made by a write.
    if (ops.unlink_at(directory, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
      return io_api_error_errno("Unable to remove a stale receipt temp file", errno);
    }
  }
  return ok_status();
}

// Keychain and file operations are held by reference and must outlive this object. The path serves
// directory() alone; file access goes through the descriptor.
KeychainProtectedFiles::KeychainProtectedFiles(std::filesystem::path directory, UniqueFd directory_fd,
                                               UniqueFd lock_fd, SecretBytes encryption_key,
                                               ReceiptKeychain& keychain, FsOps& ops)
    : directory_(std::move(directory)),
      directory_fd_(std::move(directory_fd)),
      lock_fd_(std::move(lock_fd)),
      encryption_key_(std::move(encryption_key)),
      keychain_(keychain),
      ops_(ops) {}

Result<std::optional<SecretString>> KeychainProtectedFiles::read_receipt_file() {
  return read_protected_file(receipt_protected_file());
}
Status KeychainProtectedFiles::confirm_receipt_anchor(std::string_view plaintext) {
  return confirm_rollback_anchor(keychain_, kReceiptAnchorAccount, plaintext, ProtectedFileKind::kReceipts);
}
Status KeychainProtectedFiles::write_receipt_file(std::string_view plaintext, std::uint64_t sequence) {
  return write_protected_file(receipt_protected_file(), plaintext, sequence);
}
// Kept in memory only, so it starts at 0 for each new object. It can be ahead of the anchor after
// a write that failed past its rename.
std::uint64_t KeychainProtectedFiles::placed_sequence(ProtectedFileKind kind) const {
  return placed_[static_cast<std::size_t>(kind)].load();
}

Result<std::optional<SecretString>> KeychainProtectedFiles::read_audit_file() {
  return read_protected_file(audit_protected_file());
}
Status KeychainProtectedFiles::confirm_audit_anchor(std::string_view plaintext) {
  return confirm_rollback_anchor(keychain_, kAuditAnchorAccount, plaintext, ProtectedFileKind::kAudit);
}
Status KeychainProtectedFiles::write_audit_file(std::string_view plaintext, std::uint64_t sequence) {
  return write_protected_file(audit_protected_file(), plaintext, sequence);
}

// Fetches the anchor before touching the file, so a missing anchor stops the read even when the
// file is intact. The anchor comparison comes last because the sequence lies inside the encrypted
// text. A file ahead of its anchor is returned without advancing the anchor.
Result<std::optional<SecretString>> KeychainProtectedFiles::read_protected_file(const ProtectedFile& file) {
  ZARIM_ASSIGN_OR_RETURN(RollbackAnchor stored, require_rollback_anchor(keychain_, file.account));
  if (!is_single_name(file.name))
    return path_unsafe("A receipt replacement escaped its pinned directory.");

  struct stat st {};
  if (ops_.stat_at(directory_fd_.get(), file.name.c_str(), &st, 0) != 0) {
    // Only a name that does not exist is "never written": any other failure
    // to look must not let an empty store replace a file that is there.
    if (errno != ENOENT) return io_api_error_errno("Unable to inspect a protected receipt file", errno);
    // A default anchor means nothing was written yet, which agrees with a missing file. With an
    // anchor at sequence 2 the file must have existed, so its absence counts as a rollback.
    if (stored != RollbackAnchor{}) {
      return new_api_error(file.rollback_code,
                           "The protected store is missing below its Keychain rollback high-water.");
    }
    return std::optional<SecretString>();
  }

  // Never waits on a FIFO or device put there: the type check follows.
  UniqueFd fd(ops_.open_at(directory_fd_.get(), file.name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd) return io_api_error_errno("Unable to open a protected receipt file", errno);
  ZARIM_TRY(check_private_file(fd.get(), ops_));
  if (ops_.fstat_fd(fd.get(), &st) != 0)
    return io_api_error_errno("Unable to inspect a protected receipt file", errno);
  // Bounds the allocation below and keeps the later casts to int in range. Sizes 1 to 29 pass here
  // and fail at the envelope check.
  if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxProtectedFileBytes) {
    return new_api_error("operation_receipt_store_corrupt", "The encrypted receipt file has an invalid size.");
  }

  // One byte more than its size: a file that grew since fstat is caught below.
  SecretBytes bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t total = 0;
  // For a 129-byte file the buffer has 130 bytes: reading 129 and then 0 is the normal end, while
  // 130 means the file grew.
  while (total < bytes.size()) {
    ssize_t n = ops_.read_fd(fd.get(), bytes.bytes().data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_api_error_errno("Unable to read a protected receipt file", errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  fd.reset();
  bytes.bytes().resize(total);

  // At least 30 bytes leaves one byte of ciphertext and keeps the subtraction in open_sealed from
  // wrapping. A file that shrank but is still that long fails authentication instead.
  if (total < kProtectedEnvelopeOverhead + 1 || total > static_cast<std::size_t>(st.st_size) ||
      bytes.bytes()[0] != kFormatVersion) {
    return new_api_error("operation_receipt_unprotect_failed",
                         "The encrypted receipt payload has an invalid envelope.");
  }
  ZARIM_ASSIGN_OR_RETURN(SecretString plaintext, open_sealed(encryption_key_, file.associated_data, bytes.bytes()));
  // Sequence and digest are taken from the text only after its tag has matched, so the comparison
  // never rests on unauthenticated data.
  ZARIM_ASSIGN_OR_RETURN(RollbackAnchor projected, project_rollback_anchor(plaintext.view(), file.kind));
  ZARIM_TRY(check_rollback_high_water(stored, projected, file.rollback_code));
  return std::optional<SecretString>(std::move(plaintext));
}

// Size, nonce, sealing and name are settled before the disk is touched, so a refusal there leaves
// no temp file. Failures between the open and the rename remove it. Once the rename is done, the
// target holds the new content even if an error is returned.
Status KeychainProtectedFiles::write_protected_file(const ProtectedFile& file, std::string_view plaintext,
                                                   std::uint64_t sequence) {
  if (plaintext.empty() || plaintext.size() > kMaxProtectedPlaintextBytes) {
    return new_api_error("operation_receipt_protect_failed",
                         "The receipt payload has an invalid size for macOS protection.");
  }
  // The sequence must equal the one inside the text: a later read derives its anchor from the text
  // and compares it with the one stored here.
  const RollbackAnchor anchor = rollback_anchor_of(plaintext, sequence);
  std::uint8_t nonce[kNonceBytes];
  if (!fill_random(nonce).ok())
    return new_api_error("operation_receipt_random_failed", "macOS could not generate an encryption nonce.");
  ZARIM_ASSIGN_OR_RETURN(SecretBytes sealed, seal(encryption_key_, file.associated_data, plaintext, nonce));
  if (!is_single_name(file.name))
    return path_unsafe("A receipt replacement escaped its pinned directory.");

  const std::string temp_name = new_temp_name();
  const int dir = directory_fd_.get();
  UniqueFd fd(ops_.open_at(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return io_api_error_errno("Unable to create the receipt temp file", errno);

  // The error number arrives as an argument, so the unlink cannot overwrite errno before it is
  // reported.
  auto fail = [&](std::string_view context, int error) -> Status {
    ops_.unlink_at(dir, temp_name.c_str(), 0);  // gone already after a rename
    fd.reset();
    return io_api_error_errno(context, error);
  };
  if (int e = write_all(ops_, fd.get(), sealed.bytes().data(), sealed.size()))
    return fail("Unable to write the receipt temp file", e);
  sealed.wipe();
  // Flushed before the rename, so that after a power loss the target name does not stand for
  // contents that never reached the disk.
  if (int e = fsync_retrying(ops_, fd.get())) return fail("Unable to flush the receipt temp file", e);
  // The same test a read applies, run before the rename so that a file the reader would refuse
  // does not replace a good one.
  if (Status st = check_private_file(fd.get(), ops_); !st.ok()) {
    ops_.unlink_at(dir, temp_name.c_str(), 0);
    return st;
  }
  if (ops_.rename_at(dir, temp_name.c_str(), dir, file.name.c_str(), 0) != 0)
    return fail("Unable to atomically replace the receipt database", errno);
  std::atomic<std::uint64_t>& placed = placed_[static_cast<std::size_t>(file.kind)];
  // Recorded right after the rename, ahead of the two steps that can still fail. If the directory
  // flush fails for sequence 2 while the anchor is at 1, this still says 2 and the next write has
  // to use 3. Load and store are separate steps, so writes of one kind must not overlap.
  if (placed.load() < anchor.sequence) placed.store(anchor.sequence);
  if (int e = fsync_retrying(ops_, dir)) return fail("Unable to flush receipt directory metadata", e);
  fd.reset();
  // Comes last because an anchor moved before the file was durable would make a surviving old file
  // look rolled back after a crash.
  return store_rollback_anchor(keychain_, file.account, anchor);
}

}  // namespace zarim
