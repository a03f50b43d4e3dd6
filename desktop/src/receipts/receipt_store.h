#pragma once
// The durable receipt store: one per process, reached only through the
// application state's ReceiptStoreSlot with ensure_receipt_store.
//
// On disk, in <app data>/operation-receipts/v1 (both directories 0700):
//   store.lock        empty; an exclusive flock held for the life of the store
//   receipts.aesgcm   encrypted AuthenticatedSnapshot (receipt_records.h)
//   audit.aesgcm      encrypted AuthenticatedAuditSnapshot (audit_records.h)
//   .receipt-*.tmp    a replacement interrupted by a crash (never read)
// The file format, keys and anchors are protected_files.h, store_keys.h and
// rollback_anchor.h.
//
// Opening (open_receipt_store, on the thread "zarim-receipt-initialization"):
// directories, process lock, anchors, keys, full load with every integrity
// check, then mark_restart_ambiguity: receipts left pending by the previous
// process become ambiguous in one write, so they are never executed again.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/receipts/audit_records.h"
#include "desktop/src/receipts/protected_files.h"
#include "desktop/src/receipts/receipt_records.h"
#include "desktop/src/receipts/store_keys.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

inline constexpr std::size_t kMaxStoredReceipts = 4096;
inline constexpr std::int64_t kReceiptRetentionSeconds = 7'776'000;  // 90 days
inline constexpr std::size_t kMaxReceiptEnvelopeBytes = 8'388'608;
inline constexpr std::size_t kMaxAuditEnvelopeBytes = 2'097'152;

using ReceiptClock = std::function<UtcInstant()>;

// The opened store. The receipt state is read and changed only under
// receipt_mutex (held across persist_receipt_store), the audit state only
// under audit_mutex; the two are never held together.
class ReceiptStore {
 public:
  ReceiptStore(std::string device_key_id, std::shared_ptr<ProtectedFileStore> files,
               std::shared_ptr<const DeviceKey> device_key, const SecretBytes& hmac_key, ReceiptClock clock);
  ~ReceiptStore();
  ReceiptStore(const ReceiptStore&) = delete;
  ReceiptStore& operator=(const ReceiptStore&) = delete;

  const std::string& device_key_id() const { return device_key_id_; }
  const DeviceKey& device_key() const { return *device_key_; }
  StoreKeyView hmac_key() const { return hmac_key_; }
  ProtectedFileStore& files() const { return *files_; }
  UtcInstant now() const { return clock_(); }

  std::mutex receipt_mutex;
  StoreSnapshot receipts;  // guarded by receipt_mutex
  std::mutex audit_mutex;
  AuditSnapshot audit;  // guarded by audit_mutex
  // The canonical texts of audit's events, each with the sequence and id it
  // was made from (guarded by audit_mutex): an append writes every kept event
  // again, and takes from here the texts of those it finds. Any event without
  // its text here gets it made afresh.
  std::vector<AuditEventText> audit_texts;

 private:
  std::string device_key_id_;
  std::shared_ptr<ProtectedFileStore> files_;
  std::shared_ptr<const DeviceKey> device_key_;
  std::array<std::uint8_t, 32> hmac_key_{};
  ReceiptClock clock_;
};

// What opening needs from the machine; tests replace any of them.
struct ReceiptStoreDependencies {
  std::shared_ptr<ReceiptKeychain> keychain;  // default: the session's Secret Service
  FsOps* fs = nullptr;                        // default: the real calls
  ReceiptClock clock;                         // default: the system clock
};

// The store, or why it is not ready. Never blocks: the first call (and the
// first after a retryable failure) starts the initialisation thread and
// answers "operation_receipt_initializing"; a slot without a directory
// answers its stored error forever. A store another process held at the
// last attempt is retryable too: each call then answers
// "operation_receipt_store_locked" and starts another attempt, so the store
// opens once that process has let it go.
Result<std::shared_ptr<ReceiptStore>> ensure_receipt_store(const std::shared_ptr<ReceiptStoreSlot>& slot);

// Same, with the dependencies the thread opens with.
Result<std::shared_ptr<ReceiptStore>> ensure_receipt_store(const std::shared_ptr<ReceiptStoreSlot>& slot,
                                                           const ReceiptStoreDependencies& deps);

// The opening sequence and load on the calling thread: the body of the
// initialisation thread, also used directly by tests and tools.
// `app_data_dir` is the application data directory.
Result<std::shared_ptr<ReceiptStore>> open_receipt_store(const std::filesystem::path& app_data_dir,
                                                         const ReceiptStoreDependencies& deps);

// Reads and checks both files and every receipt, confirms the anchors, and
// marks receipts left pending as ambiguous.
Result<std::shared_ptr<ReceiptStore>> load_receipt_store(std::shared_ptr<ProtectedFileStore> files,
                                                         const SecretBytes& hmac_key,
                                                         std::shared_ptr<const DeviceKey> device_key,
                                                         ReceiptClock clock);

// Under the receipt lock: pending receipts become ambiguous with
// "restart_dispatch_ambiguity" and one shared new sequence, in one write.
Status mark_restart_ambiguity(ReceiptStore& store);

// Applies retention to `snapshot` (90 days, 4096 receipts; committed or failed
// and inactive only), checks the 8 MiB bound and writes it. The caller holds
// the receipt lock and installs `snapshot` as the live state only on success.
Status persist_receipt_store(ReceiptStore& store, StoreSnapshot& snapshot);

// The store sequence after `sequence`, saturating.
std::uint64_t next_store_sequence(std::uint64_t sequence);

// The sequence of the next receipt snapshot: above the live one and above
// any a failed write placed on disk (ProtectedFileStore::placed_sequence).
// The caller holds the receipt lock.
std::uint64_t next_receipt_sequence(const ReceiptStore& store);
// Likewise for the audit snapshot, under the audit lock.
std::uint64_t next_audit_sequence(const ReceiptStore& store);

}  // namespace zarim
