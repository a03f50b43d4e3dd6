/*
 * Opens, extends and closes computer tasks, each a set of registered workspace sessions kept in a
 * shared registry under a task id. Opening builds and registers the scratch session and only then
 * publishes the task; picking adds a folder as a further session. Closing and detaching take the
 * entry out of the registry first and tear the workspaces down afterwards. Opening and picking
 * give up when the authority generation is no longer the one the caller passed. Callers receive
 * copies, so a returned task does not follow later changes.
 */
#include "desktop/src/computer_read/computer_task.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "desktop/src/git/git_facts.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/workspace_fs/workspace_root.h"
#include "desktop/src/workspaces/open_workspace.h"
#include "desktop/src/workspaces/workspace_teardown.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {

namespace {

constexpr std::size_t kMinTaskIdBytes = 8;
constexpr std::size_t kMaxTaskIdBytes = 160;

ApiError task_not_open_error() {
  return new_api_error("computer_task_not_open", "The computer task is not open in this application session.");
}

ApiError local_authority_revoked_error() {
  return new_api_error("local_authority_revoked",
                       "The authenticated local-authority generation was revoked before this workspace could be "
                       "opened.");
}

// A slash must stay excluded, because the id becomes one folder name in
// computer_task_scratch_directory. The minimum length rules out "." and "..".
bool is_task_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Every missing directory of `path`, created private to the user: the scratch
// folder holds whatever the task's work leaves there.
Status create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const auto& component : path) {
    prefix /= component;
    // An absolute path yields its root as the first component, which needs no creating. For "/a/b"
    // the calls are mkdir "/a", then mkdir "/a/b".
    if (prefix == prefix.root_path()) continue;
    // An existing directory is accepted and keeps the mode it has. EEXIST also comes back for a
    // plain file, which the stat below sorts out for the last component.
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return io_api_error_errno("Unable to create the computer-task scratch directory", errno);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return io_api_error_errno("Unable to create the computer-task scratch directory", errno);
  // stat succeeded and so left no error number; ENOTDIR is supplied by hand.
  if (!S_ISDIR(st.st_mode))
    return io_api_error_errno("Unable to create the computer-task scratch directory", ENOTDIR);
  return ok_status();
}

// The scratch session, built without open_workspace_root, which refuses any
// folder inside the application data directory.
Result<WorkspaceSession> scratch_session(const std::filesystem::path& scratch_dir) {
  ZARIM_TRY(create_private_directories(scratch_dir));
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(scratch_dir, ec);
  if (ec) return io_api_error_errno("Unable to resolve the computer-task scratch directory", ec.value());
  ZARIM_ASSIGN_OR_RETURN(OpenedRoot opened, open_root_directory(canonical));

  WorkspaceSession session;
  session.info.id = uuid_v4();
  // The info carries a fixed text in place of the real folder, which is kept in session.root.
  session.info.root = std::string(kScratchRootText);
  session.info.name = std::string(kScratchLabel);
  session.info.is_git_repository = false;
  session.info.opened_at = now_rfc3339_millis();
  session.root = canonical;
  session.directory = opened.handle;
  session.root_identity = opened.identity;
  // Held by shared pointer, like the root lock below, so that every copy of the session sees the
  // same flag.
  session.active = std::make_shared<std::atomic<bool>>(true);
  session.root_lock = std::make_shared<RootLock>();
  return session;
}

// Assigning through the index replaces an earlier grant for the same workspace id.
void grant_access(const AppState& state, const std::string& workspace_id, ComputerLocationAccess access) {
  std::lock_guard lock(state.computer_access->mutex);
  state.computer_access->entries[workspace_id] = std::string(computer_location_access_name(access));
}

// Compares paths as stored, so `root` must be canonical as well. The pointer leads into the task's
// map and holds only while the task lives and the entry is not erased.
const ComputerLocation* location_with_root(const ComputerTask& task, const std::filesystem::path& root) {
  for (const auto& [id, location] : task.locations)
    if (location.workspace.root == root) return &location;
  return nullptr;
}

}  // namespace

std::string_view computer_location_access_name(ComputerLocationAccess access) {
  return access == ComputerLocationAccess::kRead ? "read" : "readWrite";
}

// The length is counted in bytes after trimming, so " abcdefg " leaves seven and is refused.
// Callers should go on with the returned text, not with their input.
Result<std::string> validate_computer_task_id(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.size() < kMinTaskIdBytes || trimmed.size() > kMaxTaskIdBytes ||
      !std::all_of(trimmed.begin(), trimmed.end(), is_task_id_byte))
    return new_api_error("invalid_computer_task_id", "A bounded opaque computer task id is required.");
  return std::string(trimmed);
}

