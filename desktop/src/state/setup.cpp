/*
 * Builds the state a start needs: it finds the home directory, clears folders left by killed runs,
 * makes this start's private folder, creates the application data directory and fills the slots of
 * an empty AppState. setup_app_state runs these steps in order, and only an unknown home directory
 * ends it early; other failures it meets are kept in the result or the state. The private place is
 * checked first, because both the clean-up there and the private folder depend on holding it.
 */
#include "desktop/src/state/setup.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/browser/nested_display.h"
#include "desktop/src/browser/runner_path.h"
#include "desktop/src/browser/runner_sandbox.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/process/contained_process.h"
#include "desktop/src/process/process_nonce.h"
#include "platform/fs/locked_folder.h"
#include "platform/fs/private_place.h"
#include "platform/fs/private_place_words.h"
#include "desktop/src/skills/package_store.h"
#include "platform/secret_store/keychain_credential_backend.h"

namespace zarim {

Result<std::filesystem::path> resolve_home_directory() {
  // An empty HOME counts as unset; otherwise every path derived from it would be relative.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, and 16384 bytes are used then. The strings in
  // `pw` point into this buffer, so the path is copied out before it goes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A return of 0 with `found` still null means that no record matches the user, so both are
  // checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return new_api_error("home_directory_unavailable", "The home directory could not be determined.");
}

Result<SetupDirectories> resolve_setup_directories() {
  ZARIM_ASSIGN_OR_RETURN(auto home, resolve_home_directory());
  SetupDirectories d;
  d.home = home;
  d.user_data_dir = home / "Library" / "Application Support";
  d.app_data_dir = d.user_data_dir / std::string(kBundleIdentifier);
  return d;
}

Status ensure_app_data_directory(const std::filesystem::path& app_data_dir) {
  // Walks down from the root, making each missing component; the leaf is made
  // private whatever the umask allows.
  std::filesystem::path partial;
  // For /a/b the components are "/", "a" and "b", so `partial` grows through "/", "/a" and "/a/b".
  for (const auto& part : app_data_dir) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) == 0) {
      // The umask can take bits away from mkdir's mode, so it is set again. This is done for each
      // component made here, while one that already existed never gets this far and keeps its
      // mode.
      if (chmod(partial.c_str(), 0700) != 0) {
        return io_api_error_errno("application data directory could not be made private", errno);
      }
      continue;
    }
    // EEXIST says only that something has this name, not that it is a directory; the lstat below
    // settles that for the leaf.
    if (errno != EEXIST) return io_api_error_errno("application data directory could not be created", errno);
  }
  struct stat st {};
  // lstat does not follow a link at the leaf, so even a link to a good directory is refused with
  // ENOTDIR. Links higher up in the path are still followed.
  if (lstat(app_data_dir.c_str(), &st) != 0) {
    return io_api_error_errno("application data directory could not be inspected", errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return io_api_error_errno("application data directory is not a directory", ENOTDIR);
  }
  return ok_status();
}

