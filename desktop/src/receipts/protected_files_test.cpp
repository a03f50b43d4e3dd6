/*
 * Runs the protected file store against a real temporary directory, with an in-memory keychain and
 * file operations that can be told to fail at a chosen call. The fixture seeds both anchors, then
 * opens the store, and each test gets its own directory. Tests write through the store, then
 * disturb the file, the anchor or a system call, and compare the next read, the anchor and the
 * directory listing with what should have survived. Most error checks compare exact codes and
 * messages, so rewording an error in the store breaks them.
 */
#include "desktop/src/receipts/protected_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/audit_records.h"
#include "desktop/src/receipts/receipt_records.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// Must give the same bytes for the same sequence on each call, because tests compare what was read
// with a freshly built text and hash it again for the expected anchor.
std::string receipt_text(std::uint64_t sequence) {
  std::array<std::uint8_t, 32> key{};
  StoreSnapshot s;
  s.sequence = sequence;
  return *authenticated_snapshot_bytes(key, s);
}

std::string audit_text(std::uint64_t sequence) {
  std::array<std::uint8_t, 32> key{};
  AuditSnapshot s;
  s.sequence = sequence;
  return *authenticated_audit_snapshot_bytes(key, s);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bypasses the store to plant a file. The old name is unlinked first, so a new file is made
// instead of writing through a link, and fchmod sets the exact mode that the umask may have
// narrowed at open. It returns void because the ASSERT macros need that.
void write_bytes(const fs::path& p, std::string_view bytes, mode_t mode = 0600) {
  ::unlink(p.c_str());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

class ProtectedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-protected-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    dir_ = base_ / "v1";
    // Seeds the initial anchors. A read demands an existing anchor, so without these calls even
    // the first read of an empty store would fail instead of reporting no file.
    ASSERT_TRUE(read_rollback_anchor(keychain_, kReceiptAnchorAccount, false).ok());
    ASSERT_TRUE(read_rollback_anchor(keychain_, kAuditAnchorAccount, false).ok());
    reopen();
  }
  void TearDown() override { fs::remove_all(base_); }

  // Drops the old store before pinning the directory again. The key bytes are the same each time,
  // so files written by an earlier instance still decrypt, while the placed sequences start again
  // at 0. The empty UniqueFd means that no process lock is held.
  void reopen() {
    files_.reset();
    auto fd = ensure_private_directory(dir_, ops_);
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    SecretBytes key(std::vector<std::uint8_t>(32, 7));
    files_ = std::make_unique<KeychainProtectedFiles>(dir_, std::move(*fd), UniqueFd(), std::move(key), keychain_,
                                                      ops_);
  }

  // Folds the three outcomes, text, no file and error, into one string, so a test can check each
  // with a single comparison.
  std::string read_receipts_or_error() {
    auto r = files_->read_receipt_file();
    if (!r.ok()) return r.error().code + ": " + r.error().message;
    return r->has_value() ? (*r)->view() : std::string("<none>");
  }

  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  RollbackAnchor anchor(std::string_view account) { return *parse_rollback_anchor(*keychain_.get(account)); }

  fs::path base_;
  fs::path dir_;
  InMemoryReceiptKeychain keychain_;
  FaultInjectingFsOps ops_;
  // Declared after the keychain and the file operations because it holds references to both:
  // members are destroyed in reverse order, so the store goes first.
  std::unique_ptr<KeychainProtectedFiles> files_;
};

