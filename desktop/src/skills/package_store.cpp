/*
 * Keeps the instruction packages' settings and installed snapshots in one JSON file that a single
 * holder may use at a time. Opening takes the lock before anything is read, checks the decoded
 * state against the built-in packages, and hands back a store that owns both the directory and the
 * lock descriptor. Saving runs the same validation, writes a complete temporary file, flushes it
 * and renames it over the old one. The state in memory changes last, so it never runs ahead of a
 * confirmed save.
 */
#include "desktop/src/skills/package_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "desktop/src/fs_mutation/pinned_rename.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/skills/compact_json.h"
#include "desktop/src/skills/package_folder.h"
#include "desktop/src/skills/package_json.h"
#include "desktop/src/skills/package_rules.h"

namespace zarim {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_any_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

// `hex` decides which letter case passes. Only the layout 8-4-4-4-12 is checked; the version and
// variant digits may hold any value.
bool is_hyphenated_uuid(std::string_view s, bool (*hex)(char)) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

// The textual UUID forms: 32 digits, hyphenated, braced, or the URN.
bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!is_any_hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 36) return is_hyphenated_uuid(s, is_any_hex);
  // The lengths leave exactly 36 characters for the inner UUID: 38 less two braces, and below 45
  // less the nine of "urn:uuid:".
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && is_hyphenated_uuid(s.substr(1, 36), is_any_hex);
  if (s.size() == 45) return s.starts_with("urn:uuid:") && is_hyphenated_uuid(s.substr(9), is_any_hex);
  return false;
}

ApiError commit_failed() {
  return new_api_error("skill_store_commit_failed", "The instruction-package snapshot could not be committed.");
}

// A short write continues from `done`, and an interrupted one is repeated. Zero bytes written
// counts as a failure, since retrying it could loop forever.
Status write_all(FsOps& ops, int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ops.write_fd(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return skill_store_io_error();
    }
    if (n == 0) return skill_store_io_error();
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

// Leftovers of a save that was interrupted: the exclusive lock shows nobody
// else writes here, so they can only be stale. Failures are ignored; the
// next opening tries again.
void remove_stale_snapshots(int directory) {
  // Opening "." gives the listing a descriptor of its own. `closedir` closes that one, while
  // `directory` stays open for the unlinks below and for the store.
  const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return;
  }
  // Names are collected first and unlinked after the listing is closed, so the directory does not
  // change while it is being read.
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir)) {
    if (is_store_snapshot_temp_name(entry->d_name)) stale.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const auto& name : stale) unlinkat(directory, name.c_str(), 0);
}

}  // namespace

bool is_store_snapshot_temp_name(std::string_view name) {
  // The fixed parts add up to 10 + 36 + 4 = 50 characters. An upper-case UUID does not match, so
  // such a file is left alone.
  return name.size() == 50 && name.starts_with(".snapshot-") && name.ends_with(".tmp") &&
         is_hyphenated_uuid(name.substr(10, 36), is_lower_hex);
}

Status validate_package_store_state(const BuiltinPackages& builtin, const DiskState& state) {
  // The size limits come first and so bound the loops below.
  if (state.version != 1 || state.installed.size() > kMaxInstalledPackages ||
      state.builtin.size() > builtin.size()) {
    return package_invalid("Unsupported or oversized package store.");
  }
  for (const auto& [id, toggle] : state.builtin) {
    if (!builtin.contains(id) || !parses_as_uuid(toggle.epoch)) {
      return package_invalid("Invalid built-in package preference.");
    }
  }
  for (const auto& [id, installed] : state.installed) {
    // The map key must repeat the manifest's own id, and an installed package may not take a
    // built-in's id. A malformed epoch gives the same message.
    if (id != installed.snapshot.manifest.id || builtin.contains(id) ||
        !parses_as_uuid(installed.toggle.epoch)) {
      return package_invalid("Installed package identity collision.");
    }
    ZARIM_TRY(validate_package_manifest(installed.snapshot));
  }
  return ok_status();
}

Result<ReadyPackageStore> open_instruction_package_store(const std::filesystem::path& app_data_dir) {
  const std::filesystem::path path = app_data_dir / std::string(kPackageStoreDirectory);
  ZARIM_ASSIGN_OR_RETURN(UniqueFd directory, open_package_folder(path.native(), true));
  UniqueFd lock_file(openat(directory.get(), std::string(kPackageStoreLock).c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock_file) return skill_store_io_error();
  struct stat st {};
  if (fstat(lock_file.get(), &st) != 0) return skill_store_io_error();
  // With a second hard link, the lock would sit on an inode that is also reachable under another
  // name.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return package_invalid("Unsafe package-store lock file.");
  // The lock belongs to this open file description, so a second opening is refused even within the
  // same process. LOCK_NB makes it fail at once instead of waiting.
  if (flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return package_invalid("The package store is already open in another process.");
    return skill_store_io_error();
  }
  ZARIM_ASSIGN_OR_RETURN(BuiltinPackages builtin, builtin_instruction_packages());

  DiskState state;
  const std::string file(kPackageStoreFile);
  struct stat existing {};
  // Only a missing name means a first start with the default state. Without following links, a
  // dangling symlink still counts as present and goes on to the bounded read.
  if (fstatat(directory.get(), file.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return skill_store_io_error();
  } else {
    ZARIM_ASSIGN_OR_RETURN(std::string text,
                           read_bounded_package_file(directory.get(), file, kMaxPackageStoreBytes));
    auto decoded = parse_disk_state(text);
    if (!decoded) return package_invalid(kInvalidPackageData);
    state = std::move(*decoded);
  }
  ZARIM_TRY(validate_package_store_state(builtin, state));
  // Cleaning waits until the state has passed, so a refused opening leaves leftovers in place.
  remove_stale_snapshots(directory.get());
  return ReadyPackageStore{std::move(builtin), std::move(state), std::move(directory), std::move(lock_file)};
}

PersistOutcome persist_package_store(ReadyPackageStore& store, DiskState next, FsOps& ops) {
  // Up to the creation of the temporary file nothing on disk has changed, so these early returns
  // leave `save_unconfirmed` false.
  if (Status valid = validate_package_store_state(store.builtin_packages, next); !valid.ok()) {
    return {std::move(valid)};
  }
  auto text = serialize_disk_state(next);
  if (!text) return {package_invalid(kInvalidPackageData)};
  if (text->size() > kMaxPackageStoreBytes) return {package_invalid("The instruction-package store is full.")};

  const std::string temp_name = ".snapshot-" + uuid_v4() + ".tmp";
  UniqueFd temp(ops.open_at(store.directory.get(), temp_name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!temp) return {skill_store_io_error()};

  Status committed = write_all(ops, temp.get(), *text);
  // The contents are flushed before the rename; otherwise a crash could leave packages.json naming
  // data that never reached the disk.
  if (committed.ok() && fsync_retrying(temp.get(), ops) != 0) committed = skill_store_io_error();
  if (committed.ok()) {
    // The cause stays out of the reply; a replacing rename is never undone.
    Status renamed = rename_pinned_object(store.directory.get(), temp_name, temp.get(),
                                          store.directory.get(), std::string(kPackageStoreFile), true, ops);
    if (!renamed.ok()) committed = commit_failed();
  }
  temp.reset();
  if (!committed.ok()) {
    // If the rename took place and a later step of it failed, this name is already gone and
    // packages.json holds the new state. That is why the result is reported as unconfirmed.
    ops.unlink_at(store.directory.get(), temp_name.c_str(), 0);
    return {std::move(committed), true};
  }
  store.state = std::move(next);
  return {ok_status()};
}

}  // namespace zarim