namespace {

// The suffix test paired with most of the prefixes below: exactly 32 lowercase hex digits, so 31
// digits or an uppercase "A" do not match.
bool is_hex_32(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_uuid(std::string_view text) { return is_hyphenated_lowercase_uuid(text); }

}  // namespace

std::vector<std::string> remove_left_run_folders(const std::optional<std::string>& tmpdir,
                                                 const std::optional<std::string>& place) {
  std::vector<std::string> removed;
  std::error_code ec;
  // An unset or empty `tmpdir` means /tmp. canonical resolves links and reports a missing root
  // through `ec`; the temporary root is then skipped, but the private place is still cleaned.
  const auto root = std::filesystem::canonical(tmpdir && !tmpdir->empty() ? *tmpdir : std::string("/tmp"), ec);
  if (!ec) {
    // Private folders too: an earlier version kept them here.
    const LeftFolderName names[] = {{kSandboxDirectoryPrefix, &is_hex_32},
                                    {kNestedDisplayDirectoryPrefix, &is_hex_32},
                                    {kPrivateFolderPrefix, &is_hex_32},
                                    {kPrivateExecDirectoryPrefix, &is_uuid}};
    removed = remove_left_folders(root.string(), names);
  }
  if (place) {
    const LeftFolderName names[] = {{kPrivateFolderPrefix, &is_hex_32}, {kSessionFolderPrefix, &is_hex_32}};
    for (auto& path : remove_left_folders(*place, names)) removed.push_back(std::move(path));
  }
  for (const auto& path : removed) {
    std::fprintf(stderr, "zarim: removed %s, the folder of a run whose program was killed\n", path.c_str());
  }
  return removed;
}

namespace {

// The private folder, made in the place held open at `place`: one that is
// not there after all (the place was replaced in between) is not used.
std::shared_ptr<PrivateFolder> private_folder_in(const std::string& path, const UniqueFd& place) {
  auto folder = PrivateFolder::create(path);
  if (!folder) return nullptr;
  const std::string& made = folder->path();
  struct stat named {}, held {};
  // The new folder is looked up twice, by its full path and by its last component relative to the
  // held descriptor. The same device and inode from both mean that the path still leads to the
  // held place. AT_SYMLINK_NOFOLLOW makes a link planted under that name compare as itself, not as
  // its target.
  if (::stat(made.c_str(), &named) != 0 ||
      ::fstatat(place.get(), made.substr(made.rfind('/') + 1).c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return nullptr;
  }
  return folder;
}

}  // namespace

std::shared_ptr<PrivateFolder> private_folder_in_place(PrivatePlaceFinding& finding) {
  const std::string place_path = private_place_path();
  UniqueFd place;
  finding = check_private_place(place_path, place);
  if (!place) return nullptr;
  // Cleared so that an error left by earlier calls is not reported as the cause. The device and
  // inode comparison sets no errno, so a mismatch can leave it at 0, and EIO stands in below.
  errno = 0;
  if (auto folder = private_folder_in(place_path, place)) return folder;
  finding.fault = PrivatePlaceFault::kFolderNotMade;
  finding.error = errno != 0 ? errno : EIO;
  return nullptr;
}

Result<SetupResult> setup_app_state() {
  ZARIM_ASSIGN_OR_RETURN(auto dirs, resolve_setup_directories());
  const char* tmpdir = std::getenv("TMPDIR");
  const auto temporary_root = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
  // The place is made before any run starts, so that every run of every
  // start finds it there to mask.
  const std::string place_path = private_place_path();
  UniqueFd place;
  PrivatePlaceFinding place_finding = check_private_place(place_path, place);
  // Runs before this start makes its own private folder. Without a held place only the temporary
  // root is cleaned.
  remove_left_run_folders(temporary_root, place ? std::optional<std::string>(place_path) : std::nullopt);
  // The packages pointer starts null here and is set by either branch of the store's opening
  // below, so a returned result has one.
  SetupResult r{dirs, make_empty_app_state(), nullptr, std::nullopt, {}};
  // Without it no browser session starts.
  if (place) {
    errno = 0;
    if (auto folder = private_folder_in(place_path, place)) {
      // The path is read before the move on the next line, which leaves `folder` empty. The
      // session registry then shares ownership of the folder, while the state keeps only its path.
      r.state.private_folder = folder->path();
      r.state.browser_sessions->private_folder = std::move(folder);
    } else {
      place_finding.fault = PrivatePlaceFault::kFolderNotMade;
      place_finding.error = errno != 0 ? errno : EIO;
    }
  }
  if (place_finding.fault != PrivatePlaceFault::kNone) {
    const std::string refusal = describe_private_place_refusal(place_path, place_finding);
    std::fprintf(stderr, "zarim: no browser session can start: %s\n", refusal.c_str());
    r.state.browser_sessions->private_place_refusal = refusal;
  }
  // Moved only here, after the refusal text above has been made from it.
  r.private_place = std::move(place_finding);
  // The steps below still receive the directory's path after a failure, so they must cope with a
  // directory that is not there.
  if (Status made = ensure_app_data_directory(dirs.app_data_dir); !made.ok()) {
    r.app_data_dir_failure = std::move(made).error();
  }
  // Opened before the other slots; a failure is recorded and start-up goes on.
  if (auto opened = open_instruction_package_store(dirs.app_data_dir); opened.ok()) {
    r.packages = std::make_shared<InstructionPackageStore>(
        std::make_shared<ReadyPackageStore>(std::move(opened).value()));
  } else {
    // The opening's error becomes the store's condition, so later users find the reason there
    // instead of a null pointer.
    r.packages = std::make_shared<InstructionPackageStore>(std::move(opened).error());
  }
  r.state.receipt_store = ReceiptStoreSlot::seeded(dirs.app_data_dir);
  // One Secret Service connection and session for the whole process.
  auto secret_items = std::make_shared<GenericPasswordStore>();
  // Copied here and moved into the credential backend next, so both share one object; in the
  // reverse order this slot would get a null pointer.
  r.state.receipt_store->secret_items = secret_items;
  r.state.bearer_vault->backend = std::make_shared<KeychainCredentialBackend>(
      std::move(secret_items), std::string(kBundleIdentifier), std::string(kZarimBearerAccount));
  r.state.browser_sessions->user_data_dir = dirs.user_data_dir;
  r.state.browser_sessions->app_data_dir = dirs.app_data_dir;
  r.state.browser_sessions->runner_path = packaged_runner_path();
  {
    std::lock_guard lock(r.state.execution_authority->mutex);
    r.state.execution_authority->process_challenge = generate_process_nonce(std::nullopt);
  }
  // Only the path is set; the folder itself is not created here.
  r.state.project_index_root = dirs.app_data_dir / "project-index" / "v1";
  return r;
}

}  // namespace zarim