Result<ComputerTask> lookup_open_computer_task(const ComputerTaskRegistry& registry, std::string_view task_id) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(std::string(task_id));
  // An entry holding a null pointer counts as not open.
  if (it == registry.entries.end() || !it->second) return task_not_open_error();
  // The copy is made before the lock guard releases the mutex, so the caller can read it without a
  // lock.
  return *it->second;
}

// Sorts pointers into the task instead of copying locations. The map runs in id order, which is
// random for picked folders; the stable sort keeps that order only between equal labels.
Json list_computer_task_locations(const ComputerTask& task) {
  std::vector<const ComputerLocation*> order;
  const ComputerLocation* scratch = nullptr;
  for (const auto& [id, location] : task.locations) {
    if (id == task.scratch_location_id)
      scratch = &location;
    else
      order.push_back(&location);
  }
  // std::string compares its bytes as unsigned char: UTF-8 byte order.
  std::stable_sort(order.begin(), order.end(),
                   [](const ComputerLocation* a, const ComputerLocation* b) { return a->label < b->label; });
  // Put in front after sorting, since its label would otherwise decide its place. With folders "b"
  // and "a" the result is scratch, "a", "b".
  if (scratch) order.insert(order.begin(), scratch);

  Json locations = Json::array();
  for (const ComputerLocation* location : order) {
    Json entry = Json::object();
    entry["id"] = location->id;
    entry["workspaceId"] = location->workspace.info.id;
    entry["label"] = location->label;
    entry["kind"] = location->kind;
    entry["access"] = std::string(computer_location_access_name(location->access));
    entry["reconnectRequired"] = false;
    locations.push_back(std::move(entry));
  }
  Json summary = Json::object();
  summary["taskId"] = task.task_id;
  summary["scratchLocationId"] = task.scratch_location_id;
  summary["locations"] = std::move(locations);
  return summary;
}

// The id is joined as it stands and must have passed validate_computer_task_id: appending a path
// that starts with a slash would replace everything before it.
std::filesystem::path computer_task_scratch_directory(const std::filesystem::path& app_data_dir,
                                                      std::string_view task_id) {
  return app_data_dir / "computer-tasks" / "v1" / std::string(task_id) / "scratch";
}

Result<ComputerTask> open_computer_task_blocking(const AppState& state, const std::filesystem::path& app_data_dir,
                                                 const std::string& task_id, std::uint64_t generation) {
  // Held until return, so two openings of one id run in turn and the second finds the first one's
  // entry instead of building another scratch session.
  std::lock_guard task_lock(state.revocation_lock->mutex);
  if (state.authority_generation->value.load(std::memory_order_acquire) != generation)
    return local_authority_revoked_error();
  if (auto open = lookup_open_computer_task(*state.computer_tasks, task_id); open.ok()) return open;

  ZARIM_ASSIGN_OR_RETURN(WorkspaceSession session,
                         scratch_session(computer_task_scratch_directory(app_data_dir, task_id)));
  ComputerTask task;
  task.task_id = task_id;

  // Taken only after the folder work, so that slow disk access does not hold up other
  // registrations.
  std::lock_guard authority_lock(state.registration_lock->mutex);
  {
    std::lock_guard lock(state.computer_tasks->mutex);
    // With 256 tasks open the next one is refused. The registry mutex is released before
    // registering, but the two outer locks stay held, so no other call of this function can add a
    // task between this check and the insertion.
    if (state.computer_tasks->entries.size() >= kMaxOpenComputerTasks) {
      return api_error_with_details("open_computer_task_capacity_reached",
                                    "Too many computer tasks are open. Close an unused task and try again.",
                                    Json{{"maxOpenComputerTasks", kMaxOpenComputerTasks}});
    }
  }
  // On failure no task has been published; the scratch folder stays on disk and a later opening
  // uses it again.
  ZARIM_ASSIGN_OR_RETURN(WorkspaceSession registered, register_workspace_session(state, std::move(session)));
  // Granted before the task is published, so whoever finds the task in the registry also finds its
  // access entry.
  grant_access(state, registered.info.id, ComputerLocationAccess::kReadWrite);
  task.locations.emplace(std::string(kScratchLocationId),
                         ComputerLocation{std::string(kScratchLocationId), std::string(kScratchLabel), "scratch",
                                          std::move(registered), ComputerLocationAccess::kReadWrite});
  std::lock_guard lock(state.computer_tasks->mutex);
  // The registry gets its own copy, apart from the one returned. Assigning through the index also
  // fills an entry that held null.
  state.computer_tasks->entries[task_id] = std::make_shared<ComputerTask>(task);
  return task;
}

