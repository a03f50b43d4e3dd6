#pragma once
// The shells a shell run or terminal may name, and the one way a name becomes
// an executable: only the fixed system shells are accepted. This system's
// /bin is a link to /usr/bin, so a shell whose canonical path lies under
// either counts as a system shell (dialogs and digests show /usr/bin/bash).

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"

namespace zarim {

enum class ShellKind { kPowershell = 0, kCmd = 1, kZsh = 2, kBash = 3 };

// "powershell", "cmd", "zsh", "bash".
std::string_view shell_kind_wire_name(ShellKind kind);
// The wire name's kind; nullopt for any other text.
std::optional<ShellKind> shell_kind_from_wire(std::string_view name);

// Where the system shells are looked for; tests point them elsewhere.
struct SystemShellLocations {
  std::filesystem::path zsh = "/bin/zsh";
  std::filesystem::path bash = "/bin/bash";
  std::vector<std::filesystem::path> trusted_dirs = {"/bin", "/usr/bin"};
};

// The canonical path of the shell's trusted system executable.
//   system_shell_unsupported for "powershell" and "cmd", before any file is
//   examined; system_shell_unavailable when the candidate cannot be
//   canonicalised (with the system error text) or is not a regular file under
//   a trusted directory. Details {"shell": wire name}.
Result<std::filesystem::path> resolve_system_shell(ShellKind kind,
                                                   const SystemShellLocations& where = SystemShellLocations());

}  // namespace zarim
