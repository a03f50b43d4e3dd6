/*
 * Builds the application's shared state and implements the small behaviours of its parts. The
 * factory creates each registry empty behind a shared handle, and passes one worker set to the
 * browser and terminal registries so that their threads are tracked together. The receipt slot
 * starts out holding an error in place of a store and joins its opening thread when it ends.
 */
#include "desktop/src/state/app_state.h"

#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/lib/worker_set.h"

namespace zarim {

// The oldest events go first: the 2001st push drops the first one.
void AuditBuffer::push(AuditEvent event) {
  std::lock_guard lock(mutex);
  events.push_back(std::move(event));
  while (events.size() > kCapacity) events.pop_front();
}

// Returns a copy made under the lock, so the caller can walk it while other threads push.
std::deque<AuditEvent> AuditBuffer::snapshot() const {
  std::lock_guard lock(mutex);
  return events;
}

ReceiptStoreSlot::ReceiptStoreSlot()
    : state(new_api_error("operation_receipts_unavailable",
                          "Durable native operation receipts are not initialized.")) {}

// Destroying a `std::thread` that is still joinable terminates the program, hence the join.
ReceiptStoreSlot::~ReceiptStoreSlot() {
  // The opening thread holds no owner of the slot, so this never runs on it.
  if (opening.joinable()) opening.join();
}

ApiError receipt_store_initializing_error() {
  return new_api_error("operation_receipt_initializing",
                       "Защищённый журнал ещё готовится. Если macOS запросила доступ к Связке "
                       "ключей, подтвердите его и повторите действие.");
}

std::shared_ptr<ReceiptStoreSlot> ReceiptStoreSlot::seeded(std::filesystem::path app_data_dir) {
  auto slot = std::make_shared<ReceiptStoreSlot>();
  // No other thread can see the new slot yet, so its fields are set without the mutex.
  slot->state = receipt_store_initializing_error();
  slot->app_data_dir = std::move(app_data_dir);
  slot->initializing = false;
  return slot;
}

// The registry always has a worker set, even when used alone; the factory below replaces it with
// the shared one.
TerminalSessionRegistry::TerminalSessionRegistry() : workers(std::make_shared<WorkerSet>()) {}

AppState make_empty_app_state() {
  AppState s;
  s.open_workspaces = std::make_shared<OpenWorkspaceRegistry>();
  s.root_locks = std::make_shared<RootLockTable>();
  s.audit_buffer = std::make_shared<AuditBuffer>();
  s.processes = std::make_shared<ProcessRegistrationTable>();
  s.managed_commands = std::make_shared<ManagedCommandRegistry>();
  s.shell_commands = std::make_shared<ShellCommandRegistry>();
  s.mission_grants = std::make_shared<MissionGrantRegistry>();
  s.computer_tasks = std::make_shared<ComputerTaskRegistry>();
  s.computer_access = std::make_shared<ComputerLocationAccessMap>();
  s.revocation_lock = std::make_shared<RevocationLock>();
  s.registration_lock = std::make_shared<RegistrationLock>();
  s.authority_generation = std::make_shared<LocalAuthorityGeneration>();
  s.full_access = std::make_shared<FullAccessGrants>();
  s.receipt_store = std::make_shared<ReceiptStoreSlot>();
  s.bearer_vault = std::make_shared<BearerVault>();
  s.project_index_cache = std::make_shared<ProjectIndexCache>();
  s.project_index_locks = std::make_shared<ProjectIndexRefreshLocks>();
  // Must be created before the two registries below copy the handle, or they would receive null.
  s.workers = std::make_shared<WorkerSet>();
  s.browser_sessions = std::make_shared<BrowserSessionRegistry>();
  s.browser_sessions->workers = s.workers;
  s.terminals = std::make_shared<TerminalSessionRegistry>();
  s.terminals->workers = s.workers;
  s.execution_authority = std::make_shared<ExecutionAuthorityState>();
  return s;
}

}  // namespace zarim
