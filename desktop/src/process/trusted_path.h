#pragma once
// The trusted executable search path: the PATH of every contained run and the
// directories preset resolution and runtime detection search. Built anew on
// every call from the application's PATH, the system path lists, fixed system
// directories and the usual per-user tool directories; only existing absolute
// directories are kept, in canonical form, first occurrence first.
//
// A directory is also dropped when another local user could write it: when it
// is other-writable, group-writable by a group other than root's or the
// application user's, or owned by a user other than root and the application's
// user. A preset may run without a dialog under a grant; its program must not
// come from such a place.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarim {

struct TrustedPathSources {
  std::optional<std::string> path_env;  // the application's PATH
  std::optional<std::string> home_env;  // the application's HOME
  // The system path lists (absent on Debian; the rules stay).
  std::filesystem::path paths_file = "/etc/paths";
  std::filesystem::path paths_dir = "/etc/paths.d";
  std::vector<std::filesystem::path> fixed_dirs = {
      "/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin",
      "/Library/Apple/usr/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  uid_t app_uid = 0;
  gid_t app_gid = 0;
};

// PATH and HOME as the application sees them now, its effective ids, and the
// fixed locations.
TrustedPathSources current_trusted_path_sources();

// The candidates joined by ":"; nullopt when a kept directory contains ":".
std::optional<std::string> build_trusted_path(const TrustedPathSources& sources = current_trusted_path_sources());

}  // namespace zarim
