/*
 * Maps shell names to kinds and a kind to an executable path. Windows shells are refused at once;
 * for the others the fixed candidate is resolved through its links, and the resulting path, not
 * the candidate, is checked and returned.
 */
#include "desktop/src/process/system_shell.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

namespace zarim {

namespace {

// Indexed by the numeric value of ShellKind in both directions, so the order here and the loop
// bound of 4 must follow the enum.
constexpr std::string_view kWireNames[] = {"powershell", "cmd", "zsh", "bash"};

// Compares whole path components: "/usr/bin" is a prefix of "/usr/bin/bash" but not of
// "/usr/bin2/bash", which a plain text comparison would accept.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

std::string_view shell_kind_wire_name(ShellKind kind) { return kWireNames[static_cast<int>(kind)]; }

std::optional<ShellKind> shell_kind_from_wire(std::string_view name) {
  for (int i = 0; i < 4; ++i) {
    if (kWireNames[i] == name) return static_cast<ShellKind>(i);
  }
  return std::nullopt;
}

Result<std::filesystem::path> resolve_system_shell(ShellKind kind, const SystemShellLocations& where) {
  Json details = {{"shell", std::string(shell_kind_wire_name(kind))}};
  if (kind == ShellKind::kPowershell || kind == ShellKind::kCmd) {
    return api_error_with_details("system_shell_unsupported",
                                  "PowerShell and cmd are enabled only in the Windows build.", details);
  }
  const std::filesystem::path& candidate = kind == ShellKind::kZsh ? where.zsh : where.bash;
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(candidate.c_str(), nullptr), &free);
  if (!resolved) {
    return api_error_with_owned_message(
        "system_shell_unavailable",
        "The selected macOS system shell is unavailable: " + IoFailure::from_errno(errno).describe(), details);
  }
  std::filesystem::path canonical(resolved.get());
  struct stat st {};
  bool trusted = ::stat(canonical.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (trusted) {
    trusted = false;
    // The links are already resolved, so a /bin/zsh that points to /opt/zsh fails here with the
    // default directories.
    for (const auto& dir : where.trusted_dirs) trusted = trusted || starts_with_components(canonical, dir);
  }
  if (!trusted) {
    return api_error_with_details("system_shell_unavailable",
                                  "The selected macOS shell did not resolve to a trusted system executable.",
                                  details);
  }
  return canonical;
}

}  // namespace zarim
