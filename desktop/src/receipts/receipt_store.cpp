#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/receipt_store_exit.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <utility>
#include <vector>
#include <cstdio>
#include <cerrno>
#include <thread>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/exit_fence.h"
#include "desktop/src/receipts/folders_in_doubt.h"
#include "desktop/src/receipts/private_name_scope.h"
#include "desktop/src/receipts/stored_json.h"

namespace zarim {

namespace {

constexpr const char* kLockName = "store.lock";
// Linux keeps 15 bytes of a thread name; the full name is
// "zarim-receipt-initialization".
constexpr const char* kInitThreadName = "zarim-receipt-i";

constexpr std::string_view kStoreLocked = "operation_receipt_store_locked";

// Tried again by the next call. A lock another process held is among them:
// that process may end while this one runs on.
bool is_retryable(const ApiError& error) {
  return error.code == "operation_receipt_initializing" || error.code == "operation_receipt_key_read_failed" ||
         error.code == "operation_receipt_anchor_read_failed" || error.code == kStoreLocked;
}

ApiError corrupt(std::string_view message) { return new_api_error("operation_receipt_store_corrupt", message); }
ApiError tampered(std::string_view message) { return new_api_error("operation_receipt_store_tampered", message); }

// Checks an envelope's mac text against the HMAC of its payload's canonical
// bytes: malformed hex is `bad_tag`, a mismatch (compared over all bytes) is
// `mismatch`.
Status check_envelope_mac(StoreKeyView key, std::string_view label, std::string_view canonical_payload,
                          const std::string& mac_text, const ApiError& bad_tag, const ApiError& mismatch) {
  auto mac = hex_decode(mac_text);
  if (!mac) return bad_tag;
  std::string input(label);
  input.push_back('\0');
  input.append(canonical_payload);
  const Sha256Digest computed = hmac_sha256(key, input);
  if (mac->size() != computed.size() || CRYPTO_memcmp(mac->data(), computed.data(), computed.size()) != 0)
    return mismatch;
  return ok_status();
}

struct LoadedReceipts {
  StoreSnapshot snapshot;
  bool present = false;
};

Result<LoadedReceipts> load_receipt_file(ProtectedFileStore& files, StoreKeyView key,
                                         std::optional<SecretString>& plaintext) {
  ZARIM_ASSIGN_OR_RETURN(plaintext, files.read_receipt_file());
  LoadedReceipts out;
  if (!plaintext) return out;
  out.present = true;
  const std::string& text = plaintext->view();
  if (text.empty() || text.size() > kMaxReceiptEnvelopeBytes)
    return corrupt("The durable receipt database has an invalid size.");
  auto envelope = read_envelope(text);
  std::optional<StoreSnapshot> snapshot;
  if (envelope) snapshot = read_store_snapshot(envelope->payload);
  if (!snapshot) return corrupt("The durable receipt database could not be decoded.");
  if (snapshot->schema_version != 1)
    return new_api_error("operation_receipt_store_version", "The durable receipt database schema is unsupported.");
  // The mac covers the payload as it was written, so it is recomputed from
  // the value read, not from the records rebuilt from it.
  ZARIM_ASSIGN_OR_RETURN(std::string canonical, canonical_json_bytes(envelope->payload));
  ZARIM_TRY(check_envelope_mac(key, kReceiptStoreLabel, canonical, envelope->hmac_sha256,
                               tampered("The durable receipt database authentication tag is invalid."),
                               tampered("The durable receipt database authentication check failed.")));
  out.snapshot = std::move(*snapshot);
  return out;
}

Result<AuditSnapshot> load_audit_file(ProtectedFileStore& files, StoreKeyView key,
                                      std::optional<SecretString>& plaintext) {
  ZARIM_ASSIGN_OR_RETURN(plaintext, files.read_audit_file());
  if (!plaintext) return AuditSnapshot{};
  const std::string& text = plaintext->view();
  auto audit_corrupt = [](std::string_view m) { return new_api_error("native_audit_store_corrupt", m); };
  auto audit_tampered = [](std::string_view m) { return new_api_error("native_audit_store_tampered", m); };
  if (text.empty() || text.size() > kMaxAuditEnvelopeBytes)
    return audit_corrupt("The durable native support audit has an invalid size.");
  auto read = read_authenticated_audit_snapshot(text);
  if (!read) return audit_corrupt("The durable native support audit could not be decoded.");
  if (read->payload.schema_version != 1)
    return new_api_error("native_audit_store_version", "The durable native support audit schema is unsupported.");
  ZARIM_ASSIGN_OR_RETURN(std::string canonical, audit_snapshot_canonical_bytes(read->payload));
  ZARIM_TRY(check_envelope_mac(key, kAuditStoreLabel, canonical, read->hmac_sha256,
                               audit_tampered("The durable native support audit authentication tag is invalid."),
                               audit_tampered("The durable native support audit authentication tag does not match.")));
  ZARIM_TRY(validate_audit_snapshot(read->payload));
  return std::move(read->payload);
}

Status check_loaded_receipt(const std::string& key, const StoredReceipt& r, std::uint64_t store_sequence,
                            const DeviceKey& device_key) {
  if (key != r.operation_id || r.sequence > store_sequence)
    return corrupt("The durable receipt store contains an invalid identity or sequence.");
  if (r.device_key_id != device_key.key_id()) {
    return new_api_error("operation_receipt_device_key_mismatch",
                         "The durable receipt store is not bound to the protected device key.");
  }
  ZARIM_TRY(validate_sha256_hex("requestDigest", r.request_digest));
  if (r.state != ReceiptState::kCommitted) {
    if (r.safe_result || r.result_digest || r.receipt_signature)
      return corrupt("A non-committed receipt contains a terminal result projection.");
    return ok_status();
  }
  if (!r.safe_result) return corrupt("A committed receipt is missing its safe result.");
  ZARIM_TRY(validate_safe_result(*r.safe_result));
  ZARIM_TRY(check_safe_result_class(r, *r.safe_result));
  ZARIM_ASSIGN_OR_RETURN(std::string canonical, canonical_json_bytes(safe_result_to_json(*r.safe_result)));
  const std::string digest = receipt_result_digest(canonical);
  if (!r.result_digest) return corrupt("A committed receipt is missing its result digest.");
  if (*r.result_digest != digest)
    return tampered("A committed receipt result digest does not match its safe projection.");
  if (!r.receipt_signature || !hex_decode(*r.receipt_signature))
    return corrupt("A committed receipt has no valid device signature.");
  if (!verify_device_signature(device_key.public_key(),
                               receipt_attestation_message(r.request_digest, *r.result_digest, r.sequence),
                               *r.receipt_signature)) {
    return new_api_error("operation_receipt_device_signature_invalid",
                         "A committed receipt is not signed by the protected device key.");
  }
  return ok_status();
}

void set_slot_state(ReceiptStoreSlot& slot, Result<std::shared_ptr<ReceiptStore>> outcome) {
  std::lock_guard lock(slot.mutex);
  if (outcome.ok()) {
    slot.state = std::move(outcome).value();
  } else {
    slot.state = std::move(outcome).error();
  }
  slot.initializing = false;
}

// The look into the folders of the receipts an opening found left pending
// and marked in doubt. Such a folder may lie on a mount that answers
// nothing, so the look runs on a thread of its own after the opening, and
// records what it finds through a fence of its own. Its end: joined when it
// has ended, else left behind, the fence closed (a record under way is
// waited for), so that it stops for good before it would touch the store
// again, or once its look has ended; it never runs on while the process's
// exit handlers do.
class FolderLook {
 public:
  FolderLook() : fence_(std::make_shared<ExitFence>()) {}
  ~FolderLook() { (void)end_or_leave(); }
  FolderLook(const FolderLook&) = delete;
  FolderLook& operator=(const FolderLook&) = delete;