// The dialog and the Git lookup can take long and run without these locks. What was learnt before
// locking may be out of date by then, so the generation, the open task and the attached folders
// are looked at under the locks before anything is registered.
Result<ComputerTask> pick_computer_location_blocking(const AppHandle& app, const AppState& state,
                                                     const std::filesystem::path& app_data_dir,
                                                     const std::string& task_id, ComputerLocationAccess access,
                                                     std::uint64_t generation) {
  if (!app.platform || !app.platform->dialogs) return dialog_answer_lost_error();
  FolderPickerSpec picker;
  picker.title = std::string(access == ComputerLocationAccess::kRead ? kReadPickerTitle : kReadWritePickerTitle);
  ZARIM_ASSIGN_OR_RETURN(std::optional<std::string> chosen, app.platform->dialogs->pick_folder(picker));
  if (!chosen) return new_api_error("selection_cancelled", "Folder selection was cancelled.");
  if (chosen->empty() || chosen->front() != '/')
    return new_api_error("computer_location_selection_invalid",
                         "The native folder picker did not return a local filesystem path.");
  ZARIM_ASSIGN_OR_RETURN(OpenedRoot root, open_workspace_root(*chosen, app_data_dir));

  ZARIM_ASSIGN_OR_RETURN(ComputerTask current, lookup_open_computer_task(*state.computer_tasks, task_id));
  // Spares the Git lookup for a known folder; the repeat under the lock is what decides. The
  // existing location keeps its access: picking a read-only folder again for writing changes
  // nothing.
  if (location_with_root(current, root.canonical_root)) return current;

  WorkspaceSession session = describe_workspace_session(root, resolve_git_repository_facts(root, application_git_runner(app)));
  // The workspace stays empty here and is filled in by the registration below.
  ComputerLocation location{uuid_v4(), session.info.name, "folder", {}, access};

  std::lock_guard authority_lock(state.registration_lock->mutex);
  if (state.authority_generation->value.load(std::memory_order_acquire) != generation)
    return local_authority_revoked_error();
  // Held through registering and attaching. Closing needs this mutex to take the task out, so it
  // either comes first and the lookup below fails, or comes later and finds the new location too.
  std::lock_guard registry_lock(state.computer_tasks->mutex);
  auto it = state.computer_tasks->entries.find(task_id);
  if (it == state.computer_tasks->entries.end() || !it->second) return task_not_open_error();
  ComputerTask& task = *it->second;
  if (location_with_root(task, root.canonical_root)) return task;
  ZARIM_ASSIGN_OR_RETURN(location.workspace, register_workspace_session(state, std::move(session)));
  grant_access(state, location.workspace.info.id, access);
  // A pair builds its key before its value, so the id is copied before the location is moved from.
  task.locations.emplace(location.id, std::move(location));
  return task;
}

// The revocation lock covers the teardown as well, so reopening the same id waits until the old
// workspaces are closed.
Result<std::uint64_t> close_open_computer_task(const AppState& state, std::string_view task_id, HeldRoots* held) {
  std::lock_guard task_lock(state.revocation_lock->mutex);
  std::shared_ptr<ComputerTask> removed;
  {
    std::lock_guard lock(state.computer_tasks->mutex);
    auto it = state.computer_tasks->entries.find(std::string(task_id));
    if (it == state.computer_tasks->entries.end()) return task_not_open_error();
    // Keeps the task alive past the erase, so its locations can be walked after the registry mutex
    // is released.
    removed = std::move(it->second);
    state.computer_tasks->entries.erase(it);
  }
  std::uint64_t stopped = 0;
  // A null entry is still erased, and the count of stopped processes is then 0.
  if (removed) {
    for (const auto& [id, location] : removed->locations)
      stopped += close_workspace_sessions(state, location.workspace.info.id, held).stopped_processes;
  }
  return stopped;
}

Result<DetachedLocation> detach_computer_location(const AppState& state, std::string_view task_id,
                                                  std::string_view location_id, HeldRoots* held) {
  std::string workspace_id;
  {
    std::lock_guard lock(state.computer_tasks->mutex);
    auto it = state.computer_tasks->entries.find(std::string(task_id));
    if (it == state.computer_tasks->entries.end() || !it->second) return task_not_open_error();
    ComputerTask& task = *it->second;
    // Checked before the lookup, so the scratch location is refused whether or not the map holds
    // it.
    if (location_id == task.scratch_location_id)
      return new_api_error("scratch_location_required",
                           "The private scratch location remains attached for the lifetime of the computer task.");
    auto location = task.locations.find(std::string(location_id));
    if (location == task.locations.end()) return DetachedLocation{};
    // Copied out first, because the erase destroys the location that owns the string.
    workspace_id = location->second.workspace.info.id;
    task.locations.erase(location);
  }
  // Runs after the registry mutex is released. As the location is already gone, a second detach of
  // the same id ends at the lookup and does not close the workspace twice.
  const WorkspaceCloseOutcome closed = close_workspace_sessions(state, workspace_id, held);
  // The first field passes on what the teardown reports, not the fact that the location was
  // removed.
  return DetachedLocation{closed.closed, closed.stopped_processes};
}

}  // namespace zarim
