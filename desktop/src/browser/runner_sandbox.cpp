/*
 * Makes the locked, randomly named folder that a sandboxed run works in, removes it again, and
 * builds the runner's arguments and environment. Creation takes the folder from a suffixed name to
 * its final one and then to its resolved path, recording each in SandboxDirectory::path as it
 * goes, so that a failure at a later step removes the folder under the name it has by then.
 * Removal acts only on that record, and PrivateFolder ties the pair to an object's lifetime.
 */
#include "desktop/src/browser/runner_sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/lib/unique_fd.h"
#include "native/browser_link/pipe_setup.h"
#include "platform/fs/locked_folder.h"

namespace zarim {

namespace {

using browser_link::BrowserErrorCode;

// Given a null buffer, realpath allocates its result, which has to go back through free.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Expects valid UTF-8: its caller tests that first. utf8_next moves `at` past one character, which
// ends the loop.
bool has_control_character(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (is_c0_or_c1_control(utf8_next(text, at))) return true;
  }
  return false;
}

// "/tmp/a" gives "/tmp" and "/a" gives "/", not an empty string, so the result compares equal to a
// canonical root.
std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> canonical_temporary_root(const std::optional<std::string>& tmpdir) {
  return canonical(tmpdir && !tmpdir->empty() ? *tmpdir : std::string("/tmp"));
}

BrowserErrorCode create_sandbox_directory(const std::optional<std::string>& tmpdir, SandboxDirectory& out,
                                          std::string_view prefix) {
  const auto root = canonical_temporary_root(tmpdir);
  if (!root) return BrowserErrorCode::kHostIoFailed;
  browser_link::RunNonce random{};
  if (const auto code = browser_link::random_nonzero_16(random); code != BrowserErrorCode::kOk) return code;
  // A root of "/" is dropped here, or the path would start with two slashes.
  const std::string created = (*root == "/" ? "" : *root) + "/" + std::string(prefix) +
                              hex_encode(std::span<const std::uint8_t>(random));
  // Locked before it has its name (locked_folder.h).
  if (::mkdir((created + std::string(kNewFolderSuffix)).c_str(), 0700) != 0) return BrowserErrorCode::kHostIoFailed;
  SandboxDirectory directory{*root, created + std::string(kNewFolderSuffix), prefix};
  // From here on a folder exists, so each failure has to go through this; the returns above had
  // nothing to remove.
  const auto fail = [&](BrowserErrorCode code) {
    remove_sandbox_directory(directory);
    return code;
  };
  if (lock_new_folder(created, directory.lock) != 0) return fail(BrowserErrorCode::kHostIoFailed);
  directory.path = created;
  // The umask can take bits from the mode given to mkdir; chmod sets exactly 0700.
  if (::chmod(created.c_str(), 0700) != 0) return fail(BrowserErrorCode::kHostIoFailed);
  if (prefix == kSandboxDirectoryPrefix) {
    UniqueFd proof(::open((created + "/" + std::string(kRuntimeProofName)).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!proof || ::fchmod(proof.get(), 0600) != 0) return fail(BrowserErrorCode::kHostIoFailed);
  }
  const auto resolved = canonical(created);
  if (!resolved) return fail(BrowserErrorCode::kHostIoFailed);
  // Recorded before the checks below, so that a refused folder can still be removed: removal tests
  // the folder's own name for UTF-8, not the root's.
  directory.path = *resolved;
  if (resolved->empty() || !is_valid_utf8(*resolved) || has_control_character(*resolved)) {
    return fail(BrowserErrorCode::kRequestInvalid);
  }
  out = std::move(directory);
  return BrowserErrorCode::kOk;
}

std::shared_ptr<PrivateFolder> PrivateFolder::create(const std::optional<std::string>& root) {
  std::shared_ptr<PrivateFolder> folder(new PrivateFolder());
  // On failure directory_ keeps its empty path, and the destructor's removal returns at once for
  // want of a slash.
  if (create_sandbox_directory(root, folder->directory_, kPrivateFolderPrefix) != BrowserErrorCode::kOk) {
    return nullptr;
  }
  return folder;
}

PrivateFolder::~PrivateFolder() { remove_sandbox_directory(directory_); }

void remove_sandbox_directory(SandboxDirectory& directory) {
  // Unlocked once removed: a sweep never finds it unlocked before.
  const UniqueFd lock = std::move(directory.lock);
  const std::string_view path = directory.path;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return;
  const std::string_view name = path.substr(slash + 1);
  // The parent must equal the recorded root exactly: with root "/tmp", "/tmp/a/zarim-private-0" is
  // left alone.
  if (!is_valid_utf8(name) || directory.prefix.empty() || name.size() < directory.prefix.size() ||
      !name.starts_with(directory.prefix) || parent_of(path) != directory.temporary_root) {
    return;
  }
  const std::string parent(parent_of(path));
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return;
  remove_folder_tree(parent_fd.get(), std::string(name));
}

BrowserErrorCode build_runner_arguments(std::string_view socket_path, int key_fd, pid_t parent_pid,
                                        pid_t origin_pgid, std::string_view session_id,
                                        const browser_link::RunNonce& run_nonce, std::uint64_t generation,
                                        const browser_link::Bytes32& workspace_digest,
                                        std::vector<std::string>& out) {
  if (!is_valid_utf8(socket_path)) return BrowserErrorCode::kRequestInvalid;
  // Replaces whatever `out` held; a refused socket path leaves it as it was. Ids and numbers go
  // out in decimal, the nonce and the digest in hex.
  out = {"--serve",
         "--socket", std::string(socket_path),
         "--key-fd", std::to_string(key_fd),
         "--parent-pid", std::to_string(parent_pid),
         "--origin-pgid", std::to_string(origin_pgid),
         "--session-id", std::string(session_id),
         "--run-nonce", hex_encode(std::span<const std::uint8_t>(run_nonce)),
         "--workspace-generation", std::to_string(generation),
         "--workspace-digest", hex_encode(std::span<const std::uint8_t>(workspace_digest))};
  return BrowserErrorCode::kOk;
}

std::vector<std::string> runner_environment(std::string_view sandbox_directory,
                                            const std::optional<std::string>& display,
                                            const std::optional<std::string>& xauthority) {
  // Home, temporary and cache paths all lead into the sandbox directory, so a program that follows
  // these variables writes there and not in the user's home.
  const std::string dir(sandbox_directory);
  std::vector<std::string> env = {
      "ZARIM_BROWSER_SUPERVISED=1", "ZARIM_BROWSER_SANDBOXED=1", "HOME=" + dir,
      "TMPDIR=" + dir,              "TMP=" + dir,                "TEMP=" + dir,
      "XDG_CACHE_HOME=" + dir + "/cache", "CFFIXED_USER_HOME=" + dir,
  };
  if (display) env.push_back("DISPLAY=" + *display);
  if (xauthority) env.push_back("XAUTHORITY=" + *xauthority);
  return env;
}

}  // namespace zarim
