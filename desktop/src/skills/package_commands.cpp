/*
 * Serves the IPC commands that list, read, toggle, remove and import instruction packages. A read
 * decodes its request, locks the store through lock_ready_package_store and answers from a freshly
 * built catalog. A change claims the confirmation slot, checks the store once, then gives a worker
 * the job of asking the user, locking again, repeating the check and saving an edited copy of the
 * state. The repeat is needed because the mutex is free while the user decides, so what was
 * checked first may have changed. Revisions carried from the first step to the last detect that.
 */
#include "desktop/src/skills/package_commands.h"

#include <atomic>
#include <memory>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/security/secret_pattern.h"
#include "desktop/src/skills/package_catalog.h"
#include "desktop/src/skills/package_folder.h"
#include "desktop/src/skills/package_json.h"
#include "desktop/src/skills/package_rules.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {

// Appended to the toggle and import confirmations, but not to the removal one. The extern
// declaration in the header gives this const external linkage. A test pins its byte length, so a
// change of wording has to change that number too.
const std::string_view kPackageDisclosure =
    "Пакет содержит инструкции, а не исполняемый плагин. Он хранится на этом устройстве и остаётся доступным "
    "при смене аккаунта zarim. Названия, описания и выбранные инструкции могут передаваться модели через zarim. "
    "Зависимости не устанавливаются и не включаются автоматически; несовместимый пакет останется недоступным. "
    "Не импортируйте конфиденциальные данные. Пакет не получает разрешений на файлы, команды или интернет: "
    "действующие подтверждения сохраняются.\n\n"
    "This is device-local instruction text, not executable software. Packages remain available when switching "
    "zarim accounts. Metadata and selected instructions may be sent to the model through zarim. Dependencies are "
    "never installed or enabled automatically; an incompatible package remains unavailable. Do not import "
    "confidential data. Existing file, command and network approvals remain required.";

