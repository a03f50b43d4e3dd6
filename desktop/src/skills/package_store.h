#pragma once
// The locked instruction-package store: skills-v1/ under the application data
// directory, holding store.lock (0600, exclusively flock'ed for the life of
// the process, never written) and packages.json (one DiskState, compact JSON,
// at most 10 MiB, written whole through ".snapshot-<uuid>.tmp" and a pinned
// rename). The built-in packages live only in memory.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/skills/builtin_packages.h"
#include "desktop/src/skills/package_records.h"

namespace zarim {

inline constexpr std::size_t kMaxPackageStoreBytes = 10485760;
inline constexpr std::size_t kMaxInstalledPackages = 32;
inline constexpr std::string_view kPackageStoreDirectory = "skills-v1";
inline constexpr std::string_view kPackageStoreFile = "packages.json";
inline constexpr std::string_view kPackageStoreLock = "store.lock";

// The opened store. `directory` and `lock_file` stay open while the store is
// held, so the lock is released only when the process ends.
struct ReadyPackageStore {
  BuiltinPackages builtin_packages;
  DiskState state;
  UniqueFd directory;
  UniqueFd lock_file;
};

Result<ReadyPackageStore> open_instruction_package_store(const std::filesystem::path& app_data_dir);

Status validate_package_store_state(const BuiltinPackages& builtin, const DiskState& state);

// Validates, writes and commits `next`, then makes it the store's state. A
// failure once the temporary file exists (write, flush, rename) leaves the
// state on disk unknown to this process: `save_unconfirmed` is set and the
// caller must stop using the store.
struct PersistOutcome {
  Status status;
  bool save_unconfirmed = false;
};
PersistOutcome persist_package_store(ReadyPackageStore& store, DiskState next,
                                     FsOps& ops = system_fs_ops());

// Whether a name is one of the store's own temporary files.
bool is_store_snapshot_temp_name(std::string_view name);

}  // namespace zarim
