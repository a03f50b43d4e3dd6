#include "desktop/src/browser/runner_sandbox.h"

#include <dirent.h>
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

namespace zarim {

namespace {

using browser_link::BrowserErrorCode;

// Links beneath a sandbox are the runner's; a tree deeper than this is left.
constexpr int kMaxRemovalDepth = 256;

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool has_control_character(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (is_c0_or_c1_control(utf8_next(text, at))) return true;
  }
  return false;
}

// Empties the directory open at `fd`, never following a link: entries are
// examined with AT_SYMLINK_NOFOLLOW and directories opened with O_NOFOLLOW.
void empty_directory(int fd, int depth) {
  if (depth > kMaxRemovalDepth) return;
  const int listing_fd = ::dup(fd);
  if (listing_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), [](DIR* d) { return ::closedir(d); });
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat status {};
    if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) empty_directory(child.get(), depth + 1);
      ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
}

std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

BrowserErrorCode create_sandbox_directory(const std::optional<std::string>& tmpdir, SandboxDirectory& out,
                                          std::string_view prefix) {
  const auto root = canonical(tmpdir && !tmpdir->empty() ? *tmpdir : std::string("/tmp"));
  if (!root) return BrowserErrorCode::kHostIoFailed;
  browser_link::RunNonce random{};
  if (const auto code = browser_link::random_nonzero_16(random); code != BrowserErrorCode::kOk) return code;
  const std::string created = (*root == "/" ? "" : *root) + "/" + std::string(prefix) +
                              hex_encode(std::span<const std::uint8_t>(random));
  if (::mkdir(created.c_str(), 0700) != 0) return BrowserErrorCode::kHostIoFailed;
  SandboxDirectory directory{*root, created, prefix};
  const auto fail = [&](BrowserErrorCode code) {
    remove_sandbox_directory(directory);
    return code;
  };
  if (::chmod(created.c_str(), 0700) != 0) return fail(BrowserErrorCode::kHostIoFailed);
  if (prefix == kSandboxDirectoryPrefix) {
    UniqueFd proof(::open((created + "/" + std::string(kRuntimeProofName)).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!proof || ::fchmod(proof.get(), 0600) != 0) return fail(BrowserErrorCode::kHostIoFailed);
  }
  const auto resolved = canonical(created);
  if (!resolved) return fail(BrowserErrorCode::kHostIoFailed);
  directory.path = *resolved;
  if (resolved->empty() || !is_valid_utf8(*resolved) || has_control_character(*resolved)) {
    return fail(BrowserErrorCode::kRequestInvalid);
  }
  out = directory;
  return BrowserErrorCode::kOk;
}

void remove_sandbox_directory(const SandboxDirectory& directory) {
  const std::string_view path = directory.path;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return;
  const std::string_view name = path.substr(slash + 1);
  if (!is_valid_utf8(name) || directory.prefix.empty() || name.size() < directory.prefix.size() ||
      !name.starts_with(directory.prefix) || parent_of(path) != directory.temporary_root) {
    return;
  }
  const std::string parent(parent_of(path));
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return;
  const std::string entry(name);
  UniqueFd fd(::openat(parent_fd.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  empty_directory(fd.get(), 0);
  ::unlinkat(parent_fd.get(), entry.c_str(), AT_REMOVEDIR);
}

BrowserErrorCode build_runner_arguments(std::string_view socket_path, int key_fd, pid_t parent_pid,
                                        pid_t origin_pgid, std::string_view session_id,
                                        const browser_link::RunNonce& run_nonce, std::uint64_t generation,
                                        const browser_link::Bytes32& workspace_digest,
                                        std::vector<std::string>& out) {
  if (!is_valid_utf8(socket_path)) return BrowserErrorCode::kRequestInvalid;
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
