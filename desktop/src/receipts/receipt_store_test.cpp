/*
 * These tests run the receipt store against the fixture's temporary directory, its Keychain and
 * its file system, the last two of which can count calls or make them fail. Most follow one
 * pattern: open, admit and finish receipts through tokens, then reopen in place of a restart and
 * look at what survived. A store holds an exclusive lock while it lives, so a test must drop its
 * store before it opens another directly. The slot tests cover the background opening, and the
 * load tests forge files on disk to see which check refuses them.
 */
#include "desktop/src/receipts/receipt_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include "desktop/src/fs_mutation/private_names.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/folders_in_doubt.h"
#include "desktop/src/receipts/private_name_scope.h"
#include "desktop/src/receipts/receipt_store_exit.h"
#include "desktop/src/receipts/testing/store_fixture.h"

namespace zarim {
namespace {

using ReceiptStoreTest = ReceiptStoreFixture;

// Folds a result into one string, "ok" or "code: message", so that a single comparison checks both
// the code and the text, and a failure prints them.
std::string error_of(const Result<std::shared_ptr<ReceiptStore>>& r) {
  return r.ok() ? std::string("ok") : r.error().code + ": " + r.error().message;
}

// Opening alone creates the keys, both anchors and the lock file. The encrypted receipt file is
// still missing afterwards, so an opening must accept its absence while the anchor is at its
// initial value.
TEST_F(ReceiptStoreTest, FirstOpenCreatesKeysAnchorsAndNoFile) {
  ReceiptStore& store = reopen();
  EXPECT_EQ(store.receipts.sequence, 0u);
  EXPECT_TRUE(store.receipts.receipts.empty());
  for (const auto& dir : {app_dir_ / "operation-receipts", store_dir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the mode, leaving only the
    // permissions: 0700 means the owner alone can enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(std::filesystem::exists(store_dir() / "store.lock"));
  EXPECT_FALSE(std::filesystem::exists(store_dir() / "receipts.aesgcm"));
  EXPECT_EQ(keychain_->get(kHmacKeyAccount)->size(), 32u);
  EXPECT_EQ(keychain_->get(kEncryptionKeyAccount)->size(), 32u);
  EXPECT_EQ(keychain_->get(kDeviceKeyAccount)->size(), 83u);
  // Both anchors are compared as exact text with a serialised default RollbackAnchor, so a change
  // to its defaults or to its JSON form shows up here.
  EXPECT_EQ(keychain_->get(kReceiptAnchorAccount), rollback_anchor_json(RollbackAnchor{}));
  EXPECT_EQ(keychain_->get(kAuditAnchorAccount), rollback_anchor_json(RollbackAnchor{}));
  // The identifier can be recomputed from the public key alone: it is the hexadecimal SHA-256 of
  // it.
  EXPECT_EQ(store.device_key_id(), sha256_hex(std::span<const std::uint8_t>(store.device_key().public_key())));
}

// The fixture keeps the first store in store_, so the second opening meets a lock that is still
// held. It has to fail at once and not wait for the owner.
TEST_F(ReceiptStoreTest, SecondOwnerIsRefused) {
  reopen();
  auto second = open();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, "operation_receipt_store_locked");
  EXPECT_EQ(second.error().message, "Another zarim Code process already owns the operation receipt store.");
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
  // without them the comma inside would split the macro argument.
  EXPECT_EQ(second.error().details, (Json{{"kind", "WouldBlock"}}));
  store_.reset();
  EXPECT_TRUE(open().ok());  // released with the store
}

// The first call only starts the opening and answers "initializing"; later calls collect the
// outcome. Callers must therefore treat that code as a request to try again, not as a failure.
TEST_F(ReceiptStoreTest, SlotInitialisesOnItsOwnThread) {
  auto slot = ReceiptStoreSlot::seeded(app_dir_);
  auto first = ensure_receipt_store(slot, deps());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, "operation_receipt_initializing");
  EXPECT_EQ(first.error().message,
            "Защищённый журнал ещё готовится. Если macOS запросила доступ к Связке ключей, подтвердите его и "
            "повторите действие.");
  Result<std::shared_ptr<ReceiptStore>> later = first;
  // Polls for at most about 10 seconds (2000 rounds of 5 ms), so an opening that never ends fails
  // the test and does not hang it.
  for (int i = 0; i < 2000 && !later.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    later = ensure_receipt_store(slot, deps());
    if (!later.ok()) {
      // While the opening runs, "initializing" is the one acceptable error; any other ends the
      // test here with its code shown.
      ASSERT_EQ(later.error().code, "operation_receipt_initializing");
    }
  }
  ASSERT_TRUE(later.ok());
  // Compares the shared pointers themselves: a ready slot hands out the same store again and does
  // not open a second one, which the lock would refuse.
  EXPECT_EQ(*ensure_receipt_store(slot, deps()), *later);
  // The thread goes on after it has set the state; the test ends after it,
  // as the application's exit does.
  EXPECT_TRUE(wait_for_receipt_store_opening(slot, std::chrono::seconds(60)));

  // A slot without a directory never initialises.
  auto unavailable = std::make_shared<ReceiptStoreSlot>();
  EXPECT_EQ(ensure_receipt_store(unavailable, deps()).error().code, "operation_receipts_unavailable");
}

// Holds the first Keychain read until it is let through.
class GatedKeychain : public ReceiptKeychain {
 public:
  explicit GatedKeychain(std::shared_ptr<ReceiptKeychain> inner) : inner_(std::move(inner)) {}
  // The gate opens once and stays open, since nothing sets open_ back to false. Reads that come
  // later pass straight through.
  void let_through() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  CopiedGenericPassword copy(std::string_view account) override {
    {
      // The predicate is checked before sleeping, so a let_through that came before this read is
      // not lost, and a spurious wakeup does not let the read pass.
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [&] { return open_; });
    }
    // Runs after the inner scope has released mutex_, so a slow read in the wrapped Keychain
    // cannot block let_through or other readers.
    return inner_->copy(account);
  }
  // Writes are not gated. Holding the reads is enough to keep an opening unfinished, because it
  // has to read the Keychain.
  KeychainStatus add(std::string_view account, std::span<const std::uint8_t> data) override {
    return inner_->add(account, data);
  }
  KeychainStatus update(std::string_view account, std::span<const std::uint8_t> data) override {
    return inner_->update(account, data);
  }

