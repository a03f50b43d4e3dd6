#pragma once
// Test support: a folder of the test suite's own, "<root>/zarim-suite-<kind>-
// <12 hex>" in /tmp, /var/tmp or /dev/shm, made and locked as the program's run folders
// are (platform/fs/locked_folder.h): locked by the process that made it from
// its making until it is removed, with all it holds, when the object goes.
// A test that was stopped (SIGKILL, Ctrl-C, a time-out) leaves its folders
// with nobody holding their lock; the next SuiteFolder made in that root, and
// zarim-test-leftovers before the suite runs, remove them. A folder a running
// test holds is never touched, whichever run it belongs to.
//
// The folder stays this process's effective user's (the sweep takes only its
// own user's folders): a test gives another user what lies inside it, never
// the folder itself. Header-only: a test program that links the program's
// locked folders links this.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/unique_fd.h"
#include "platform/fs/locked_folder.h"

namespace zarim::testing {

inline constexpr std::string_view kSuiteFolderPrefix = "zarim-suite-";

namespace suite_folder_detail {

inline constexpr std::size_t kHexDigits = 12;

inline bool kind_word(std::string_view kind) {
  return !kind.empty() && kind.front() != '-' &&
         kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
}

// "<kind>-<12 hex>", after the prefix.
inline bool suite_rest(std::string_view rest) {
  if (rest.size() < kHexDigits + 2 || rest[rest.size() - kHexDigits - 1] != '-') return false;
  const std::string_view hex = rest.substr(rest.size() - kHexDigits);
  return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
         kind_word(rest.substr(0, rest.size() - kHexDigits - 1));
}

inline std::string random_hex() {
  unsigned char bytes[kHexDigits / 2];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  std::string hex;
  for (unsigned char b : bytes) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 0xf];
  }
  return hex;
}

}  // namespace suite_folder_detail

// Whether `name` is a suite folder's name (or one being made: its ".new").
inline bool is_suite_folder_name(std::string_view name) {
  if (name.ends_with(kNewFolderSuffix)) name.remove_suffix(kNewFolderSuffix.size());
  return name.starts_with(kSuiteFolderPrefix) &&
         suite_folder_detail::suite_rest(name.substr(kSuiteFolderPrefix.size()));
}

// Removes the suite folders stopped tests left in `root` (this user's, whose
// lock it takes; one still being made only once it is a minute old): the
// paths removed.
inline std::vector<std::string> remove_left_suite_folders(const std::filesystem::path& root) {
  static constexpr LeftFolderName kNames[] = {{kSuiteFolderPrefix, &suite_folder_detail::suite_rest}};
  return remove_left_folders(root.string(), kNames);
}

class SuiteFolder {
 public:
  // `kind`: lowercase letters, digits and '-' (what the folder is for);
  // `mode`: the folder's permission bits, whatever the umask.
  explicit SuiteFolder(std::string_view kind, const std::filesystem::path& root = "/tmp", mode_t mode = 0700) {
    using namespace suite_folder_detail;
    if (!kind_word(kind)) return;
    std::error_code ec;
    const std::filesystem::path where = std::filesystem::canonical(root, ec);
    if (ec) return;
    root_.reset(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_) return;
    remove_left_suite_folders(where);
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string hex = random_hex();
      if (hex.empty()) return;
      std::string name = std::string(kSuiteFolderPrefix) + std::string(kind) + "-" + hex;
      const std::string made = name + std::string(kNewFolderSuffix);
      if (::mkdirat(root_.get(), made.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return;
      }
      const int error = lock_new_folder((where / name).string(), lock_);
      if (error != 0) {
        ::unlinkat(root_.get(), made.c_str(), AT_REMOVEDIR);
        if (error == EEXIST) continue;
        return;
      }
      name_ = std::move(name);
      path_ = where / name_;
      if (::fchmod(lock_.get(), mode) != 0) remove();
      return;
    }
  }
  ~SuiteFolder() { remove(); }
  SuiteFolder(const SuiteFolder&) = delete;
  SuiteFolder& operator=(const SuiteFolder&) = delete;

  // Empty when it could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  // Removed while still locked: no sweep takes it half emptied.
  void remove() {
    if (path_.empty()) return;
    remove_folder_tree(root_.get(), name_);
    lock_.reset();
    path_.clear();
  }

  UniqueFd root_;
  UniqueFd lock_;
  std::string name_;
  std::filesystem::path path_;
};

}  // namespace zarim::testing