TEST_F(ProtectedFilesTest, WriteThenReadBackBothFiles) {
  EXPECT_EQ(read_receipts_or_error(), "<none>");
  ASSERT_TRUE(files_->write_receipt_file(receipt_text(1), 1).ok());
  ASSERT_TRUE(files_->write_audit_file(audit_text(3), 3).ok());
  EXPECT_EQ(read_receipts_or_error(), receipt_text(1));
  auto audit = files_->read_audit_file();
  ASSERT_TRUE(audit.ok() && audit->has_value());
  EXPECT_EQ((*audit)->view(), audit_text(3));

  // The second field is the payload sequence and the third the digest of the plaintext, not of the
  // encrypted file.
  EXPECT_EQ(anchor(kReceiptAnchorAccount), (RollbackAnchor{1, 1, sha256_hex(receipt_text(1))}));
  EXPECT_EQ(anchor(kAuditAnchorAccount), (RollbackAnchor{1, 3, sha256_hex(audit_text(3))}));
  EXPECT_EQ(listing(), (std::vector<std::string>{"audit.aesgcm", "receipts.aesgcm"}));
  const std::string bytes = read_bytes(dir_ / "receipts.aesgcm");
  // 29 is the envelope: 1 version byte, 12 of nonce and 16 of tag, with the ciphertext as long as
  // the text.
  EXPECT_EQ(bytes.size(), receipt_text(1).size() + 29);
  EXPECT_EQ(bytes[0], '\x01');
  EXPECT_EQ(bytes.find("schema_version"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "receipts.aesgcm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Each listed step fails at or before the rename, so the target, its anchor and the directory
// listing must look as if the write had not been tried. Sequence 2 can be used again in each pass,
// since it was never put in place.
TEST_F(ProtectedFilesTest, EveryFailedWriteStepLeavesThePreviousFileReadable) {
  ASSERT_TRUE(files_->write_receipt_file(receipt_text(1), 1).ok());
  struct Step {
    FsCall call;
    int nth;  // counted from the start of the failing write
    const char* message;
  };
  const Step steps[] = {
      {FsCall::kOpen, 1, "Unable to create the receipt temp file"},
      {FsCall::kWrite, 1, "Unable to write the receipt temp file"},
      {FsCall::kFsync, 1, "Unable to flush the receipt temp file"},
      {FsCall::kFstat, 1, "Unable to inspect a receipt file"},
      {FsCall::kRename, 1, "Unable to atomically replace the receipt database"},
  };
  for (const auto& step : steps) {
    // Reads between the passes also open and inspect files, so the failing call is counted from
    // the current total. With 5 opens so far, the fault is set for the 6th.
    ops_.fail_at(step.call, ops_.count(step.call) + step.nth, EIO);
    auto st = files_->write_receipt_file(receipt_text(2), 2);
    ASSERT_FALSE(st.ok()) << step.message;
    EXPECT_EQ(st.error().code, "io_error");
    // The message ends in the system's own error text, so only its start is compared.
    EXPECT_EQ(st.error().message.rfind(std::string(step.message) + ": ", 0), 0u) << st.error().message;
    EXPECT_EQ(read_receipts_or_error(), receipt_text(1)) << step.message;
    EXPECT_EQ(anchor(kReceiptAnchorAccount).sequence, 1u);
    EXPECT_EQ(listing(), (std::vector<std::string>{"receipts.aesgcm"})) << step.message;
  }
}

// Covers the two failures that come after the rename. A write flushes the temp file first and the
// directory second, hence the + 2 below. Sequence 2 is then already in the file although its write
// failed, which is why the next write uses 3.
TEST_F(ProtectedFilesTest, LaggingAnchorAfterRenameIsAcceptedAndAdvanced) {
  ASSERT_TRUE(files_->write_receipt_file(receipt_text(1), 1).ok());
  // Directory flush fails after the rename: the new file is in place.
  ops_.fail_at(FsCall::kFsync, ops_.count(FsCall::kFsync) + 2, EIO);
  auto st = files_->write_receipt_file(receipt_text(2), 2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("Unable to flush receipt directory metadata: ", 0), 0u);
  EXPECT_EQ(anchor(kReceiptAnchorAccount).sequence, 1u);

  // Anchor update fails after a complete file write.
  keychain_.fail_from(KeychainCall::kUpdate, keychain_.count(KeychainCall::kUpdate) + 1,
                      KeychainStatus::kInteractionNotAllowed);
  st = files_->write_receipt_file(receipt_text(3), 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, "operation_receipt_anchor_store_failed");
  // Moves the fault out of reach, so that confirming the anchor can update the keychain again.
  keychain_.fail_from(KeychainCall::kUpdate, 1 << 30, KeychainStatus::kSuccess);

  // The file is at 3 and the anchor still at 1: the read accepts that, and the confirm call closes
  // the gap.
  EXPECT_EQ(read_receipts_or_error(), receipt_text(3));
  ASSERT_TRUE(files_->confirm_receipt_anchor(receipt_text(3)).ok());
  EXPECT_EQ(anchor(kReceiptAnchorAccount), (RollbackAnchor{1, 3, sha256_hex(receipt_text(3))}));
}

TEST_F(ProtectedFilesTest, TamperAndRollbackAreRefused) {
  ASSERT_TRUE(files_->write_receipt_file(receipt_text(1), 1).ok());
  const std::string old_copy = read_bytes(dir_ / "receipts.aesgcm");
  ASSERT_TRUE(files_->write_receipt_file(receipt_text(2), 2).ok());
  ASSERT_TRUE(files_->write_audit_file(audit_text(1), 1).ok());
  const std::string current = read_bytes(dir_ / "receipts.aesgcm");
  const std::string audit = read_bytes(dir_ / "audit.aesgcm");
  const fs::path receipts = dir_ / "receipts.aesgcm";
  const std::string auth = "operation_receipt_unprotect_failed: The encrypted receipt payload failed authentication.";

  // This copy is genuine and decrypts, but it holds sequence 1 while the anchor stands at 2, so
  // the anchor alone gives it away.
  write_bytes(receipts, old_copy);
  EXPECT_EQ(read_receipts_or_error(),
            "operation_receipt_store_rollback: The protected store is older than or inconsistent with its Keychain "
            "high-water.");

  write_bytes(receipts, audit);  // the two files swapped
  // Both files use the same key; the differing associated data is what makes the tag fail.
  EXPECT_EQ(read_receipts_or_error(), auth);

  std::string flipped = current;
  flipped[flipped.size() / 2] ^= 0x01;
  write_bytes(receipts, flipped);
  EXPECT_EQ(read_receipts_or_error(), auth);

  // 29 bytes is one short of the smallest valid file, an envelope with a single byte of
  // ciphertext.
  write_bytes(receipts, current.substr(0, 29));
  EXPECT_EQ(read_receipts_or_error(),
            "operation_receipt_unprotect_failed: The encrypted receipt payload has an invalid envelope.");
  std::string version = current;
  version[0] = 0x02;
  write_bytes(receipts, version);
  EXPECT_EQ(read_receipts_or_error(),
            "operation_receipt_unprotect_failed: The encrypted receipt payload has an invalid envelope.");
  write_bytes(receipts, "");
  EXPECT_EQ(read_receipts_or_error(), "operation_receipt_store_corrupt: The encrypted receipt file has an invalid size.");

  // The content is valid here, so the refusal is due to the mode alone.
  write_bytes(receipts, current, 0644);
  EXPECT_EQ(read_receipts_or_error(),
            "operation_receipt_path_unsafe: A receipt file is not a private current-user-owned regular file.");

  write_bytes(dir_ / "elsewhere", current);
  ::unlink(receipts.c_str());
  // The link leads to a valid private copy. The first stat follows it and succeeds, so the refusal
  // comes from opening with O_NOFOLLOW.
  ASSERT_EQ(::symlink("elsewhere", receipts.c_str()), 0);
  EXPECT_EQ(read_receipts_or_error().rfind("io_error: Unable to open a protected receipt file: ", 0), 0u);

  ::unlink(receipts.c_str());
  EXPECT_EQ(read_receipts_or_error(),
            "operation_receipt_store_rollback: The protected store is missing below its Keychain rollback high-water.");

  // Putting the valid file back makes the store readable again, which shows that the refused reads
  // left the anchor as it was.
  write_bytes(receipts, current);
  EXPECT_EQ(read_receipts_or_error(), receipt_text(2));

  // An anchor deleted while its file exists.
  keychain_.erase(kReceiptAnchorAccount);
  EXPECT_EQ(read_receipts_or_error().rfind("operation_receipt_anchor_read_failed", 0), 0u);
  EXPECT_EQ(read_rollback_anchor(keychain_, kReceiptAnchorAccount, true).error().code,
            "operation_receipt_anchor_missing");

  // The audit file is refused with its own rollback code.
  keychain_.set(kAuditAnchorAccount, rollback_anchor_json(RollbackAnchor{1, 9, std::string(64, '1')}));
  // The audit file holds sequence 1, below the 9 just planted in its anchor.
  auto audit_read = files_->read_audit_file();
  ASSERT_FALSE(audit_read.ok());
  EXPECT_EQ(audit_read.error().code, "native_audit_store_rollback");
}

// The digest is compared as exact text: the same hash in capitals counts as another content, and
// at an equal sequence that is a rollback.
TEST_F(ProtectedFilesTest, UppercaseAnchorDigestRefusesEqualSequence) {
  ASSERT_TRUE(files_->write_receipt_file(receipt_text(4), 4).ok());
  std::string upper = sha256_hex(receipt_text(4));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  keychain_.set(kReceiptAnchorAccount, rollback_anchor_json(RollbackAnchor{1, 4, upper}));
  EXPECT_EQ(read_receipts_or_error().rfind("operation_receipt_store_rollback", 0), 0u);
}

TEST_F(ProtectedFilesTest, WritesRefusedBeforeAnyFileIsCreated) {
  auto empty = files_->write_receipt_file("", 1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, "operation_receipt_protect_failed");
  EXPECT_EQ(empty.error().message, "The receipt payload has an invalid size for macOS protection.");

  // A valid envelope above 8 MiB.
  std::array<std::uint8_t, 32> key{};
  StoreSnapshot big;
  big.sequence = 1;
  // Assumes about 400 bytes of encoded text per receipt, so it stops at 20975 receipts, the first
  // count whose estimate reaches the limit plus 1000. The assertion after it checks the real size,
  // in case the encoding becomes shorter.
  for (int i = 0; big.receipts.size() * 400 < kMaxProtectedPlaintextBytes + 1000; ++i) {
    StoredReceipt r;
    r.operation_id = "operation-" + std::to_string(1000000 + i);
    r.workspace_id = std::string(128, 'w');
    r.request_digest = std::string(64, 'a');
    r.device_key_id = std::string(64, 'b');
    big.receipts[r.operation_id] = r;
  }
  auto big_text = authenticated_snapshot_bytes(key, big);
  ASSERT_GT(big_text->size(), kMaxProtectedPlaintextBytes);
  auto too_big = files_->write_receipt_file(*big_text, big.sequence);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().code, "operation_receipt_protect_failed");
  EXPECT_EQ(too_big.error().message, "The receipt payload has an invalid size for macOS protection.");

  ProtectedFile escaping = receipt_protected_file();
  escaping.name = "../receipts.aesgcm";
  auto escaped = files_->write_protected_file(escaping, receipt_text(1), 1);
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().message, "A receipt replacement escaped its pinned directory.");
  EXPECT_TRUE(listing().empty());
  EXPECT_EQ(ops_.count(FsCall::kOpen), 1);  // the directory's pin only
}

// Sets the process umask to 022, so a directory asked for with 0777 starts as 0755 and the 0700
// seen below must come from the later mode change.
TEST_F(ProtectedFilesTest, PrivateDirectoryChecks) {
  const fs::path made = base_ / "made";
  ::umask(022);
  auto fd = ensure_private_directory(made, ops_);
  ASSERT_TRUE(fd.ok());
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const fs::path loose = base_ / "loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_directory(loose, ops_).ok());
  ASSERT_EQ(::stat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const fs::path link = base_ / "link";
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  // The link's target is a directory the check accepted above, so it is the link itself that is
  // refused.
  auto linked = ensure_private_directory(link, ops_);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code, "operation_receipt_path_unsafe");
  EXPECT_EQ(linked.error().message, "The receipt directory is not a current-user-owned real directory.");

  // The parent is missing too, and since only the last level is created, mkdir fails and its error
  // is reported.
  auto nested = ensure_private_directory(base_ / "a" / "b", ops_);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message.rfind("Unable to create the operation receipt directory: ", 0), 0u);
}

}  // namespace
}  // namespace zarim