  // The receipts marked by the opening whose folders are still to be looked
  // into, each with where its private names may be.
  std::vector<std::pair<std::string, PrivateNameScope>> take_queued() {
    std::lock_guard lock(mutex_);
    return std::exchange(queued_, {});
  }
  void queue(std::string operation_id, PrivateNameScope scope) {
    std::lock_guard lock(mutex_);
    queued_.emplace_back(std::move(operation_id), std::move(scope));
  }
  bool anything_queued() {
    std::lock_guard lock(mutex_);
    return !queued_.empty();
  }

  // Runs `look` on the thread, under the fence. Once only.
  void start(std::function<void()> look) {
    thread_ = std::thread([fence = fence_, shared = shared_, look = std::move(look)]() mutable {
      {
        const ThreadExitFence fenced(fence);
        look();
        look = nullptr;  // what it held goes while the fence is this thread's
      }
      std::unique_lock lock(shared->mutex);
      shared->ended = true;
      // Left behind by the exit meanwhile: the process's exit ends it.
      if (shared->left_behind) {
        std::condition_variable never;
        never.wait(lock, [] { return false; });
      }
    });
  }

  // True when the thread was left behind (now or before).
  bool end_or_leave() {
    std::lock_guard ending(end_mutex_);
    if (!thread_.joinable()) return left_;
    // The store's last owner may be the look itself: its thread ends by itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return left_;
    }
    bool ended = false;
    {
      std::lock_guard lock(shared_->mutex);
      ended = shared_->ended;
      if (!ended) shared_->left_behind = true;
    }
    if (ended) {
      thread_.join();
      return left_;
    }
    fence_->close();
    thread_.detach();
    left_ = true;
    return true;
  }

