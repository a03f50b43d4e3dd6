#pragma once
// Computer tasks: folders outside project workspaces given to the web
// interface under an opaque task id. Each task owns a private scratch folder
// under the application data directory and any number of picked folders,
// each opened as an ordinary workspace and granted for reading only or for
// reading and changing (the grant lives in ComputerLocationAccessMap, which
// require_write_access reads). Tasks live for the application session; the
// scratch folder outlives them.
//
// Locks, outermost first: RevocationLock (held for a whole opening or
// closing), RegistrationLock, the ComputerTaskRegistry mutex, then those that
// workspace registration takes, then the ComputerLocationAccessMap mutex.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/src/api/call.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspaces/workspace_teardown.h"

namespace zarim {

inline constexpr std::size_t kMaxOpenComputerTasks = 256;
inline constexpr std::string_view kScratchLocationId = "scratch";
inline constexpr std::string_view kScratchLabel = "Рабочая область";
inline constexpr std::string_view kScratchRootText = "computer://scratch";
inline constexpr std::string_view kReadPickerTitle = "Выберите папку только для чтения";
inline constexpr std::string_view kReadWritePickerTitle = "Выберите папку для чтения и изменения";

enum class ComputerLocationAccess { kRead, kReadWrite };

// "read" / "readWrite": the wire form and the access map's value.
std::string_view computer_location_access_name(ComputerLocationAccess access);

struct ComputerLocation {
  std::string id;     // "scratch", or a fresh lowercase UUID v4
  std::string label;  // "Рабочая область", or the picked folder's name
  std::string kind;   // "scratch" | "folder"
  WorkspaceSession workspace;  // as registered
  ComputerLocationAccess access = ComputerLocationAccess::kRead;
};

struct ComputerTask {
  std::string task_id;
  std::string scratch_location_id{kScratchLocationId};
  std::map<std::string, ComputerLocation> locations;
};

// Trimmed of Unicode white space; 8 to 160 bytes of ASCII letters, digits,
// "-", "." and "_".
//   "invalid_computer_task_id" "A bounded opaque computer task id is required."
Result<std::string> validate_computer_task_id(std::string_view text);

// A copy of the open task; the sessions share their handles, flags and locks.
//   "computer_task_not_open" "The computer task is not open in this application session."
Result<ComputerTask> lookup_open_computer_task(const ComputerTaskRegistry& registry,
                                               std::string_view task_id);

// {"taskId","scratchLocationId","locations":[{"id","workspaceId","label",
// "kind","access","reconnectRequired"}]}: scratch first, then by label in
// byte order.
Json list_computer_task_locations(const ComputerTask& task);

// <data directory>/computer-tasks/v1/<task id>/scratch
std::filesystem::path computer_task_scratch_directory(const std::filesystem::path& app_data_dir,
                                                      std::string_view task_id);

// Opens the task, or replies the open one unchanged. Blocks.
//   "local_authority_revoked", "io_error" (creating, resolving the scratch
//   folder), root-handle errors, "open_computer_task_capacity_reached"
//   {"maxOpenComputerTasks":256}, errors of register_workspace_session.
Result<ComputerTask> open_computer_task_blocking(const AppState& state,
                                                 const std::filesystem::path& app_data_dir,
                                                 const std::string& task_id,
                                                 std::uint64_t generation);

// Shows the folder picker (no lock held meanwhile), opens the picked folder as
// a workspace and attaches it; a folder already attached leaves the task
// unchanged. Blocks.
//   "selection_cancelled", "computer_location_selection_invalid", errors of
//   open_workspace_root, "computer_task_not_open", "local_authority_revoked",
//   errors of register_workspace_session.
Result<ComputerTask> pick_computer_location_blocking(const AppHandle& app, const AppState& state,
                                                     const std::filesystem::path& app_data_dir,
                                                     const std::string& task_id,
                                                     ComputerLocationAccess access,
                                                     std::uint64_t generation);

// Removes the task and closes the workspace of each of its locations; the
// processes and terminals stopped. The root locks that running operations
// hold go to `held` (close_workspace_sessions).
//   "computer_task_not_open"
Result<std::uint64_t> close_open_computer_task(const AppState& state, std::string_view task_id,
                                               HeldRoots* held = nullptr);

struct DetachedLocation {
  bool revoked = false;
  std::uint64_t stopped_processes = 0;
};

// Removes one picked location and closes its workspace; an unknown location
// id is no error (revoked false). As above for `held`.
//   "computer_task_not_open", "scratch_location_required"
Result<DetachedLocation> detach_computer_location(const AppState& state, std::string_view task_id,
                                                  std::string_view location_id, HeldRoots* held = nullptr);

}  // namespace zarim