namespace {

constexpr std::string_view kConfirmLabel = "Подтвердить / Confirm";
constexpr std::string_view kCancelLabel = "Отмена / Cancel";

// ---- requests ---------------------------------------------------------------

struct EmptyRequest {};
// skill_id has the form "package/skill", and revision is the skill's own revision, not its
// package's. A missing resource means SKILL.md.
struct ReadSkillRequest {
  std::string skill_id;
  std::string revision;
  std::optional<std::string> resource;
};
// Here revision is the package's revision. It is compared before the dialog and again after it.
struct SetEnabledRequest {
  std::string package_id;
  std::string revision;
  bool enabled = false;
};
struct RemoveRequest {
  std::string package_id;
  std::string revision;
};


std::optional<EmptyRequest> decode_empty_request(const Json& request, std::string& reason) {
  RecordDecoder d(request, "EmptyRequest", {});
  return finished(d, EmptyRequest{}, reason);
}

// The fields are read without a check after each one; finished() decides at the end whether the
// filled record or a reason comes back.
std::optional<ReadSkillRequest> decode_read_skill_request(const Json& request, std::string& reason) {
  RecordDecoder d(request, "ReadSkillRequest", {"skillId", "revision", "resource"});
  ReadSkillRequest r;
  r.skill_id = d.required_string("skillId");
  r.revision = d.required_string("revision");
  r.resource = d.optional_string("resource");
  return finished(d, std::move(r), reason);
}

std::optional<SetEnabledRequest> decode_set_enabled_request(const Json& request, std::string& reason) {
  RecordDecoder d(request, "SetEnabledRequest", {"packageId", "revision", "enabled"});
  SetEnabledRequest r;
  r.package_id = d.required_string("packageId");
  r.revision = d.required_string("revision");
  r.enabled = d.required_bool("enabled");
  return finished(d, std::move(r), reason);
}

std::optional<RemoveRequest> decode_remove_request(const Json& request, std::string& reason) {
  RecordDecoder d(request, "RemoveRequest", {"packageId", "revision"});
  RemoveRequest r;
  r.package_id = d.required_string("packageId");
  r.revision = d.required_string("revision");
  return finished(d, std::move(r), reason);
}

// ---- replies ----------------------------------------------------------------

// A reply body: compact JSON text, or nullopt for null.
using ReplyText = std::optional<std::string>;

// An empty reply is still a success and goes out as the JSON text "null"; the import command uses
// that for a cancelled dialog.
void skills_reply_to_ipc(Call& call, const Result<ReplyText>& result) {
  if (!result.ok()) {
    call.resolver.reject(result.error());
  } else if (result.value()) {
    call.resolver.resolve_text(*result.value());
  } else {
    call.resolver.resolve_text("null");
  }
}

// Reads the store without locking it, so the caller must hold the store mutex until the text is
// complete. The commands that change packages answer with this same catalog, which spares the
// client a second request.
Result<ReplyText> catalog_reply(const ReadyPackageStore& store) {
  ZARIM_ASSIGN_OR_RETURN(PackageCatalog catalog, build_package_catalog(store));
  ZARIM_ASSIGN_OR_RETURN(std::string text, serialize_package_catalog(catalog));
  return ReplyText(std::move(text));
}

// Only a null pointer is caught here. Whether the store behind it is usable is decided later by
// lock_ready_package_store, under the mutex.
Result<std::shared_ptr<InstructionPackageStore>> managed_store(const Call& call) {
  if (!call.app.packages) {
    return new_api_error("skill_store_unavailable",
                         "A package save could not be confirmed. Restart the application before using skills.");
  }
  return call.app.packages;
}

// ---- the two read commands --------------------------------------------------

Result<ReplyText> list_packages_body(InstructionPackageStore& managed) {
  ZARIM_ASSIGN_OR_RETURN(LockedPackageStore locked, lock_ready_package_store(managed));
  return catalog_reply(*locked.store);
}

// The checks run from general to specific: ID form, package enabled, dependencies available, skill
// present, revision, resource. The first one that fails picks the error, so a stale revision of a
// disabled package is reported as disabled. The lock is held to the end because the snapshot
// pointer refers into the store.
Result<ReplyText> read_resource_body(InstructionPackageStore& managed, const ReadSkillRequest& request) {
  ZARIM_ASSIGN_OR_RETURN(LockedPackageStore locked, lock_ready_package_store(managed));
  // Splits at the first slash. "git/git/x" gives package "git" and skill "git/x", which the slug
  // check refuses; "git" has no slash, so substr returns the whole text as the package and the
  // skill name stays empty.
  const auto slash = request.skill_id.find('/');
  const std::string package_id = request.skill_id.substr(0, slash);
  const std::string skill_name = slash == std::string::npos ? "" : request.skill_id.substr(slash + 1);
  if (slash == std::string::npos || !is_portable_slug(package_id) || !is_portable_slug(skill_name)) {
    return package_invalid("A skill ID must be an exact package/skill identifier.");
  }
  ZARIM_ASSIGN_OR_RETURN(PackageCatalog catalog, build_package_catalog(*locked.store));
  const CatalogPackage* package = nullptr;
  for (const auto& p : catalog.packages) {
    if (p.id == package_id) {
      package = &p;
      break;
    }
  }
  if (package == nullptr || !package->enabled) {
    return new_api_error("skill_not_enabled", "This instruction package is missing or disabled.");
  }
  // A package can be enabled and still not be usable, when something it depends on is not.
  if (!package->available) {
    return new_api_error("skill_dependency_unavailable",
                         "A required instruction package is missing, disabled, incompatible, or cyclic.");
  }
  const CatalogSkill* skill = nullptr;
  for (const auto& s : package->skills) {
    if (s.id == request.skill_id) {
      skill = &s;
      break;
    }
  }
  if (skill == nullptr) return new_api_error("skill_not_found", "This skill does not exist in the package.");
  // A skill's revision stays the same when its package is merely switched off and on, so a client
  // can go on reading with the one it has.
  if (skill->revision != request.revision) {
    return new_api_error("skill_revision_changed", "The instruction snapshot changed. Read the catalog again.");
  }
  // SKILL.md is not looked for in the declared resources, as it is the skill's main text. Any
  // other name must match a declared entry exactly, including case.
  const std::string resource = request.resource.value_or("SKILL.md");
  if (resource != "SKILL.md" &&
      std::find(skill->resources.begin(), skill->resources.end(), resource) == skill->resources.end()) {
    return package_invalid("The resource is not declared by this skill.");
  }
  // The catalog carries no file contents, so they come from the snapshot. Bundled packages are
  // looked up first; an import cannot take over a bundled ID.
  const Snapshot* snapshot = nullptr;
  if (auto b = locked.store->builtin_packages.find(package_id); b != locked.store->builtin_packages.end()) {
    snapshot = &b->second;
  } else if (auto i = locked.store->state.installed.find(package_id); i != locked.store->state.installed.end()) {
    snapshot = &i->second.snapshot;
  }
  if (snapshot == nullptr) return package_invalid("Instruction snapshot is unavailable.");
  // The key is built from the skill name and the resource, for example
  // "skills/git/references/read-only-git.md". It is looked up in the snapshot's map, so nothing is
  // read from disk here.
  auto file = snapshot->files.find("skills/" + skill_name + "/" + resource);
  if (file == snapshot->files.end()) return package_invalid("Instruction resource is unavailable.");

  // The stored text stays as it is; only the copy sent in the reply is redacted.
  const std::string content = redact_secrets(file->second);
  CompactJsonWriter w;
  w.begin_object();
  w.string_member("skillId", request.skill_id);
  w.string_member("revision", skill->revision);
  w.string_member("name", skill->name);
  w.string_member("content", content);
  w.string_member("resource", resource);
  w.key("resources");
  w.begin_array();
  for (const auto& r : skill->resources) w.string(r);
  w.end_array();
  // Left out when the package has no dependencies, so clients must accept its absence.
  if (!package->dependencies.empty()) {
    w.key("dependencies");
    serialize_dependency_statuses(w, package->dependencies);
  }
  // A flag, not a count: two redacted secrets in one file still give 1.
  w.number_member("redactions", content != file->second ? 1 : 0);
  w.end_object();
  auto text = w.take();
  if (!text) return package_invalid(kInvalidPackageData);
  return ReplyText(std::move(*text));
}

// When decoding fails the command just returns, because decode_request has the call in hand to
// answer it.
void list_skill_packages(Call& call) {
  if (!decode_request<EmptyRequest>(call, decode_empty_request)) return;
  auto managed = managed_store(call);
  if (!managed.ok()) return skills_reply_to_ipc(call, managed.error());
  skills_reply_to_ipc(call, list_packages_body(**managed));
}

void read_skill_resource(Call& call) {
  auto request = decode_request<ReadSkillRequest>(call, decode_read_skill_request);
  if (!request) return;
  auto managed = managed_store(call);
  if (!managed.ok()) return skills_reply_to_ipc(call, managed.error());
  skills_reply_to_ipc(call, read_resource_body(**managed, *request));
}

// ---- the change commands' frame ---------------------------------------------

// Proof of the claimed confirmation slot. The worker frees it before its
// result is delivered (copies of the job may outlive that moment); dropping
// the last reference frees it too, as when a job is discarded unrun.
class PackageConfirmationGuard {
 public:
  explicit PackageConfirmationGuard(std::shared_ptr<InstructionPackageStore> managed)
      : managed_(std::move(managed)) {}
  PackageConfirmationGuard(const PackageConfirmationGuard&) = delete;
  PackageConfirmationGuard& operator=(const PackageConfirmationGuard&) = delete;
  ~PackageConfirmationGuard() { release(); }

