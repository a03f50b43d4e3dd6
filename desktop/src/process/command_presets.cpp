/*
 * Maps a fixed table of preset ids to programs with set arguments, and finds the program on disk
 * for a workspace. A caller looks a preset up by its exact id, then resolves it along the search
 * path built from the given sources, where a candidate must pass checks on its owner, its
 * permissions and its place outside the workspace. The listing functions run the same resolution
 * for each preset and turn a failure into a reason to show. Preset pointers handed out refer to
 * the static table and stay valid while the process runs.
 */
#include "desktop/src/process/command_presets.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/unicode.h"

namespace zarim {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 1> kTest = {"test"};
constexpr std::array<std::string_view, 2> kRunTypecheck = {"run", "typecheck"};
constexpr std::array<std::string_view, 2> kRunBuild = {"run", "build"};
// With --ignore-scripts npm runs no lifecycle scripts of the packages it installs.
constexpr std::array<std::string_view, 4> kCi = {"ci", "--ignore-scripts", "--no-audit", "--no-fund"};
constexpr std::array<std::string_view, 4> kInstall = {"install", "--ignore-scripts", "--no-audit", "--no-fund"};
constexpr std::array<std::string_view, 2> kRunDev = {"run", "dev"};
constexpr std::array<std::string_view, 1> kStart = {"start"};
// With --locked cargo fails when Cargo.lock is out of date instead of updating it.
constexpr std::array<std::string_view, 2> kCheckLocked = {"check", "--locked"};
constexpr std::array<std::string_view, 2> kTestLocked = {"test", "--locked"};
constexpr std::array<std::string_view, 1> kRun = {"run"};
constexpr std::array<std::string_view, 2> kFetchLocked = {"fetch", "--locked"};
// -B keeps Python from writing .pyc files into the workspace.
constexpr std::array<std::string_view, 3> kPytest = {"-B", "-m", "pytest"};

// Each row ends with its default and its maximum timeout in milliseconds: npmTest gets two minutes
// and may ask for ten, while the presets that launch an application have thirty for both. The
// first program name goes into the command hash, the second is the one looked up on disk. Changing
// the first name or the arguments therefore changes the preset's hash.
const std::array<CommandPreset, 12> kPresets = {{
    {"npmTest", "npm test", "npm.cmd", "npm", kTest, 120000, 600000},
    {"npmTypecheck", "npm run typecheck", "npm.cmd", "npm", kRunTypecheck, 120000, 600000},
    {"npmBuild", "npm run build", "npm.cmd", "npm", kRunBuild, 180000, 600000},
    {"npmCi", "npm ci --ignore-scripts --no-audit --no-fund", "npm.cmd", "npm", kCi, 300000, 600000},
    {"npmInstall", "npm install --ignore-scripts --no-audit --no-fund", "npm.cmd", "npm", kInstall, 300000,
     600000},
    {"npmDev", "npm run dev", "npm.cmd", "npm", kRunDev, 1800000, 1800000},
    {"npmStart", "npm start", "npm.cmd", "npm", kStart, 1800000, 1800000},
    {"cargoCheck", "cargo check --locked", "cargo.exe", "cargo", kCheckLocked, 180000, 600000},
    {"cargoTest", "cargo test --locked", "cargo.exe", "cargo", kTestLocked, 300000, 600000},
    {"cargoRun", "cargo run", "cargo.exe", "cargo", kRun, 1800000, 1800000},
    {"cargoFetch", "cargo fetch --locked", "cargo.exe", "cargo", kFetchLocked, 300000, 600000},
    {"pythonPytest", "python -B -m pytest", "python.exe", "python3", kPytest, 180000, 600000},
}};

constexpr std::size_t kMaxPresetIdBytes = 64;
constexpr std::size_t kMaxRunIdBytes = 128;

// A program file anyone else could replace must not run, least of all under
// a grant without a dialog; one that cannot start is not available.
bool runnable_program(const fs::path& target, const TrustedPathSources& sources) {
  struct stat st {};
  // Directories carry execute bits too, so only a regular file passes.
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  // The mode bits show that somebody may execute the file; this asks whether this process may, by
  // its effective ids.
  if (::faccessat(AT_FDCWD, target.c_str(), X_OK, AT_EACCESS) != 0) return false;
  // An owner can rewrite the file or change its mode at will, so a program of another user is
  // refused even at mode 0755.
  if (st.st_uid != 0 && st.st_uid != sources.app_uid) return false;
  if (st.st_mode & S_IWOTH) return false;
  // Group write is accepted for root's group and the application's own: mode 0775 passes with gid
  // 0 and fails with an unrelated group.
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != sources.app_gid) return false;
  return true;
}

}  // namespace