  bool left_behind() {
    std::lock_guard ending(end_mutex_);
    return left_;
  }

 private:
  struct Shared {
    std::mutex mutex;
    bool ended = false;
    bool left_behind = false;
  };
  std::mutex mutex_;
  std::vector<std::pair<std::string, PrivateNameScope>> queued_;  // guarded by mutex_
  std::shared_ptr<ExitFence> fence_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex end_mutex_;
  std::thread thread_;
  bool left_ = false;
};

// The file store of a store opened by open_receipt_store: it keeps the
// keychain alive, and the look into the folders of its receipts in doubt.
struct OwningFiles : KeychainProtectedFiles {
  OwningFiles(std::filesystem::path d, UniqueFd dfd, UniqueFd lfd, SecretBytes k, std::shared_ptr<ReceiptKeychain> kc,
              FsOps& o)
      : KeychainProtectedFiles(std::move(d), std::move(dfd), std::move(lfd), std::move(k), *kc, o),
        keychain(std::move(kc)) {}
  std::shared_ptr<ReceiptKeychain> keychain;
  FolderLook folder_look;
};

// The look of a store opened by open_receipt_store; none for another.
FolderLook* folder_look_of(const ReceiptStore& store) {
  auto* files = dynamic_cast<OwningFiles*>(&store.files());
  return files != nullptr ? &files->folder_look : nullptr;
}

// The look of the store a slot holds, if any.
FolderLook* folder_look_of(const std::shared_ptr<ReceiptStoreSlot>& slot, std::shared_ptr<ReceiptStore>& held) {
  {
    std::lock_guard lock(slot->mutex);
    if (const auto* store = std::get_if<std::shared_ptr<ReceiptStore>>(&slot->state)) held = *store;
  }
  return held ? folder_look_of(*held) : nullptr;
}

}  // namespace

ReceiptStore::ReceiptStore(std::string device_key_id, std::shared_ptr<ProtectedFileStore> files,
                           std::shared_ptr<const DeviceKey> device_key, const SecretBytes& hmac_key,
                           ReceiptClock clock)
    : device_key_id_(std::move(device_key_id)),
      files_(std::move(files)),
      device_key_(std::move(device_key)),
      clock_(clock ? std::move(clock) : ReceiptClock(utc_now)) {
  std::copy_n(hmac_key.bytes().begin(), std::min<std::size_t>(32, hmac_key.size()), hmac_key_.begin());
}

ReceiptStore::~ReceiptStore() { OPENSSL_cleanse(hmac_key_.data(), hmac_key_.size()); }

std::uint64_t next_store_sequence(std::uint64_t sequence) {
  return sequence == UINT64_MAX ? sequence : sequence + 1;
}

std::uint64_t next_receipt_sequence(const ReceiptStore& store) {
  return next_store_sequence(
      std::max(store.receipts.sequence, store.files().placed_sequence(ProtectedFileKind::kReceipts)));
}

std::uint64_t next_audit_sequence(const ReceiptStore& store) {
  return next_store_sequence(std::max(store.audit.sequence, store.files().placed_sequence(ProtectedFileKind::kAudit)));
}

