#include "desktop/src/computer_read/computer_path.h"

#include <algorithm>
#include <array>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

namespace {

constexpr std::string_view kCursorMark = "?offset=";
// Matched against text already lower-cased, so it has to stay lower case itself. The final slash
// keeps "/system/volumes/data2/x" from matching.
constexpr std::string_view kDataVolumePrefix = "/system/volumes/data/";

// Trees that hold other processes' environments and memory, devices and
// sockets of running services.
constexpr std::array<std::string_view, 4> kSystemTrees = {"/proc", "/sys", "/dev", "/run"};

// Credential stores under the home directory, however it is reached.
constexpr std::array<std::string_view, 8> kHomeCredentialPaths = {
    ".git-credentials",   ".aws",          ".docker/config.json", ".kube",
    ".config/gh",         ".cargo/credentials", ".cargo/credentials.toml", ".local/share/keyrings"};

ApiError invalid_path(std::string_view message) { return new_api_error("invalid_computer_path", message); }

// Lossy UTF-8, full lower case, "/" for "\".
std::string comparable_text(const std::filesystem::path& path) {
  std::string text = unicode_lowercase(path_text(path));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool is_at_or_under(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  if (path == dir) return true;
  // The general test below would want a second slash right after "/", so "/home" would fail it.
  if (dir == "/") return path.starts_with('/');
  // The byte after the prefix must be a slash: "/proc/self" is under "/proc", "/process" is not.
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

std::optional<std::uint64_t> parse_directory_cursor(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Six bytes is the length of the largest cursor, 100000, so the sum below cannot overflow. The
  // count includes leading zeros: "0000005" is refused.
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > kMaxDirectoryCursor) return std::nullopt;
  return value;
}

Result<ComputerPath> parse_computer_path(std::string_view path) {
  if (path.size() > kMaxComputerPathBytes) return invalid_path("Computer path is too long.");
  if (!path.starts_with(kComputerPathPrefix)) return invalid_path("Use a returned computer:// path.");
  ComputerPath out;
  std::string_view rest = path.substr(kComputerPathPrefix.size());
  std::string_view path_part = rest;
  if (std::size_t mark = rest.find(kCursorMark); mark != std::string_view::npos) {
    auto cursor = parse_directory_cursor(rest.substr(mark + kCursorMark.size()));
    if (!cursor) return invalid_path("Invalid directory cursor.");
    out.cursor = *cursor;
    out.has_cursor = true;
    path_part = rest.substr(0, mark);
  }
  // Without a slash this is npos, and the whole part becomes the root name.
  const std::size_t slash = path_part.find('/');
  out.root_name = std::string(path_part.substr(0, slash));
  if (slash != std::string_view::npos) out.relative_text = std::string(path_part.substr(slash + 1));
  std::string_view base = path.substr(0, path.find('?'));
  while (base.ends_with('/')) base.remove_suffix(1);
  out.base_text = std::string(base);
  return out;
}

bool is_within_protected_path(const std::filesystem::path& path, const std::filesystem::path& protected_dir) {
  auto folded = [](const std::filesystem::path& p) {
    std::string text = comparable_text(p);
    // macOS shows the same user files under both spellings, so both must compare equal.
    if (text.starts_with(kDataVolumePrefix)) text.replace(0, kDataVolumePrefix.size(), "/");
    return text;
  };
  const std::string target = folded(path);
  std::string dir = folded(protected_dir);
  if (target == dir) return true;
  // The directory itself also when only one side ends with "/".
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // A protected directory of "/" is empty by now, so every absolute path counts as inside it.
  return target == dir || target.starts_with(dir + "/");
}

bool is_system_or_credential_path(const std::filesystem::path& path,
                                  const std::optional<std::filesystem::path>& home) {
  const std::string target = comparable_text(path);
  for (std::string_view tree : kSystemTrees)
    if (is_at_or_under(target, tree)) return true;
  // Without a home there is nothing to anchor the credential entries to, so just the system trees
  // count.
  if (!home) return false;
  std::string home_text = comparable_text(*home);
  while (home_text.size() > 1 && home_text.ends_with('/')) home_text.pop_back();
  // A home of "/" already ends in its slash; another would give "//.aws", which matches no
  // ordinary path.
  if (home_text != "/") home_text += '/';
  for (std::string_view entry : kHomeCredentialPaths)
    if (is_at_or_under(target, home_text + std::string(entry))) return true;
  return false;
}

bool is_protected_computer_path(const std::filesystem::path& absolute, const RelativePath& relative,
                                const std::filesystem::path& protected_dir,
                                const std::optional<std::filesystem::path>& home) {
  return is_within_protected_path(absolute, protected_dir) || is_sensitive_path(relative) ||
         is_system_or_credential_path(absolute, home);
}

}  // namespace zarim