  // The exchange lets only the first call clear the slot. Suppose the worker releases, another
  // command then claims the slot, and the last reference to this guard goes after that: held_ is
  // already false, so the destructor leaves the new claim alone.
  void release() {
    if (held_.exchange(false)) managed_->confirmation_open.store(false);
  }

 private:
  // Shared ownership keeps the store object, and the flag in it, alive for as long as a guard may
  // still have to clear it.
  std::shared_ptr<InstructionPackageStore> managed_;
  std::atomic<bool> held_{true};
};

// Claims the slot without waiting. Compare and set is one atomic step, so of two commands arriving
// together only one gets a guard, and the strong form does not fail when the slot is in fact free.
Result<std::shared_ptr<PackageConfirmationGuard>> begin_package_confirmation(
    const std::shared_ptr<InstructionPackageStore>& managed) {
  bool expected = false;
  if (!managed->confirmation_open.compare_exchange_strong(expected, true)) {
    return new_api_error("skill_dialog_busy", "Another instruction-package confirmation is already open.");
  }
  return std::make_shared<PackageConfirmationGuard>(managed);
}

ApiError worker_stopped() {
  return new_api_error("skill_worker_failed", "The instruction-package worker stopped.");
}

// What a worker gives back: nothing (it stopped without a result, as when a
// dialog's answer never came) or the command's reply.
struct WorkerResult {
  bool produced = false;
  Result<ReplyText> reply = worker_stopped();
};
WorkerResult produced(Result<ReplyText> reply) { return WorkerResult{true, std::move(reply)}; }

// Runs `work` on the blocking pool with the guard; the guard goes when the
// job ends or is dropped unrun.
template <class Work>
void run_package_worker(Call& call, std::shared_ptr<PackageConfirmationGuard> guard, Work work) {
  // A copy of the runtime handle, held for the length of the run.
  auto runtime = call.app.runtime;
  Result<WorkerResult> joined = runtime->run_blocking(
      [guard = std::move(guard), work = std::move(work)]() mutable -> Result<WorkerResult> {
        // The worker's lock on the store has ended by the time work() returns. The slot is freed
        // next, and only then does the result travel back, so a client that reacts at once to the
        // reply does not find the slot busy.
        WorkerResult result = work();
        guard->release();
        return result;
      });
  // A job that never ran and a job whose dialog gave no answer look the same to the client.
  if (!joined.ok() || !joined->produced) return skills_reply_to_ipc(call, worker_stopped());
  skills_reply_to_ipc(call, joined->reply);
}

// nullopt when the dialog facility gave no answer at all.
std::optional<bool> confirm_package_action(const AppHandle& app, std::string title, std::string body) {
  if (!app.platform || !app.platform->dialogs) return std::nullopt;
  MessageDialogSpec spec;
  spec.title = std::move(title);
  spec.body = std::move(body);
  spec.kind = MessageDialogKind::kWarning;
  spec.accept_label = std::string(kConfirmLabel);
  spec.cancel_label = std::string(kCancelLabel);
  auto answer = app.platform->dialogs->show_message(spec);
  if (!answer.ok()) return std::nullopt;
  return *answer;
}

// Builds the catalog from the current state and returns the entry by value, so it can be used
// after the lock is gone. An unknown ID and a known ID with another revision give different
// errors; only the second tells the client to refresh.
Result<CatalogPackage> find_catalog_package(const ReadyPackageStore& store, const std::string& id,
                                            const std::string& revision) {
  ZARIM_ASSIGN_OR_RETURN(PackageCatalog catalog, build_package_catalog(store));
  for (auto& p : catalog.packages) {
    if (p.id != id) continue;
    if (p.revision != revision) {
      return new_api_error("skill_revision_changed", "The instruction package changed. Refresh and confirm again.");
    }
    return std::move(p);
  }
  return new_api_error("skill_package_not_found", "This instruction package is not installed.");
}

// Shared by the check before the dialog and the one after it, so both give the same message.
ApiError bundled_not_removable() { return package_invalid("Bundled packages can be disabled but not removed."); }
ApiError bundled_not_replaceable() { return package_invalid("A local package cannot replace a bundled package."); }

// ---- set_skill_package_enabled ------------------------------------------------

WorkerResult set_enabled_worker(const AppHandle& app, const SetEnabledRequest& request, const CatalogPackage& found) {
  const std::string verb = request.enabled ? "Включить / Enable" : "Выключить / Disable";
  std::string body = verb + ": " + found.title + "\nID: " + found.id + "\n\n" + std::string(kPackageDisclosure);
  auto confirmed = confirm_package_action(app, "zarim Code — инструкции / Instructions", std::move(body));
  if (!confirmed) return WorkerResult{};
  if (!*confirmed) {
    return produced(new_api_error("skill_confirmation_cancelled", "The package preference was not changed."));
  }
  // Taken only after the answer, and then held through lookup, save and reply, so the catalog sent
  // back is the state just saved.
  auto locked = lock_ready_package_store(*app.packages);
  if (!locked.ok()) return produced(locked.error());
  ReadyPackageStore& store = *locked->store;
  auto current = find_catalog_package(store, request.package_id, request.revision);
  if (!current.ok()) return produced(current.error());
  // Already in the wanted state: the current catalog is returned with no write and no new toggle
  // ID, so the package's revision stays as it was.
  if (current->enabled == request.enabled) return produced(catalog_reply(store));
  // The edit is made on a copy, so the live state is not left half changed if the save fails.
  DiskState next = store.state;
  // Each toggle gets a fresh UUID, so two writes with the same enabled value still differ.
  Toggle toggle{request.enabled, uuid_v4()};
  // An installed package carries its toggle with it. A bundled one has no record in the installed
  // map, so its toggle goes into a separate map, where insert_or_assign covers both the first
  // change and later ones.
  if (auto installed = next.installed.find(request.package_id); installed != next.installed.end()) {
    installed->second.toggle = std::move(toggle);
  } else {
    next.builtin.insert_or_assign(request.package_id, std::move(toggle));
  }
  if (Status saved = persist_locked_package_store(*locked, std::move(next)); !saved.ok()) {
    return produced(saved.error());
  }
  return produced(catalog_reply(store));
}

void set_skill_package_enabled(Call& call) {
  auto request = decode_request<SetEnabledRequest>(call, decode_set_enabled_request);
  if (!request) return;
  auto managed = managed_store(call);
  if (!managed.ok()) return skills_reply_to_ipc(call, managed.error());
  auto guard = begin_package_confirmation(*managed);
  if (!guard.ok()) return skills_reply_to_ipc(call, guard.error());
  // The lambda limits the lock to this lookup, so the mutex is free before the dialog opens. It
  // also catches the macro's early return, which leaves the command a chance to free the slot
  // before it replies.
  Result<CatalogPackage> found = [&]() -> Result<CatalogPackage> {
    ZARIM_ASSIGN_OR_RETURN(LockedPackageStore locked, lock_ready_package_store(**managed));
    return find_catalog_package(*locked.store, request->package_id, request->revision);
  }();
  if (!found.ok()) {
    (*guard)->release();  // free before the caller hears back
    return skills_reply_to_ipc(call, found.error());
  }
  AppHandle app = call.app;
  // The job owns copies of the handle, the request and the entry, so it refers to nothing in this
  // stack frame. The guard is moved, which leaves the job responsible for the slot.
  run_package_worker(call, std::move(guard).value(), [app, request = *request, found = *found] {
    return set_enabled_worker(app, request, found);
  });
}

// ---- remove_skill_package -----------------------------------------------------

Result<CatalogPackage> find_removable(const ReadyPackageStore& store, const RemoveRequest& request) {
  ZARIM_ASSIGN_OR_RETURN(CatalogPackage found, find_catalog_package(store, request.package_id, request.revision));
  if (found.source != "installed") return bundled_not_removable();
  return found;
}

WorkerResult remove_worker(const AppHandle& app, const RemoveRequest& request, const CatalogPackage& found) {
  std::string body = "Удалить локальный снимок / Remove local snapshot: " + found.title + "\nID: " + found.id +
                     "\n\nИсходная папка не изменится. Source folder stays unchanged.";
  auto confirmed = confirm_package_action(app, "zarim Code — удалить пакет / Remove package", std::move(body));
  if (!confirmed) return WorkerResult{};
  if (!*confirmed) return produced(new_api_error("skill_confirmation_cancelled", "The package was not removed."));
  auto locked = lock_ready_package_store(*app.packages);
  if (!locked.ok()) return produced(locked.error());
  ReadyPackageStore& store = *locked->store;
  // Repeats the full check, because the package may have been replaced or removed while the dialog
  // was open.
  if (auto current = find_removable(store, request); !current.ok()) return produced(current.error());
  DiskState next = store.state;
  // Erases only the stored snapshot and the toggle kept with it; the folder it was imported from
  // is not touched.
  next.installed.erase(request.package_id);
  if (Status saved = persist_locked_package_store(*locked, std::move(next)); !saved.ok()) {
    return produced(saved.error());
  }
  return produced(catalog_reply(store));
}

void remove_skill_package(Call& call) {
  auto request = decode_request<RemoveRequest>(call, decode_remove_request);
  if (!request) return;
  auto managed = managed_store(call);
  if (!managed.ok()) return skills_reply_to_ipc(call, managed.error());
  auto guard = begin_package_confirmation(*managed);
  if (!guard.ok()) return skills_reply_to_ipc(call, guard.error());
  // As with the toggle, the package is checked first under a short lock, so a bundled or unknown
  // one is refused without showing a dialog.
  Result<CatalogPackage> found = [&]() -> Result<CatalogPackage> {
    ZARIM_ASSIGN_OR_RETURN(LockedPackageStore locked, lock_ready_package_store(**managed));
    return find_removable(*locked.store, *request);
  }();
  if (!found.ok()) {
    (*guard)->release();  // free before the caller hears back
    return skills_reply_to_ipc(call, found.error());
  }
  AppHandle app = call.app;
  run_package_worker(call, std::move(guard).value(), [app, request = *request, found = *found] {
    return remove_worker(app, request, found);
  });
}

// ---- pick_and_install_skill_package ---------------------------------------------

Result<ReplyText> commit_package_import(InstructionPackageStore& managed, Snapshot snapshot,
                                        const std::string& base_revision) {
  // From here to the return the lock stays held, so nothing can change the store between the
  // revision check and the save.
  ZARIM_ASSIGN_OR_RETURN(LockedPackageStore locked, lock_ready_package_store(managed));
  ReadyPackageStore& store = *locked.store;
  ZARIM_TRY(validate_package_manifest(snapshot));
  ZARIM_ASSIGN_OR_RETURN(PackageCatalog catalog, build_package_catalog(store));
  // Compares the revision of the whole catalog, not of one package. A change to an unrelated
  // package while the dialogs were open is therefore enough to refuse the import.
  if (catalog.revision != base_revision) {
    return new_api_error("skill_revision_changed", "The package store changed while confirmation was open.");
  }
  if (store.builtin_packages.contains(snapshot.manifest.id)) return bundled_not_replaceable();
  DiskState next = store.state;
  // Copied out first, because the next line moves the snapshot that contains it.
  const std::string id = snapshot.manifest.id;
  // Replaces an earlier import with the same ID, and enables the package even if that earlier one
  // was switched off.
  next.installed.insert_or_assign(id, InstalledPackage{std::move(snapshot), Toggle{true, uuid_v4()}});
  ZARIM_TRY(persist_locked_package_store(locked, std::move(next)));
  return catalog_reply(store);
}

// The folder's snapshot, read and checked without the store lock.
Result<Snapshot> read_package_folder(const std::string& path, std::size_t& file_count) {
  ZARIM_ASSIGN_OR_RETURN(UniqueFd folder, open_package_folder(path, false));
  ZARIM_ASSIGN_OR_RETURN(PackageFiles files, walk_package_folder(folder.get()));
  // The contents are in memory now, so the folder descriptor is no longer needed.
  folder.reset();
  // Counted before plugin.json is taken out: a manifest and three other files show as 4 in the
  // dialog.
  file_count = files.size();
  auto manifest_file = files.find("plugin.json");
  if (manifest_file == files.end()) return package_invalid("The selected folder must contain plugin.json.");
  // The text is moved out before its map entry is erased. The snapshot keeps the manifest in
  // parsed form, and its file map holds the rest.
  const std::string manifest_text = std::move(manifest_file->second);
  files.erase(manifest_file);
  // Runs before parsing, so a manifest that is both malformed and holds a credential gets the
  // credential message.
  if (contains_secret(manifest_text)) return package_invalid("The package manifest contains a credential.");
  auto manifest = parse_manifest(manifest_text);
  if (!manifest) return package_invalid(kInvalidPackageData);
  Snapshot snapshot{std::move(*manifest), std::move(files)};
  ZARIM_TRY(validate_package_manifest(snapshot));
  return snapshot;
}

// Picks a folder, reads it, checks its ID, asks for confirmation, then commits. base_revision was
// taken before the picker opened, so a store change at any later point up to the commit is
// noticed.
WorkerResult install_worker(const AppHandle& app, const std::string& base_revision) {
  if (!app.platform || !app.platform->dialogs) return WorkerResult{};
  FolderPickerSpec picker;
  picker.title = "Папка пакета инструкций / Instruction package folder";
  auto chosen = app.platform->dialogs->pick_folder(picker);
  if (!chosen.ok()) return WorkerResult{};
  // Closing the picker is a success with a null reply, unlike a declined toggle or removal, which
  // is an error. Declining the confirmation below does the same.
  if (!*chosen) return produced(ReplyText());
  // A non-local choice comes back as its URI, never as an absolute path.
  if ((*chosen)->empty() || (*chosen)->front() != '/') {
    return produced(package_invalid("The picker must return a local folder."));
  }
  std::size_t file_count = 0;
  auto snapshot = read_package_folder(**chosen, file_count);
  if (!snapshot.ok()) return produced(snapshot.error());
  bool replacing = false;
  {
    auto locked = lock_ready_package_store(*app.packages);
    if (!locked.ok()) return produced(locked.error());
    // The commit checks this again; doing it here as well spares the user a confirmation that
    // could not succeed.
    if (locked->store->builtin_packages.contains(snapshot->manifest.id)) {
      return produced(bundled_not_replaceable());
    }
    // Only chooses the wording of the dialog. If it goes out of date, the commit's revision check
    // stops the import.
    replacing = locked->store->state.installed.contains(snapshot->manifest.id);
  }
  auto content_revision = package_content_revision(*snapshot);
  if (!content_revision.ok()) return produced(content_revision.error());
  const Manifest& m = snapshot->manifest;
  std::string dependencies;
  for (const auto& d : m.dependencies) {
    if (!dependencies.empty()) dependencies += ", ";
    dependencies += d.id + "@" + d.version;
  }
  if (dependencies.empty()) dependencies = "нет / none";
  std::string body = std::string(replacing ? "Заменить снимок и включить / Replace snapshot and enable"
                                           : "Установить и включить / Install and enable") +
                     ": " + m.name + "\nID: " + m.id + "\nVersion: " + m.version + "\nDependencies: " +
                     dependencies + "\nFiles: " + std::to_string(file_count) + "\nSHA256: " + *content_revision +
                     "\n\n" + std::string(kPackageDisclosure);
  auto confirmed = confirm_package_action(app, "zarim Code — импорт инструкций / Import instructions", std::move(body));
  if (!confirmed) return WorkerResult{};
  if (!*confirmed) return produced(ReplyText());
  // Moves the snapshot, so `m`, which refers into it, must not be used after this point.
  return produced(commit_package_import(*app.packages, std::move(*snapshot), base_revision));
}

void pick_and_install_skill_package(Call& call) {
  if (!decode_request<EmptyRequest>(call, decode_empty_request)) return;
  auto managed = managed_store(call);
  if (!managed.ok()) return skills_reply_to_ipc(call, managed.error());
  auto guard = begin_package_confirmation(*managed);
  if (!guard.ok()) return skills_reply_to_ipc(call, guard.error());
  // Remembers the catalog revision before any dialog appears. It is the baseline that the commit
  // compares with.
  Result<std::string> base = [&]() -> Result<std::string> {
    ZARIM_ASSIGN_OR_RETURN(LockedPackageStore locked, lock_ready_package_store(**managed));
    ZARIM_ASSIGN_OR_RETURN(PackageCatalog catalog, build_package_catalog(*locked.store));
    return catalog.revision;
  }();
  if (!base.ok()) {
    (*guard)->release();  // free before the caller hears back
    return skills_reply_to_ipc(call, base.error());
  }
  AppHandle app = call.app;
  run_package_worker(call, std::move(guard).value(), [app, base = *base] { return install_worker(app, base); });
}

}  // namespace