Status persist_receipt_store(ReceiptStore& store, StoreSnapshot& snapshot) {
  const UtcInstant now = store.now();
  const UtcInstant cutoff{now.seconds - kReceiptRetentionSeconds, now.nanosecond};
  std::vector<const StoredReceipt*> candidates;
  for (const auto& [id, r] : snapshot.receipts)
    if (is_terminal(r.state) && !r.active_reference) candidates.push_back(&r);
  std::sort(candidates.begin(), candidates.end(), [](const StoredReceipt* a, const StoredReceipt* b) {
    if (a->updated_at != b->updated_at) return a->updated_at < b->updated_at;
    return a->sequence < b->sequence;
  });
  std::vector<std::string> doomed;
  std::size_t next = 0;
  for (; next < candidates.size() && candidates[next]->updated_at < cutoff; ++next)
    doomed.push_back(candidates[next]->operation_id);
  std::size_t remaining = snapshot.receipts.size() - doomed.size();
  while (remaining > kMaxStoredReceipts) {
    if (next == candidates.size()) {
      return new_api_error("receipt_store_full",
                           "Receipt retention cannot remove nonterminal, ambiguous, or active records.");
    }
    doomed.push_back(candidates[next++]->operation_id);
    --remaining;
  }
  for (const auto& id : doomed) snapshot.receipts.erase(id);
  // Private names (folder, file name, pid) serve only while a receipt's
  // outcome is open or in doubt, where the recovery list shows them; a
  // settled receipt keeps no path of the user's in the store.
  for (auto& [id, r] : snapshot.receipts)
    if (is_terminal(r.state)) r.private_names.reset();

  ZARIM_ASSIGN_OR_RETURN(std::string envelope, authenticated_snapshot_bytes(store.hmac_key(), snapshot));
  SecretString plaintext(std::move(envelope));
  if (plaintext.size() > kMaxReceiptEnvelopeBytes) {
    return new_api_error("receipt_store_full", "The durable operation receipt store reached its safe size bound.");
  }
  return store.files().write_receipt_file(plaintext.view(), snapshot.sequence);
}

Status mark_restart_ambiguity(ReceiptStore& store) {
  std::lock_guard lock(store.receipt_mutex);
  bool any = false;
  for (const auto& [id, r] : store.receipts.receipts) any = any || is_pending(r.state);
  if (!any) return ok_status();
  StoreSnapshot copy = store.receipts;
  copy.sequence = next_receipt_sequence(store);
  const UtcInstant now = store.now();
  std::vector<std::pair<std::string, PrivateNameScope>> to_look;
  for (auto& [id, r] : copy.receipts) {
    if (!is_pending(r.state)) continue;
    r.state = ReceiptState::kAmbiguous;
    r.error_code = "restart_dispatch_ambiguity";
    if (r.private_names) to_look.emplace_back(r.operation_id, *r.private_names);
    r.sequence = copy.sequence;
    r.updated_at = now;
  }
  ZARIM_TRY(persist_receipt_store(store, copy));
  store.receipts = std::move(copy);
  if (FolderLook* look = folder_look_of(store)) {
    for (auto& [id, scope] : to_look) look->queue(std::move(id), std::move(scope));
  }
  return ok_status();
}

namespace {

// What a look found, kept with its receipt while that is still in doubt on
// the same scope and has nothing recorded yet.
Status record_folder_found(ReceiptStore& store, const std::string& operation_id, const PrivateNameScope& looked) {
  std::lock_guard lock(store.receipt_mutex);
  auto it = store.receipts.receipts.find(operation_id);
  if (it == store.receipts.receipts.end()) return ok_status();
  const StoredReceipt& r = it->second;
  if (r.state != ReceiptState::kAmbiguous || !r.private_names) return ok_status();
  const PrivateNameScope& kept = *r.private_names;
  if (kept.directory != looked.directory || kept.target != looked.target || kept.pid != looked.pid) return ok_status();
  if (kept.found || kept.target_present) return ok_status();
  // A folder that could not be read leaves both unknown, as they are.
  if (!looked.found && !looked.target_present) return ok_status();
  StoreSnapshot copy = store.receipts;
  copy.sequence = next_receipt_sequence(store);
  PrivateNameScope& scope = *copy.receipts.at(operation_id).private_names;
  scope.found = looked.found;
  scope.target_present = looked.target_present;
  ZARIM_TRY(persist_receipt_store(store, copy));
  store.receipts = std::move(copy);
  return ok_status();
}

}  // namespace

