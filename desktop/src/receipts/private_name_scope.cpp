/*
 * Works out where a file operation could leave privately named objects, looks there and reports
 * the result on standard error. The scope is computed from path text alone; a later look fills in
 * its two optional findings, and the description turns them into one line. An unset finding means
 * unknown, which is kept apart from an empty list or an absent target.
 */
#include "desktop/src/receipts/private_name_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "desktop/src/fs_mutation/private_names.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

// With root /w, "src/a.txt" gives directory /w/src and target a.txt, while "a.txt" gives /w
// itself. Normalising works on the text and does not touch the disk.
PrivateNameScope private_name_scope_for(const std::filesystem::path& root, std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  std::filesystem::path directory = root;
  if (slash != std::string_view::npos) directory /= std::string(relative_path.substr(0, slash));
  PrivateNameScope scope;
  scope.directory = utf8_lossy(directory.lexically_normal().string());
  scope.target = utf8_lossy(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
  scope.pid = static_cast<std::uint64_t>(::getpid());
  return scope;
}

void look_for_private_names(PrivateNameScope& scope, FsOps& ops) {
  // Cleared first, so that an early return leaves no result from an earlier look.
  scope.found.reset();
  scope.target_present.reset();
  // c_str() would end at an embedded NUL and name a different path.
  if (name_holds_nul(scope.directory) || name_holds_nul(scope.target)) return;
  UniqueFd directory(ops.open_at(AT_FDCWD, scope.directory.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!directory) return;
  std::vector<std::string> names;
  if (list_names_at(directory.get(), ops, [&](const char* name) { return is_private_name_of(name, scope.pid); },
                    names) != 0) {
    return;
  }
  // Directory order is arbitrary; sorting makes the line repeatable.
  std::sort(names.begin(), names.end());
  scope.found = std::move(names);
  struct stat status {};
  if (scope.target.empty()) return;
  // A symbolic link counts as present even if it dangles. Only ENOENT proves absence; other errors
  // leave the answer unknown.
  if (ops.stat_at(directory.get(), scope.target.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    scope.target_present = true;
  } else if (errno == ENOENT) {
    scope.target_present = false;
  }
}

// For example: left in "/w/src": no private names; "a.txt" is present.
std::string describe_private_name_scope(const PrivateNameScope& scope) {
  std::string line = "left in " + json_dump(Json(scope.directory)) + ": ";
  if (!scope.found) {
    line += "the folder could not be read";
  } else if (scope.found->empty()) {
    line += "no private names";
  } else {
    for (std::size_t i = 0; i < scope.found->size(); ++i) {
      if (i > 0) line += ", ";
      line += json_dump(Json((*scope.found)[i]));
    }
  }
  if (scope.target_present) {
    line += *scope.target_present ? "; " + json_dump(Json(scope.target)) + " is present"
                                  : "; nothing is under " + json_dump(Json(scope.target));
  }
  return line;
}

// The views need not end in NUL, so their lengths are passed as precisions, which printf takes as
// int.
void log_private_name_scope(std::string_view operation_id, std::string_view what, const PrivateNameScope& scope) {
  std::fprintf(stderr, "zarim: operation %.*s %.*s: %s\n", static_cast<int>(operation_id.size()),
               operation_id.data(), static_cast<int>(what.size()), what.data(),
               describe_private_name_scope(scope).c_str());
}

void look_for_private_names_in_doubt(std::string_view operation_id, std::string_view reason_code,
                                     PrivateNameScope& scope) {
  look_for_private_names(scope);
  log_private_name_scope(operation_id, "is in doubt (" + std::string(reason_code) + ")", scope);
}

}  // namespace zarim
