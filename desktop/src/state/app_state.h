#pragma once
// AppState: the single state object of the application. Every member is a
// shared handle, so a copy for a worker shares every registry. Lock order,
// outermost first: RevocationLock, RegistrationLock, OpenWorkspaceRegistry,
// RootLockTable; a workspace's root lock only after all of those are released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "desktop/src/lib/api_error.h"
#include "desktop/src/lib/audit_event.h"
#include "desktop/src/lib/keyed_hash.h"
#include "desktop/src/state/root_lock.h"

namespace zarim {

// Value types owned by the subsystems that fill these registries; each
// subsystem defines its own.
struct WorkspaceSession;
struct ProcessRegistrationEntry;
struct ManagedRunEntry;
struct ShellRun;
struct MissionGrant;
struct ComputerTask;
struct ProjectIndexCacheEntry;
struct BrowserSessionRegistry;
struct TerminalSession;
class ReceiptStore;
class CredentialBackend;
class GenericPasswordStore;
struct ExecutionAuthority;
class WorkerSet;

// A mutex-guarded hash map from text ids to shared records, keyed per map.
template <class V>
struct GuardedMap {
  mutable std::mutex mutex;
  KeyedStringMap<V> entries;
};

// 0: every open workspace and computer-task location, at most 256.
struct OpenWorkspaceRegistry : GuardedMap<std::shared_ptr<WorkspaceSession>> {};

// 1: the root lock shared by all sessions whose root is one filesystem object.
struct RootLockEntry {
  std::shared_ptr<RootLock> lock;
  std::uint64_t open_count = 0;
};
struct RootLockTable {
  mutable std::mutex mutex;
  KeyedStringMap<RootLockEntry> by_identity;        // FileIdentity -> lock
  KeyedStringMap<std::string> identity_by_workspace;  // workspace id -> identity
  // How long a close, a revocation or the exit waits for a write holding a
  // folder (RootLock); set before any workspace opens.
  std::chrono::steady_clock::duration stuck_write_bound = kStuckWriteBound;
};

// 2: audit events that the durable audit could not take, newest 2000.
struct AuditBuffer {
  static constexpr std::size_t kCapacity = 2000;
  mutable std::mutex mutex;
  std::deque<AuditEvent> events;

  void push(AuditEvent event);
  std::deque<AuditEvent> snapshot() const;

  // Sees every event record_audit_event returns, durable or not, as its
  // caller gets it. Set once before any command runs; tests watch the audit
  // through it, the application leaves it empty.
  std::function<void(const AuditEvent&)> on_recorded;
};

struct ProcessRegistrationTable : GuardedMap<std::shared_ptr<ProcessRegistrationEntry>> {
  // Called by register_process with the runId before it enters a run, outside
  // the lock. Set once before any command runs; tests act here between a
  // start's admission and its registration, the application leaves it empty.
  std::function<void(std::string_view run_id)> before_registration;
};
// 4, 5: background runs by runId (desktop/src/process/run_registries.h).
struct ManagedCommandRegistry : GuardedMap<std::shared_ptr<ManagedRunEntry>> {};
struct ShellCommandRegistry : GuardedMap<std::shared_ptr<ShellRun>> {};
struct MissionGrantRegistry : GuardedMap<std::shared_ptr<MissionGrant>> {};
struct ComputerTaskRegistry : GuardedMap<std::shared_ptr<ComputerTask>> {};
struct ComputerLocationAccessMap : GuardedMap<std::string> {};  // "read" | "readWrite"

struct RevocationLock {
  std::mutex mutex;
};
struct RegistrationLock {
  std::mutex mutex;
};
struct LocalAuthorityGeneration {
  std::atomic<std::uint64_t> value{0};
};

struct FullAccessGrants {
  mutable std::mutex mutex;
  KeyedStringSet workspace_ids;
};

// 13: the durable receipt store, or why it is not ready.
struct ReceiptStoreSlot {
  mutable std::mutex mutex;
  std::variant<std::shared_ptr<ReceiptStore>, ApiError> state;
  std::optional<std::filesystem::path> app_data_dir;
  bool initializing = false;
  // The opening thread, joined by the next opening, before the exit
  // (wait_for_receipt_store_opening) or by the slot's end: it touches
  // OpenSSL and the keyring up to its very end, after it has set the state.
  std::thread opening;
  // The process's Secret Service connection, which the store opens with
  // (the vault shares it); null: the store makes one of its own.
  std::shared_ptr<GenericPasswordStore> secret_items;