Result<LockedPackageStore> lock_ready_package_store(InstructionPackageStore& managed) {
  // The mutex is taken before the state is looked at. On the error paths the local lock is
  // destroyed and frees it; on success it moves to the caller, and the store pointer is meant for
  // use only while that lock lives.
  LockedPackageStore locked{std::unique_lock(managed.mutex), &managed, nullptr};
  if (const auto* failure = std::get_if<ApiError>(&managed.state)) return *failure;
  if (std::holds_alternative<PackageStoreUnavailable>(managed.state)) {
    return new_api_error("skill_store_unavailable",
                         "A package save could not be confirmed. Restart the application before using skills.");
  }
  locked.store = std::get<std::shared_ptr<ReadyPackageStore>>(managed.state).get();
  return locked;
}

// The caller must still hold the lock, since the managed state may be replaced here. After an
// unconfirmed save locked.store is null, so callers check the returned status before going on.
Status persist_locked_package_store(LockedPackageStore& locked, DiskState next) {
  PersistOutcome outcome = persist_package_store(*locked.store, std::move(next));
  if (outcome.save_unconfirmed) {
    // Copied before the assignment below, which destroys the variant's current value. The new
    // state keeps the store object alive, so references that callers took from locked.store do not
    // dangle.
    auto held = std::get<std::shared_ptr<ReadyPackageStore>>(locked.managed->state);
    locked.managed->state = PackageStoreUnavailable{std::move(held)};
    locked.store = nullptr;
  }
  return outcome.status;
}

// The change commands are asynchronous because they wait for the user; the reads finish without a
// dialog.
void append_skill_package_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"list_skill_packages", CommandKind::kSync, &list_skill_packages});
  rows.push_back({"read_skill_resource", CommandKind::kSync, &read_skill_resource});
  rows.push_back({"set_skill_package_enabled", CommandKind::kAsync, &set_skill_package_enabled});
  rows.push_back({"remove_skill_package", CommandKind::kAsync, &remove_skill_package});
  rows.push_back({"pick_and_install_skill_package", CommandKind::kAsync, &pick_and_install_skill_package});
}

}  // namespace zarim