std::optional<fs::path> real_path(const fs::path& path) {
  // Given no buffer, realpath allocates the result with malloc, hence free as the deleter. It
  // fails when a component of the path does not exist.
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

std::span<const CommandPreset> command_presets() { return kPresets; }

Result<const CommandPreset*> find_command_preset(std::string_view id) {
  // A malformed id and an unknown one get different errors: " npmTest" is invalid for its leading
  // space, while "npmtest" is well formed but matches nothing, as the comparison is
  // case-sensitive.
  if (id.empty() || id.size() > kMaxPresetIdBytes || trim_unicode_white_space(id).size() != id.size()) {
    return new_api_error("invalid_preset_id", "presetId must be an exact allowlisted identifier.");
  }
  for (const auto& preset : kPresets) {
    if (preset.id == id) return &preset;
  }
  return new_api_error("command_not_allowlisted",
                       "The requested command preset is not allowlisted. Arbitrary programs and argv are never "
                       "accepted.");
}

// These lists are kept by hand beside the table, so a new preset of either kind must be added here
// as well.
bool is_launch_preset(std::string_view id) { return id == "npmDev" || id == "npmStart" || id == "cargoRun"; }

bool is_dependency_bootstrap_preset(std::string_view id) {
  return id == "npmCi" || id == "npmInstall" || id == "cargoFetch";
}

Status validate_run_id(std::string_view run_id) {
  bool valid = !run_id.empty() && run_id.size() <= kMaxRunIdBytes;
  for (char c : run_id) {
    // Letters outside ASCII fail as well, since none of their UTF-8 bytes falls in these ranges.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) valid = false;
  }
  if (valid) return ok_status();
  return new_api_error("invalid_run_id", "runId must contain 1-128 ASCII letters, digits, '.', '_' or '-'.");
}

// Hashes a version tag, the Windows program name and the arguments, parted by zero bytes, so that
// {"run", "dev"} and {"rundev"} differ. For cargoCheck the parts are zarim-command-v1, cargo.exe,
// check and --locked. The Windows name is used on every platform, which keeps the hash the same
// across them.
std::string command_sha256(const CommandPreset& preset) {
  std::string text = "zarim-command-v1";
  text.push_back('\0');
  text += preset.windows_program;
  text.push_back('\0');
  for (std::size_t i = 0; i < preset.argv.size(); ++i) {
    if (i > 0) text.push_back('\0');
    text += preset.argv[i];
  }
  return sha256_hex(text);
}

Result<fs::path> resolve_preset_executable(const fs::path& workspace_root, const CommandPreset& preset,
                                           const TrustedPathSources& sources) {
  const std::optional<std::string> search = build_trusted_path(sources);
  if (!search) {
    return new_api_error("command_program_unavailable",
                         "PATH is unavailable, so the allowlisted executable cannot be resolved.");
  }
  std::size_t start = 0;
  // The first entry that passes every check wins, and one that fails is skipped without an error.
  // For "/usr/bin:/bin" start goes 0, 9, 14, and 14 is past the size of 13.
  while (start < search->size()) {
    std::size_t end = search->find(':', start);
    if (end == std::string::npos) end = search->size();
    const std::string entry = search->substr(start, end - start);
    start = end + 1;
    // An empty or relative PATH entry depends on the current directory, which would then decide
    // which program runs.
    if (entry.empty() || entry.front() != '/') continue;
    const auto dir = real_path(entry);
    struct stat dir_stat {};
    if (!dir || ::stat(dir->c_str(), &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode)) continue;
    // The directory is already resolved, so only the last component can still be a symbolic link.
    const fs::path candidate = *dir / std::string(preset.macos_program);
    const auto target = real_path(candidate);
    if (!target || !runnable_program(*target, sources)) continue;
    // Both ends are checked: a link inside the workspace may point outside it, and one outside may
    // point in.
    if (path_within(candidate, workspace_root) || path_within(*target, workspace_root)) continue;
    struct stat link_stat {};
    // The link's own path is kept because some programs act by the name they are started under:
    // cargo is often a link to rustup, and starting the target would run rustup itself.
    if (::lstat(candidate.c_str(), &link_stat) == 0 && S_ISLNK(link_stat.st_mode)) return candidate;
    return *target;
  }
  return api_error_with_details(
      "command_program_unavailable",
      "The executable for this allowlisted preset was not found in a trusted absolute PATH entry.",
      Json{{"presetId", std::string(preset.id)}, {"executable", std::string(preset.macos_program)}});
}

namespace {

// Takes a callable so that one loop serves both overloads: one hands back the same sources each
// time, the other reads them again.
template <class SourcesFn>
CommandPresetListing describe_presets(const fs::path& workspace_root, const SourcesFn& sources) {
  CommandPresetListing listing;
  listing.execution_boundary = kSeatbeltExecutionBoundary;
  for (const auto& preset : kPresets) {
    CommandPresetStatus status;
    status.preset = &preset;
    auto resolved = resolve_preset_executable(workspace_root, preset, sources());
    status.available = resolved.ok();
    if (!resolved.ok()) status.unavailable_reason = resolved.error().message;
    listing.presets.push_back(std::move(status));
  }
  return listing;
}

}  // namespace

CommandPresetListing describe_command_presets(const fs::path& workspace_root, const TrustedPathSources& sources) {
  // The return type is spelled out because a lambda would otherwise deduce a value and copy the
  // sources for each preset.
  return describe_presets(workspace_root, [&sources]() -> const TrustedPathSources& { return sources; });
}

// The search path is read anew for each preset.
CommandPresetListing describe_command_presets(const fs::path& workspace_root) {
  return describe_presets(workspace_root, [] { return current_trusted_path_sources(); });
}

Json command_preset_status_json(const CommandPresetStatus& status) {
  const CommandPreset& preset = *status.preset;
  Json argv = Json::array();
  for (auto arg : preset.argv) argv.push_back(std::string(arg));
  Json out = Json::object();
  out["id"] = std::string(preset.id);
  out["display"] = std::string(preset.display);
  out["argv"] = std::move(argv);
  out["available"] = status.available;
  // Null when the preset is available, so the key is present in either case.
  out["unavailableReason"] = status.unavailable_reason ? Json(*status.unavailable_reason) : Json();
  out["defaultTimeoutMs"] = preset.default_timeout_ms;
  out["maxTimeoutMs"] = preset.max_timeout_ms;
  return out;
}

}  // namespace zarim
