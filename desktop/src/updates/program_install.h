#pragma once
// Replacing the installed program directory: a private staging directory
// beside it, an atomic exchange, and the restart into the new program.
//
// Layout while an install runs (all in the program directory's parent):
//   <name>/                       the running program's directory
//   .<name>.update-<16 hex>/      staging, mode 0700
//       artifact.tar.gz           the download, verified before anything is unpacked
//       program/                  the unpacked new directory
// renameat2(RENAME_EXCHANGE) swaps "program" and <name>; the old directory is
// then removed with the staging directory. An install that stops half way
// leaves at most a staging directory, never a half-replaced program.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/updates/minisign.h"

namespace zarim {

class StagingArea {
 public:
  // Creates the staging directory beside `program_dir`, which must be an
  // existing directory (not a link) given by an absolute path.
  static Result<StagingArea> create(const std::filesystem::path& program_dir);

  StagingArea(StagingArea&&) noexcept = default;
  StagingArea& operator=(StagingArea&&) noexcept = delete;
  StagingArea(const StagingArea&) = delete;
  ~StagingArea();  // removes the staging directory and all it holds

  Result<UniqueFd> create_file(const std::string& name);
  Result<UniqueFd> create_directory(const std::string& name);

  // Gives the staged directory the program directory's permission bits,
  // flushes it to disk and exchanges it with the program directory.
  Status swap_into_place(const std::string& name);

  const std::string& staging_name() const { return staging_name_; }

 private:
  StagingArea() = default;

  UniqueFd parent_;
  UniqueFd staging_;
  std::string program_name_;
  std::string staging_name_;
};

// Verifies the whole file open at `fd` against the key and signature, then
// checks that the signed trusted comment names `version` and `target`.
Status verify_artifact(int fd, const MinisignPublicKey& key, const MinisignSignature& signature,
                       const std::string& version, const std::string& target);

// The running program's directory (the real path of its executable's folder).
std::optional<std::filesystem::path> running_program_directory();

// Replaces the process with `executable`, passing the process's own
// arguments after the first. Returns only if the exec failed.
int exec_program(const std::filesystem::path& executable);

// Removes `name` under `dir_fd` and everything below it, following no link.
Status remove_tree_at(int dir_fd, const std::string& name);

}  // namespace zarim