void look_into_folders_in_doubt(ReceiptStore& store) {
  FolderLook* look = folder_look_of(store);
  if (look == nullptr) return;
  for (auto& [operation_id, scope] : look->take_queued()) {
    look_for_private_names_in_doubt(operation_id, "restart_dispatch_ambiguity", scope);
    const ExitFence::Pass pass = pass_exit_fence();
    Status recorded = record_folder_found(store, operation_id, scope);
    if (!recorded.ok()) {
      std::fprintf(stderr, "zarim: what was found for operation %s could not be recorded: %s\n",
                   operation_id.c_str(), recorded.error().message.c_str());
    }
  }
}

Result<std::shared_ptr<ReceiptStore>> load_receipt_store(std::shared_ptr<ProtectedFileStore> files,
                                                         const SecretBytes& hmac_key,
                                                         std::shared_ptr<const DeviceKey> device_key,
                                                         ReceiptClock clock) {
  if (hmac_key.size() != 32) {
    return new_api_error("operation_receipt_key_invalid", "A Keychain-protected receipt key has an invalid length.");
  }
  const StoreKeyView key(hmac_key.bytes().data(), 32);
  std::optional<SecretString> receipt_text;
  std::optional<SecretString> audit_text;
  ZARIM_ASSIGN_OR_RETURN(LoadedReceipts receipts, load_receipt_file(*files, key, receipt_text));
  ZARIM_ASSIGN_OR_RETURN(AuditSnapshot audit, load_audit_file(*files, key, audit_text));
  for (const auto& [id, r] : receipts.snapshot.receipts)
    ZARIM_TRY(check_loaded_receipt(id, r, receipts.snapshot.sequence, *device_key));
  if (receipt_text) ZARIM_TRY(files->confirm_receipt_anchor(receipt_text->view()));
  if (audit_text) ZARIM_TRY(files->confirm_audit_anchor(audit_text->view()));

  std::string key_id = device_key->key_id();
  auto store = std::make_shared<ReceiptStore>(std::move(key_id), std::move(files), std::move(device_key), hmac_key,
                                              std::move(clock));
  store->receipts = std::move(receipts.snapshot);
  store->audit = std::move(audit);
  ZARIM_TRY(mark_restart_ambiguity(*store));
  return store;
}

