#pragma once
// The five package commands. list_skill_packages and read_skill_resource run
// on the delivering thread; set_skill_package_enabled, remove_skill_package
// and pick_and_install_skill_package run as tasks whose worker shows the
// native confirmation. Replies are bare compact JSON (the catalog, the
// resource record or null); failures reject with the ApiError.
//
// Locking: a change command claims `confirmation_open` first, then takes the
// store mutex only for its pre-check and for the re-check and write after
// the dialog; the mutex is never held while a dialog, the picker or the
// folder walk runs.

#include <mutex>
#include <string>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/skills/package_store.h"
#include "desktop/src/state/setup.h"

namespace zarim {

// The 1232-byte text closing the enable, disable and import confirmations.
extern const std::string_view kPackageDisclosure;

// The store gate: the locked ready store, or the recorded opening error, or
// skill_store_unavailable.
struct LockedPackageStore {
  std::unique_lock<std::mutex> lock;
  InstructionPackageStore* managed = nullptr;
  ReadyPackageStore* store = nullptr;
};
Result<LockedPackageStore> lock_ready_package_store(InstructionPackageStore& managed);

// persist_package_store under the gate; a save that could not be confirmed
// turns the managed store unavailable for the rest of the process.
Status persist_locked_package_store(LockedPackageStore& locked, DiskState next);

}  // namespace zarim
