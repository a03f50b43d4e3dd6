#pragma once
// Computer paths, the texts that read_computer_path hands out and takes back:
// "computer://" (the roots), "computer://<root>[/<relative path>]" and a
// listing cursor "?offset=<n>". Also which absolute paths browsing refuses.
// Pure functions: nothing here touches the filesystem.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {

inline constexpr std::string_view kComputerPathPrefix = "computer://";
inline constexpr std::size_t kMaxComputerPathBytes = 1024;
inline constexpr std::uint64_t kMaxDirectoryCursor = 100'000;

struct ComputerRoot {
  std::string name;  // "home" | "root"
  std::filesystem::path directory;  // canonical
};

// A path naming something under a root (not the roots listing).
struct ComputerPath {
  std::string root_name;
  std::string relative_text;  // the text after the root name's "/", unvalidated
  std::uint64_t cursor = 0;
  bool has_cursor = false;  // "?offset=" present
  std::string base_text;    // up to the first "?", trailing "/" removed
};

// The grammar checks in their order: length, prefix, cursor. The roots
// listing ("computer://" itself) is the caller's to recognise first.
//   "invalid_computer_path" "Computer path is too long." /
//   "Use a returned computer:// path." / "Invalid directory cursor."
Result<ComputerPath> parse_computer_path(std::string_view path);

// "+5", "5": a decimal of at most 100000 with an optional leading "+".
std::optional<std::uint64_t> parse_directory_cursor(std::string_view text);

// Whether `path` is the protected directory or inside it, compared as text:
// lossy UTF-8, full Unicode lower case, "\" read as "/", and a leading
// "/system/volumes/data/" folded to "/".
bool is_within_protected_path(const std::filesystem::path& path, const std::filesystem::path& protected_dir);

// What browsing refuses besides the data directory and the sensitive-path
// policy: the kernel's and the devices' trees (/proc, /sys, /dev, /run) and
// the credential stores under the home directory.
bool is_system_or_credential_path(const std::filesystem::path& path,
                                  const std::optional<std::filesystem::path>& home);

// Every protection test on one absolute path and its path relative to its
// root.
bool is_protected_computer_path(const std::filesystem::path& absolute, const RelativePath& relative,
                                const std::filesystem::path& protected_dir,
                                const std::optional<std::filesystem::path>& home);

}  // namespace zarim