Result<std::shared_ptr<ReceiptStore>> open_receipt_store(const std::filesystem::path& app_data_dir,
                                                         const ReceiptStoreDependencies& deps) {
  FsOps& ops = deps.fs ? *deps.fs : system_fs_ops();
  std::shared_ptr<ReceiptKeychain> keychain =
      deps.keychain ? deps.keychain
                    : std::make_shared<SecretServiceReceiptKeychain>(std::make_shared<GenericPasswordStore>());

  const std::filesystem::path parent = app_data_dir / "operation-receipts";
  const std::filesystem::path directory = parent / "v1";
  ZARIM_TRY(ensure_private_directory(parent, ops));  // its handle closes here
  ZARIM_ASSIGN_OR_RETURN(UniqueFd dir_fd, ensure_private_directory(directory, ops));

  UniqueFd lock_fd(
      ops.open_at(dir_fd.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock_fd) return io_api_error_errno("Unable to open the receipt process lock", errno);
  ZARIM_TRY(check_private_file(lock_fd.get(), ops));
  if (ops.flock_fd(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return api_error_with_details(kStoreLocked,
                                  "Another zarim Code process already owns the operation receipt store.",
                                  Json{{"kind", std::string(io_error_kind_name(errno))}});
  }
  // Housekeeping only: a temp file that stays costs disk space, never a
  // wrong read, so a failure here does not keep the store closed.
  (void)remove_stale_store_temps(dir_fd.get(), ops);

  auto exists = [&](const std::string& name) {
    struct stat st {};
    return ops.stat_at(dir_fd.get(), name.c_str(), &st, 0) == 0;
  };
  ZARIM_TRY(read_rollback_anchor(*keychain, kReceiptAnchorAccount, exists(receipt_protected_file().name)));
  ZARIM_TRY(read_rollback_anchor(*keychain, kAuditAnchorAccount, exists(audit_protected_file().name)));

  ZARIM_ASSIGN_OR_RETURN(SecretBytes hmac_key, load_or_create_hmac_key(*keychain));
  ZARIM_ASSIGN_OR_RETURN(SecretBytes encryption_key, load_or_create_encryption_key(*keychain));
  ZARIM_ASSIGN_OR_RETURN(SecretBytes document, load_or_create_device_key(*keychain));
  auto parsed = parse_device_key(document.bytes());
  document.wipe();
  if (!parsed.ok()) return std::move(parsed).error();
  auto device_key = std::make_shared<const DeviceKey>(std::move(parsed).value());

  // The file store keeps the keychain alive (OwningFiles).
  auto files = std::make_shared<OwningFiles>(directory, std::move(dir_fd), std::move(lock_fd),
                                             std::move(encryption_key), keychain, ops);
  return load_receipt_store(std::move(files), hmac_key, std::move(device_key), deps.clock);
}

bool wait_for_receipt_store_opening(const std::shared_ptr<ReceiptStoreSlot>& slot,
                                    std::chrono::milliseconds bound) {
  if (!slot) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::thread opening;
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (!slot->initializing) {
        opening = std::move(slot->opening);
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "zarim: the receipt store was still opening %lld ms after exit began\n",
                   static_cast<long long>(bound.count()));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The state is set; the thread's own end (its keyring connection, OpenSSL's
  // per-thread state) is what is left, and must come before the exit's.
  if (opening.joinable()) opening.join();
  // The look into folders of receipts in doubt is not waited for: a folder
  // on a silent mount would hold the exit.
  std::shared_ptr<ReceiptStore> store;
  if (FolderLook* look = folder_look_of(slot, store)) (void)look->end_or_leave();
  return true;
}

bool receipt_store_left_a_look_behind(const std::shared_ptr<ReceiptStoreSlot>& slot) {
  if (!slot) return false;
  std::shared_ptr<ReceiptStore> store;
  FolderLook* look = folder_look_of(slot, store);
  return look != nullptr && look->left_behind();
}

Result<std::shared_ptr<ReceiptStore>> ensure_receipt_store(const std::shared_ptr<ReceiptStoreSlot>& slot) {
  return ensure_receipt_store(slot, ReceiptStoreDependencies{});
}

Result<std::shared_ptr<ReceiptStore>> ensure_receipt_store(const std::shared_ptr<ReceiptStoreSlot>& slot,
                                                           const ReceiptStoreDependencies& deps) {
  std::lock_guard lock(slot->mutex);
  if (slot->initializing) return receipt_store_initializing_error();
  if (const auto* error = std::get_if<ApiError>(&slot->state)) {
    if (!is_retryable(*error) || !slot->app_data_dir) return *error;
    // While another process holds the store, each call says so, as the
    // attempt it starts finds out whether that has changed.
    ApiError answer = error->code == kStoreLocked ? *error : receipt_store_initializing_error();
    slot->initializing = true;
    ReceiptStoreDependencies opening = deps;
    if (!opening.keychain && slot->secret_items) {
      opening.keychain = std::make_shared<SecretServiceReceiptKeychain>(slot->secret_items);
    }
    // The previous opening has set its outcome; only its thread's end is left.
    if (slot->opening.joinable()) slot->opening.join();
    try {
      // The thread owns no reference to the slot, so the slot's last owner
      // is never this thread and always joins it; the slot outlives the
      // thread because whoever ends the slot joins it first.
      slot->opening = std::thread([target = slot.get(), directory = *slot->app_data_dir, deps = std::move(opening)] {
        pthread_setname_np(pthread_self(), kInitThreadName);
        Result<std::shared_ptr<ReceiptStore>> opened = open_receipt_store(directory, deps);
        // The folders of receipts in doubt may lie on a mount that answers
        // nothing: looked into after the opening, on a thread the exit may
        // leave behind.
        if (opened.ok()) {
          FolderLook* look = folder_look_of(**opened);
          if (look != nullptr && look->anything_queued()) {
            try {
              look->start([store = *opened] { look_into_folders_in_doubt(*store); });
            } catch (const std::system_error&) {
              // No thread: nothing is looked into, and each stays unknown.
            }
          }
        }
        set_slot_state(*target, std::move(opened));
      });
    } catch (const std::system_error&) {
      slot->initializing = false;
    }
    return answer;
  }
  return std::get<std::shared_ptr<ReceiptStore>>(slot->state);
}

}  // namespace zarim
