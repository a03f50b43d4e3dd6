#pragma once
// Test support: builds hostile directory trees (links at every level, swapped
// directories, control-character and invalid-UTF-8 names, paths far beyond
// PATH_MAX, FIFOs, sockets) and opens workspace sessions on them.
//
// Every builder call walks from the tree's own root handle one name at a time
// (like the code under test), so 16,000-byte paths work; relative paths are
// "/"-separated bytes. Failures abort the test with a message: fixtures are
// not the code under test.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim::testing {

class HostileTree {
 public:
  // A fresh private directory under TMPDIR (or /tmp) holding two siblings:
  // "workspace" (the tree under test) and "outside" (link targets that must
  // never be touched). Everything is removed when the tree is destroyed.
  HostileTree();
  ~HostileTree();
  HostileTree(const HostileTree&) = delete;
  HostileTree& operator=(const HostileTree&) = delete;

  // Canonical paths.
  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  const std::filesystem::path& outside() const { return outside_; }

  // Builders relative to workspace() (missing parents are created). Each
  // returns *this for chaining.
  HostileTree& dir(std::string_view rel);
  HostileTree& file(std::string_view rel, std::string_view content = {});
  HostileTree& symlink(std::string_view rel, std::string_view target);
  HostileTree& fifo(std::string_view rel);
  HostileTree& socket(std::string_view rel);  // a bound Unix socket's node
  HostileTree& chmod(std::string_view rel, mode_t mode);

  // The same, relative to outside().
  HostileTree& outside_dir(std::string_view rel);
  HostileTree& outside_file(std::string_view rel, std::string_view content = {});

  // Replaces directory `rel` by a symbolic link to `target` (the directory is
  // moved aside to "<rel>.swapped-away" so its content survives), as a racing
  // attacker would between two calls.
  HostileTree& swap_dir_for_symlink(std::string_view rel, std::string_view target);
  // Renames `from` to `to` inside the workspace.
  HostileTree& rename(std::string_view from, std::string_view to);
  HostileTree& remove(std::string_view rel);  // a file, link or empty directory

  // Creates nested directories of `component_bytes`-byte names under `rel`
  // until the relative path reaches exactly `total_bytes`, and returns that
  // path text (the last component may be shorter). `total_bytes` may exceed
  // PATH_MAX many times over.
  std::string deep_dirs(std::string_view rel, std::size_t total_bytes,
                        std::size_t component_bytes = 200);

  bool exists(std::string_view rel) const;        // without following a final link
  std::string read(std::string_view rel) const;   // content of a regular file

  // A fingerprint of everything below outside(): each path with its kind,
  // size, mode, mtime and content. Compare before and after to prove that
  // nothing outside the workspace was touched.
  std::map<std::string, std::string> outside_snapshot() const;

  // Handle of the workspace directory (walks from base()).
  UniqueFd open_workspace_fd() const;

 private:
  // Handle of the parent of `rel` and the final name; parents created.
  std::pair<UniqueFd, std::string> parent_of(int base_fd, std::string_view rel,
                                             bool create) const;
  UniqueFd open_dir(const std::filesystem::path& path) const;

  std::filesystem::path base_;
  std::filesystem::path workspace_;
  std::filesystem::path outside_;
};

// A session over `root` (opened and verified like a real workspace root,
// described without git facts), not registered.
WorkspaceSession open_test_session(const std::filesystem::path& root);

// Sets HOME to a fresh temporary directory for the object's lifetime (and back
// after), with the application data directory created inside it, so that
// set-up resolves paths that the tests own.
class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }

 private:
  std::filesystem::path home_;
  std::filesystem::path app_data_dir_;
  std::string previous_home_;
  bool had_home_ = false;
};

}  // namespace zarim::testing