 private:
  std::shared_ptr<ReceiptKeychain> inner_;
  std::mutex mutex_;
  std::condition_variable opened_;
  // Guarded by mutex_; changed only in let_through and read only in the wait predicate.
  bool open_ = false;
};

// The slot's last owner, dropped while the store is still opening, waits for
// the opening thread: nothing of that thread runs on once the slot is gone.
TEST_F(ReceiptStoreTest, DroppingTheSlotWhileItOpensEndsTheOpeningThread) {
  // The test keeps this pointer itself so that it can count the owners at the end.
  auto gated = std::make_shared<GatedKeychain>(keychain_);
  auto slot = ReceiptStoreSlot::seeded(app_dir_);
  {
    // The scope matters: this copy of the dependencies also owns the gated Keychain, and it has to
    // be gone before the use count is compared with 1.
    auto opening = deps();
    opening.keychain = gated;
    ASSERT_EQ(ensure_receipt_store(slot, opening).error().code, "operation_receipt_initializing");
  }
  // A weak pointer lets the gatekeeper see the last owner go without being an owner itself.
  std::weak_ptr<ReceiptStoreSlot> watched = slot;
  // Let through once every owner is gone (bounded, so that a thread that
  // keeps the slot alive still ends and the test reports it).
  std::thread gatekeeper([&] {
    // The strong count reaches zero before the slot's destructor runs, so expired() turns true
    // while reset() below is still waiting in that destructor. That is what lets the gate open and
    // the wait end.
    for (int i = 0; i < 2000 && !watched.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gated->let_through();
  });
  // Blocks until the opening thread has ended. The gatekeeper has to be running already, or
  // nothing would release the Keychain read this waits on.
  slot.reset();
  // The thread's own copy of the Keychain went with its end.
  EXPECT_EQ(gated.use_count(), 1);
  // Needed before the captured locals go out of scope; destroying a thread that is still joinable
  // would also terminate the process.
  gatekeeper.join();
}

TEST_F(ReceiptStoreTest, RetryableAndFinalFailures) {
  auto slot = ReceiptStoreSlot::seeded(app_dir_);
  // Makes the first Keychain read fail, as when macOS may not show its access prompt. The attempt
  // after it reads normally.
  keychain_->fail_at(KeychainCall::kCopy, 1, KeychainStatus::kInteractionNotAllowed);
  // Calls ensure_receipt_store exactly once and then watches the slot's own fields. Polling with
  // further calls would start a retry and hide the failure the test wants to see.
  auto wait = [&] {
    Result<std::shared_ptr<ReceiptStore>> r = ensure_receipt_store(slot, deps());
    for (int i = 0; i < 2000; ++i) {
      {
        // Held only for the check and released before the sleep, so the opening thread can take
        // the mutex to store its outcome.
        std::lock_guard lock(slot->mutex);
        if (!slot->initializing) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(slot->mutex);
    // Whatever is not an ApiError reads as "ready", so this answer means something only after the
    // loop has seen initializing turn false.
    return std::get_if<ApiError>(&slot->state) ? std::get<ApiError>(slot->state).code : std::string("ready");
  };
  EXPECT_EQ(wait(), "operation_receipt_anchor_read_failed");
  EXPECT_EQ(wait(), "ready");  // the next call retries

  // Locked by another owner: answered as such while it holds the store, and
  // opened once it lets go.
  auto locked_slot = ReceiptStoreSlot::seeded(app_dir_);
  // The store that the first slot has just opened is still alive in it and holds the lock, so this
  // opening of the same directory must be refused.
  auto locked = ensure_receipt_store(locked_slot, deps());
  for (int i = 0; i < 2000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    locked = ensure_receipt_store(locked_slot, deps());
    // Leaves the loop on the first settled answer, success or failure, so that an unexpected error
    // is reported by the check below and not polled away.
    if (locked.ok() || locked.error().code != "operation_receipt_initializing") break;
  }
  EXPECT_EQ(locked.error().code, "operation_receipt_store_locked");
  for (int attempt = 0; attempt < 2; ++attempt) {  // each call tries again
    // Lets the previous attempt end first, so that the answer on the next line is a settled one
    // and not "initializing".
    EXPECT_TRUE(wait_for_receipt_store_opening(locked_slot, std::chrono::seconds(60)));
    EXPECT_EQ(ensure_receipt_store(locked_slot, deps()).error().code, "operation_receipt_store_locked");
  }
  EXPECT_TRUE(wait_for_receipt_store_opening(slot, std::chrono::seconds(60)));
  slot.reset();  // its store, and the lock with it
  // The answer from the last refused attempt can still be returned once after the lock is free, so
  // one call is not enough; each round waits for the running attempt and asks again.
  for (int i = 0; i < 2000 && !locked.ok(); ++i) {
    EXPECT_TRUE(wait_for_receipt_store_opening(locked_slot, std::chrono::seconds(60)));
    locked = ensure_receipt_store(locked_slot, deps());
  }
  EXPECT_TRUE(locked.ok()) << error_of(locked);
  EXPECT_TRUE(wait_for_receipt_store_opening(locked_slot, std::chrono::seconds(60)));
}

// A FIFO in place of a store file would hold a blocking open for ever; the
// opening refuses it at once instead.
TEST_F(ReceiptStoreTest, FifoInPlaceOfAStoreFileIsRefused) {
  for (const char* name : {"receipts.aesgcm", "audit.aesgcm"}) {
    SCOPED_TRACE(name);
    // Opening and closing once leaves a complete directory with keys but no data file, so the name
    // is free; mkfifo fails on a name that exists.
    reopen();
    store_.reset();
    const std::filesystem::path fifo = store_dir() / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto opened = open();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, "operation_receipt_path_unsafe");
    // Without this the reopen at the start of the second round would meet the first FIFO and be
    // refused.
    std::filesystem::remove(fifo);
  }
}

// Temporary files of writes that a crash interrupted go at the next opening;
// nothing else in the folder is touched.
TEST_F(ReceiptStoreTest, OpeningRemovesStaleTemporaryFiles) {
  ReceiptStore& first = reopen();
  // A real receipt, so the test also shows that the cleanup leaves the store's own data readable.
  admitted(admit_operation_receipt(first, write_request("op-before-the-crash-1")));
  store_.reset();
  for (int i = 0; i < 50; ++i) {
    std::ofstream(store_dir() / (".receipt-" + uuid_v4() + ".tmp")) << std::string(4096, 'x');
  }
  // Two near misses that must stay: a name with the right prefix and suffix but no UUID between
  // them, and, next, a directory whose name matches fully.
  std::ofstream(store_dir() / ".receipt-notes.tmp") << "not a store write";
  std::filesystem::create_directory(store_dir() / (".receipt-" + uuid_v4() + ".tmp"));

  ReceiptStore& store = reopen();
  EXPECT_TRUE(store.receipts.receipts.contains("op-before-the-crash-1"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(store_dir())) {
    const std::string name = entry.path().filename();
    // The directory's name holds a random UUID, so it is recorded as "dir" to give the comparison
    // a fixed value.
    if (name.starts_with(".receipt-")) left.push_back(entry.is_directory() ? "dir" : name);
  }
  // Directory iteration has no defined order. After sorting, ".receipt-notes.tmp" comes before
  // "dir", because '.' is below 'd' in ASCII.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".receipt-notes.tmp", "dir"}));
}

TEST_F(ReceiptStoreTest, RestartMarksPendingReceiptsAmbiguousInOneWrite) {
  ReceiptStore& store = reopen();
  std::vector<NativeOperationToken> tokens;
  for (const char* id : {"op-restart-0000001", "op-restart-0000002", "op-restart-0000003"})
    tokens.push_back(admitted(admit_operation_receipt(store, write_request(id))));
  // Approves only the third receipt, so the pending set holds both approved and unapproved ones; a
  // restart must treat them alike, since neither has a recorded outcome.
  ASSERT_TRUE(approve_operation_receipt(store, tokens[2]).ok());
  NativeOperationToken done = admitted(admit_operation_receipt(store, write_request("op-restart-0000004")));
  ASSERT_TRUE(approve_operation_receipt(store, done).ok());
  ASSERT_TRUE(commit_operation_receipt(store, done, write_result()).ok());
  const std::uint64_t sequence = store.receipts.sequence;

  // A store write ends in a rename over the receipt file, so the count of renames is the count of
  // writes.
  const int renames = fs_->count(FsCall::kRename);
  ReceiptStore& again = reopen();
  // Three receipts change but the file is replaced once, so a crash in between cannot leave some
  // marked and others not. All three carry the same new sequence.
  EXPECT_EQ(fs_->count(FsCall::kRename), renames + 1);
  EXPECT_EQ(again.receipts.sequence, sequence + 1);
  for (const auto& t : tokens) {
    const StoredReceipt& r = again.receipts.receipts.at(t.operation_id);
    EXPECT_EQ(r.state, ReceiptState::kAmbiguous);
    EXPECT_EQ(r.error_code, "restart_dispatch_ambiguity");
    EXPECT_EQ(r.sequence, sequence + 1);
  }
  EXPECT_EQ(again.receipts.receipts.at(done.operation_id).state, ReceiptState::kCommitted);
  // Nothing pending: the next open writes nothing.
  reopen();
  EXPECT_EQ(fs_->count(FsCall::kRename), renames + 1);
}

// A receipt left pending with private names: the opening marks it in doubt
// without looking into its folder (which may lie on a mount that answers
// nothing, and would hold the opening); the look after records what it
// found, and what it recorded is kept.
TEST_F(ReceiptStoreTest, AFolderOfAReceiptInDoubtIsLookedIntoAfterTheOpening) {
  const std::filesystem::path work = app_dir_ / "work";
  std::filesystem::create_directories(work);
  std::ofstream(work / "notes.txt") << "kept";
  // The name comes from the same generator as real temporary names, so the look recognises this
  // file and leaves notes.txt out of what it reports.
  const std::string left = new_write_temp_name();
  std::ofstream(work / left) << "written";
  const std::string id = "op-in-doubt-0000001";
  NativeOperationRequest request = write_request(id);
  request.private_names = private_name_scope_for(work, "notes.txt");
  // The receipt is admitted and never finished, which leaves it pending for the next opening to
  // mark in doubt.
  admitted(admit_operation_receipt(reopen(), request));

  ReceiptStore& again = reopen();
  {
    const StoredReceipt& r = again.receipts.receipts.at(id);
    EXPECT_EQ(r.state, ReceiptState::kAmbiguous);
    ASSERT_TRUE(r.private_names);
    EXPECT_FALSE(r.private_names->found) << "the opening looked into the folder";
  }
  look_into_folders_in_doubt(again);
  // The field found is optional: unset means nobody has looked, which differs from an empty list.
  // Both it and target_present must be filled in by the look.
  const auto expect_found = [&](const ReceiptStore& s) {
    const PrivateNameScope& scope = *s.receipts.receipts.at(id).private_names;
    EXPECT_EQ(scope.found, std::optional<std::vector<std::string>>(std::vector<std::string>{left}));
    EXPECT_EQ(scope.target_present, std::optional<bool>(true));
  };
  expect_found(again);
  // Reopening shows that the findings were written to disk and were not only changed in memory.
  ReceiptStore& stored = reopen();
  expect_found(stored);
  // In doubt already, it is not looked into again: what was recorded stays.
  stored.receipts.receipts.at(id).private_names->found.reset();
  // The field was cleared in memory just above, so a second look into the folder would fill it
  // again; that it stays unset proves the folder was skipped.
  look_into_folders_in_doubt(stored);
  EXPECT_FALSE(stored.receipts.receipts.at(id).private_names->found);
}

TEST_F(ReceiptStoreTest, RetentionByAgeAndCount) {
  ReceiptStore& store = reopen();
  // Ends a receipt as a denied approval. That state is final, which makes the receipt one that
  // retention may remove.
  auto finish = [&](const std::string& id) {
    NativeOperationToken t = admitted(admit_operation_receipt(store, write_request(id)));
    fail_operation_receipt(store, t, new_api_error("native_approval_denied", "no"), true);
  };
  finish("op-retention-old-01");
  advance(1);
  finish("op-retention-edge-1");
  // A committed command start whose result says "running" counts as active. It is kept whatever
  // its age, unlike the finished receipts around it.
  auto start = write_request("op-retention-active");
  start.operation_class = OperationClass::kStartManagedCommand;
  start.run_id = "run-kept";
  NativeOperationToken active = admitted(admit_operation_receipt(store, start));
  ASSERT_TRUE(approve_operation_receipt(store, active).ok());
  ASSERT_TRUE(commit_operation_receipt(store, active, CommandStartReceiptResult{"run-kept", std::string(64, 'c'),
                                                                                std::string(64, 'a'), "running"})
                  .ok());

  advance(kReceiptRetentionSeconds);  // the first is 90 days and 1 s old, the second exactly 90 days
  // Retention runs as part of a write, so it takes a new admission to drop the expired receipt.
  admitted(admit_operation_receipt(store, write_request("op-retention-new-01")));
  EXPECT_FALSE(store.receipts.receipts.contains("op-retention-old-01"));
  EXPECT_TRUE(store.receipts.receipts.contains("op-retention-edge-1"));
  EXPECT_TRUE(store.receipts.receipts.contains("op-retention-active"));

  // Count: nothing removable above 4096 is "receipt_store_full" and writes nothing.
  StoreSnapshot full = store.receipts;
  StoredReceipt pending = full.receipts.at("op-retention-new-01");
  // Fills up to two over the limit, 4098 for a limit of 4096. The snapshot also holds
  // "op-retention-edge-1", which is removable; with it gone 4097 remain, still one too many, so
  // the write must be refused.
  for (int i = 0; full.receipts.size() <= kMaxStoredReceipts + 1; ++i) {
    pending.operation_id = "op-full-" + std::to_string(100000 + i);
    full.receipts[pending.operation_id] = pending;
  }
  const int renames = fs_->count(FsCall::kRename);
  // The test calls the persist step directly from here on, so it takes the mutex that guards the
  // receipts itself.
  std::lock_guard lock(store.receipt_mutex);
  // Persisting prunes the snapshot it is given, so the refused attempt works on a copy and full
  // stays intact for the second part.
  StoreSnapshot attempt = full;
  auto st = persist_receipt_store(store, attempt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Receipt retention cannot remove nonterminal, ambiguous, or active records.");
  EXPECT_EQ(fs_->count(FsCall::kRename), renames);
  // One removable receipt over the count goes, oldest first.
  full.receipts.erase(full.receipts.begin()->first == "op-full-100000" ? "op-full-100001" : "op-full-100000");
  // Erasing one filler leaves 4097 entries, and this makes sure the removable receipt is among
  // them. Dropping it gives exactly 4096, so this write succeeds.
  full.receipts["op-retention-edge-1"] = store.receipts.receipts.at("op-retention-edge-1");
  ASSERT_EQ(full.receipts.size(), kMaxStoredReceipts + 1);
  ASSERT_TRUE(persist_receipt_store(store, full).ok());
  EXPECT_EQ(full.receipts.size(), kMaxStoredReceipts);
  EXPECT_FALSE(full.receipts.contains("op-retention-edge-1"));
}

// Fixture for forged files. It keeps the HMAC key and the snapshot of a closed store, so a test
// can edit the payload and still authenticate it; the checks behind the mac are reached that way.
class ReceiptLoadTest : public ReceiptStoreFixture {
 protected:
  // A store with one committed receipt, closed; returns its plaintext payload as JSON.
  void SetUp() override {
    ReceiptStoreFixture::SetUp();
    ReceiptStore& store = reopen();
    token_ = admitted(admit_operation_receipt(store, write_request("op-load-check-0001")));
    ASSERT_TRUE(approve_operation_receipt(store, token_).ok());
    ASSERT_TRUE(commit_operation_receipt(store, token_, write_result()).ok());
    snapshot_ = store.receipts;
    // Copied out because the key belongs to the store, which is closed on the next line to free
    // the lock for later openings.
    hmac_key_.assign(store.hmac_key().begin(), store.hmac_key().end());
    store_.reset();
  }

  // Writes `payload` (possibly edited) as the receipt file with a valid mac
  // unless `mac` is given, its sequence one above the anchor, then opens.
  std::string rewrite_and_open(Json payload, std::optional<std::string> mac = std::nullopt) {
    auto dir = ensure_private_directory(store_dir(), *fs_);
    EXPECT_TRUE(dir.ok());
    const std::string enc = *keychain_->get(kEncryptionKeyAccount);
    // Built with an empty descriptor in place of the lock, which works because no store is open at
    // this point. The encryption key comes from the Keychain, so the real store can decrypt the
    // result.
    KeychainProtectedFiles files(store_dir(), std::move(*dir), UniqueFd(),
                                 SecretBytes(std::vector<std::uint8_t>(enc.begin(), enc.end())), *keychain_, *fs_);
    // Read again on each call, because a test rewrites the file several times and the anchor moves
    // on in between.
    const std::uint64_t sequence = require_rollback_anchor(*keychain_, kReceiptAnchorAccount)->sequence + 1;
    // Set before the mac is computed, as the mac covers the sequence too.
    payload["sequence"] = sequence;
    const StoreKeyView key(hmac_key_.data(), 32);
    Json envelope = Json::object();
    envelope["hmac_sha256"] = mac ? *mac : *envelope_mac(key, kReceiptStoreLabel, payload);
    envelope["payload"] = payload;
    EXPECT_TRUE(files.write_receipt_file(*canonical_json_bytes(envelope), sequence).ok());
    // The opened store lives only until this function returns, so its lock is free again for the
    // next call.
    auto opened = open();
    return error_of(opened);
  }

  NativeOperationToken token_;
  StoreSnapshot snapshot_;
  std::vector<std::uint8_t> hmac_key_;
};

TEST_F(ReceiptLoadTest, IntegrityChecksInOrder) {
  const Json good = store_snapshot_to_json(snapshot_);
  const std::string id = token_.operation_id;
  // Each case edits a fresh copy of the good payload, so the edits do not add up.
  auto edited = [&](auto edit) {
    Json p = good;
    edit(p);
    return rewrite_and_open(p);
  };
  // The control case: an unedited payload opens, so the failures below come from the edits and not
  // from the rewriting.
  EXPECT_EQ(edited([](Json&) {}), "ok");
  // The digest comparison is exact, so the same value in capitals is refused, unlike the envelope
  // mac, which may be in either case.
  EXPECT_EQ(edited([&](Json& p) {
              std::string digest = p["receipts"][id]["result_digest"];
              for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              p["receipts"][id]["result_digest"] = digest;
            }),
            "operation_receipt_store_tampered: A committed receipt result digest does not match its safe projection.");
  // A receipt cannot be newer than the file that holds it, and this store has seen only a few
  // writes, far fewer than 99.
  EXPECT_EQ(edited([&](Json& p) { p["receipts"][id]["sequence"] = 99; }),
            "operation_receipt_store_corrupt: The durable receipt store contains an invalid identity or sequence.");
  // Well formed with its 64 hexadecimal digits, so it fails on the key it names and not on its
  // shape.
  EXPECT_EQ(edited([&](Json& p) { p["receipts"][id]["device_key_id"] = std::string(64, 'd'); }),
            "operation_receipt_device_key_mismatch: The durable receipt store is not bound to the protected device "
            "key.");
  // Swaps the first digit for another valid one, so the signature keeps its length and alphabet
  // but is certain to differ.
  EXPECT_EQ(edited([&](Json& p) {
              std::string sig = p["receipts"][id]["receipt_signature"];
              sig[0] = sig[0] == '0' ? '1' : '0';
              p["receipts"][id]["receipt_signature"] = sig;
            }),
            "operation_receipt_device_signature_invalid: A committed receipt is not signed by the protected device "
            "key.");
  // An unknown member inside a safe result is skipped (a receipt with one of
  // its own never reaches the disk: the writer's projection refuses it).
  EXPECT_EQ(edited([&](Json& p) { p["receipts"][id]["safe_result"]["later"] = 1; }), "ok");
  EXPECT_EQ(edited([&](Json& p) { p["schema_version"] = 2; }),
            "operation_receipt_store_version: The durable receipt database schema is unsupported.");
  // The copy keeps its original operation_id, so it no longer matches the key it is stored under.
  EXPECT_EQ(edited([&](Json& p) {
              Json r = p["receipts"][id];
              p["receipts"]["op-other-key-00001"] = r;
            }),
            "operation_receipt_store_corrupt: The durable receipt store contains an invalid identity or sequence.");
}

TEST_F(ReceiptLoadTest, EnvelopeMac) {
  Json payload = store_snapshot_to_json(snapshot_);
  const StoreKeyView key(hmac_key_.data(), 32);
  // Predicts the sequence that rewrite_and_open will put in, so it has to be called right before
  // it, with no write in between.
  auto mac_for_next = [&] {
    Json next = payload;
    next["sequence"] = require_rollback_anchor(*keychain_, kReceiptAnchorAccount)->sequence + 1;
    return *envelope_mac(key, kReceiptStoreLabel, next);
  };
  std::string upper = mac_for_next();
  // The cast to unsigned char is required: toupper is undefined for negative values, and plain
  // char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(rewrite_and_open(payload, upper), "ok");
  // A tag of the wrong shape and a well-formed tag with the wrong value give different messages;
  // this is the first, the 64 zeros below are the second.
  EXPECT_EQ(rewrite_and_open(payload, "abc"),
            "operation_receipt_store_tampered: The durable receipt database authentication tag is invalid.");
  EXPECT_EQ(rewrite_and_open(payload, std::string(64, '0')),
            "operation_receipt_store_tampered: The durable receipt database authentication check failed.");
}

TEST_F(ReceiptLoadTest, DamagedAuditFailsTheWholeStore) {
  auto opened = open();
  ASSERT_TRUE(opened.ok());
  Json bad = Json::object();
  bad["hmac_sha256"] = std::string(64, '0');
  bad["payload"] = audit_snapshot_to_json(AuditSnapshot{1, 1, {}});
  // Written through the open store's own file layer, so decryption and the anchor are in order and
  // only the mac inside is wrong.
  ASSERT_TRUE((*opened)->files().write_audit_file(*canonical_json_bytes(bad), 1).ok());
  // Replacing the result drops the last pointer to the open store and so frees the lock; otherwise
  // the next opening would report a locked store.
  opened = Result<std::shared_ptr<ReceiptStore>>(new_api_error("x", "x"));
  // The receipts themselves are intact, yet the store does not open with only half of its data
  // verified.
  EXPECT_EQ(error_of(open()),
            "native_audit_store_tampered: The durable native support audit authentication tag does not match.");
}

}  // namespace
}  // namespace zarim