  // A slot made without set-up: not initialised, no directory.
  ReceiptStoreSlot();
  ~ReceiptStoreSlot();
  ReceiptStoreSlot(const ReceiptStoreSlot&) = delete;
  ReceiptStoreSlot& operator=(const ReceiptStoreSlot&) = delete;
  // The slot that set-up seeds: "operation_receipt_initializing".
  static std::shared_ptr<ReceiptStoreSlot> seeded(std::filesystem::path app_data_dir);
};

ApiError receipt_store_initializing_error();

// 14: the bearer credential's backend and whether it has been read this session.
struct BearerVault {
  std::shared_ptr<CredentialBackend> backend;
  std::atomic<bool> hydrated{false};
};

struct ProjectIndexCache : GuardedMap<std::shared_ptr<ProjectIndexCacheEntry>> {};
struct ProjectIndexRefreshLocks : GuardedMap<std::shared_ptr<std::mutex>> {};

struct TerminalSessionRegistry : GuardedMap<std::shared_ptr<TerminalSession>> {
  // Where the sessions' reader and waiter threads run: the application's
  // worker set, or the registry's own when it stands alone.
  std::shared_ptr<WorkerSet> workers;
  TerminalSessionRegistry();
};

// 20: the current process challenge and the installed execution authority.
struct ExecutionAuthorityState {
  mutable std::mutex mutex;
  std::optional<std::string> process_challenge;
  std::shared_ptr<ExecutionAuthority> authority;
};

struct AppState {
  std::shared_ptr<OpenWorkspaceRegistry> open_workspaces;         // 0
  std::shared_ptr<RootLockTable> root_locks;                      // 1
  std::shared_ptr<AuditBuffer> audit_buffer;                      // 2
  std::shared_ptr<ProcessRegistrationTable> processes;            // 3
  std::shared_ptr<ManagedCommandRegistry> managed_commands;       // 4
  std::shared_ptr<ShellCommandRegistry> shell_commands;           // 5
  std::shared_ptr<MissionGrantRegistry> mission_grants;           // 6
  std::shared_ptr<ComputerTaskRegistry> computer_tasks;           // 7
  std::shared_ptr<ComputerLocationAccessMap> computer_access;     // 8
  std::shared_ptr<RevocationLock> revocation_lock;                // 9
  std::shared_ptr<RegistrationLock> registration_lock;            // 10
  std::shared_ptr<LocalAuthorityGeneration> authority_generation; // 11
  std::shared_ptr<FullAccessGrants> full_access;                  // 12
  std::shared_ptr<ReceiptStoreSlot> receipt_store;                // 13
  std::shared_ptr<BearerVault> bearer_vault;                      // 14
  std::shared_ptr<ProjectIndexCache> project_index_cache;         // 15
  std::shared_ptr<ProjectIndexRefreshLocks> project_index_locks;  // 16
  std::optional<std::filesystem::path> project_index_root;        // 17
  std::shared_ptr<BrowserSessionRegistry> browser_sessions;       // 18 (browser_session_registry.h)
  std::shared_ptr<TerminalSessionRegistry> terminals;             // 19
  std::shared_ptr<ExecutionAuthorityState> execution_authority;   // 20
  // Run, session and terminal workers, joined at the orderly exit.
  std::shared_ptr<WorkerSet> workers;                             // 21
  // The application's private folder (runner_sandbox.h), which every
  // confined run masks; its owner is browser_sessions.
  std::optional<std::filesystem::path> private_folder;            // 22
};

// Every member created empty or zero; the receipt slot unseeded.
AppState make_empty_app_state();

// A second AppState sharing all members with `state`.
inline AppState clone_app_state(const AppState& state) { return state; }

}  // namespace zarim
