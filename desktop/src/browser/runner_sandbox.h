#pragma once
// What a runner launch prepares before the launcher starts it: the private
// sandbox directory with its "runtime-proof" file, the 17 runner arguments
// and the runner's environment; and the confined removal of the directory
// afterwards. The profile over the directory is the sandbox module's
// runner_sandbox_profile.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/unique_fd.h"
#include "native/browser_link/contract_records.h"

namespace zarim {

inline constexpr std::string_view kSandboxDirectoryPrefix = "zarim-browser-sandbox-";
inline constexpr std::string_view kRuntimeProofName = "runtime-proof";
// The runner's own X authority file, in its sandbox directory.
inline constexpr std::string_view kDisplayAuthorityName = "Xauthority";
// The application's one private folder, made at its start in the user's
// private place (platform/fs/private_place.h), which every confined run of
// every start masks: whatever of a browser session another run must neither
// read nor connect to (the runner's socket, the nested display's folder with
// its sockets and cookies, the runner's X authority) lives beneath it.
inline constexpr std::string_view kPrivateFolderPrefix = "zarim-private-";

struct SandboxDirectory {
  std::string temporary_root;  // canonical; removal is confined to it
  std::string path;            // canonical
  std::string_view prefix = kSandboxDirectoryPrefix;  // its name's; removal checks it
  UniqueFd lock{};             // held until it is removed (platform/fs/locked_folder.h)
};

// `tmpdir` when given (TMPDIR), else "/tmp", resolved; nullopt when it
// cannot be.
std::optional<std::string> canonical_temporary_root(const std::optional<std::string>& tmpdir);

// The temporary root is `tmpdir` when given (TMPDIR), else "/tmp", resolved.
// Creates "zarim-browser-sandbox-<32 hex>" (0700) in it, locked by this
// process until its removal, with an empty "runtime-proof" (0600). A path that is not valid UTF-8 or holds a control
// character is refused with kRequestInvalid and removed again. Another
// `prefix` (a constant) makes a folder of that name, without the proof.
browser_link::BrowserErrorCode create_sandbox_directory(const std::optional<std::string>& tmpdir,
                                                        SandboxDirectory& out,
                                                        std::string_view prefix = kSandboxDirectoryPrefix);

// The private folder (kPrivateFolderPrefix), held for the application's life
// and removed with everything beneath it when the last holder lets it go.
class PrivateFolder {
 public:
  // Made in `root` (the private place; tests give one of their own);
  // nullptr when it cannot be made.
  static std::shared_ptr<PrivateFolder> create(const std::optional<std::string>& root);
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();
  const std::string& path() const { return directory_.path; }

 private:
  PrivateFolder() = default;
  SandboxDirectory directory_;
};

// Removes the directory and everything beneath it, never following a link,
// and only when its name has the sandbox prefix and its parent is the
// recorded temporary root, then releases its lock. Failures are ignored.
void remove_sandbox_directory(SandboxDirectory& directory);

// "--serve", then the eight named values. A socket path that is not valid
// UTF-8 is refused with kRequestInvalid.
browser_link::BrowserErrorCode build_runner_arguments(
    std::string_view socket_path, int key_fd, pid_t parent_pid, pid_t origin_pgid,
    std::string_view session_id, const browser_link::RunNonce& run_nonce, std::uint64_t generation,
    const browser_link::Bytes32& workspace_digest, std::vector<std::string>& out);

// The runner's whole environment, "NAME=value" each: the eight fixed
// variables, and DISPLAY and the runner's own untrusted XAUTHORITY when there
// is a display (its window needs the X server).
std::vector<std::string> runner_environment(std::string_view sandbox_directory,
                                            const std::optional<std::string>& display,
                                            const std::optional<std::string>& xauthority);

}  // namespace zarim
