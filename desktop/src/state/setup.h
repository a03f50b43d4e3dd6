#pragma once
// The set-up step's state building: directories, the managed values.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "desktop/src/lib/result.h"
#include "desktop/src/state/app_state.h"
#include "platform/fs/private_place.h"

namespace zarim {

inline constexpr std::string_view kBundleIdentifier = "ai.zarim.code";

// The instruction-package store's managed value, registered beside AppState.
// Its condition: ready (the opened store), unavailable (a save could not be
// confirmed; the opened store is still held, so its lock stays taken, but is
// not used again) or failed to open (the opening's error). The mutex guards
// the condition and the store; `confirmation_open` is claimed by one package
// change command at a time, outside the mutex.
struct ReadyPackageStore;
struct PackageStoreUnavailable {
  std::shared_ptr<ReadyPackageStore> held;
};
struct InstructionPackageStore {
  mutable std::mutex mutex;
  std::variant<std::shared_ptr<ReadyPackageStore>, PackageStoreUnavailable, ApiError> state;
  std::atomic<bool> confirmation_open{false};

  explicit InstructionPackageStore(ApiError failure) : state(std::move(failure)) {}
  explicit InstructionPackageStore(std::shared_ptr<ReadyPackageStore> ready) : state(std::move(ready)) {}
};

struct SetupDirectories {
  std::filesystem::path home;
  std::filesystem::path user_data_dir;  // <home>/Library/Application Support
  std::filesystem::path app_data_dir;   // <user data>/ai.zarim.code
};

// HOME when set and not empty, else the account record's home directory.
Result<std::filesystem::path> resolve_home_directory();
Result<SetupDirectories> resolve_setup_directories();

// Creates the application data directory, and any missing directory above it,
// with mode 0700 when it does not exist; an existing one is left as it is. A
// path that exists but is not a directory (a symbolic link included) fails.
Status ensure_app_data_directory(const std::filesystem::path& app_data_dir);

struct SetupResult {
  SetupDirectories dirs;
  AppState state;
  std::shared_ptr<InstructionPackageStore> packages;
  // Why the application data directory could not be created; set-up goes on
  // without it (later users of the directory report their own failures).
  std::optional<ApiError> app_data_dir_failure;
  // What start-up found at the user's private place (private_place_path()):
  // a fault when no browser session can start.
  PrivatePlaceFinding private_place;
};

// Removes from the temporary root (`tmpdir`, else /tmp) the folders of
// browser sessions (sandbox, nested display) and of contained runs, and from
// the user's private place (`place`, when held) the private folders of starts
// (with everything beneath them) and the session folders of
// scripts/run-session, that an instance killed before it could remove them
// left behind, never those of a running instance
// (platform/fs/locked_folder.h), and logs each on standard error. The paths
// removed.
std::vector<std::string> remove_left_run_folders(const std::optional<std::string>& tmpdir,
                                                 const std::optional<std::string>& place = std::nullopt);

class PrivateFolder;

// A private folder of this start (desktop/src/browser/runner_sandbox.h) in
// the user's private place, once the place is held and the folder is found
// where the place is; nullptr, with `finding` saying why, when either fails.
std::shared_ptr<PrivateFolder> private_folder_in_place(PrivatePlaceFinding& finding);

// Builds both managed values and creates the application data directory when
// it is missing, so that whatever needs it can resolve it; removes the run
// folders a killed instance left. Fails only when the home directory cannot be
// determined; starts no thread and shows nothing.
Result<SetupResult> setup_app_state();

}  // namespace zarim
