#pragma once
// Which repository a workspace root's git runs use, found from the root's
// `.git` and the few files that tie a git directory to a work tree, read
// directly (bounded, never through git). Every git run names the result in
// its environment, so git discovers no repository of its own.
//
// Accepted:
//   - `.git` a directory in the root (or a file or link naming one within
//     the root);
//   - a git directory outside the root only where git itself links it back
//     to this work tree: a linked worktree (`.git` file naming
//     <common>/worktrees/<name>, whose `gitdir` file names this root's
//     `.git`, and whose `commondir` is <common>) or an absorbed submodule
//     (`.git` file naming a git directory without `commondir` whose config
//     sets `core.worktree` to this root).
// Refused ("git_repository_required"): no `.git`; a `.git` file or link
// naming any other git directory outside the root; a `commondir` anywhere but
// in an accepted linked worktree; alternates (`objects/info/alternates`,
// followed as git follows them) or a fixed entry of the git or common
// directory (objects, refs, refs/replace, info/grafts …) reaching outside the
// root and the accepted directories; any of those paths leading onto a mount
// that is neither of a local kind nor the workspace's own (a FUSE or network
// mount, local_paths.h), which the application's own process never enters:
// such a mount can hold whatever looks at it until its server answers. Links
// deeper in those directories are left to the launcher, which lets git read
// nothing else.

#include <filesystem>

#include "desktop/src/lib/result.h"
#include "desktop/src/workspace_fs/workspace_root.h"

namespace zarim {

struct GitRepositoryLocation {
  std::filesystem::path work_tree;   // the canonical workspace root
  std::filesystem::path git_dir;     // canonical
  std::filesystem::path common_dir;  // canonical; the git directory itself unless linked
  // The root as the workspace holds it: what is read beneath `work_tree` is
  // read from it, and every run enters it, whatever its name leads to.
  RootDirectoryHandle held_root;
};

// Everything beneath the root is read from its held folder, never through
// its name, which a run of another workspace can exchange with a link at
// any moment.
Result<GitRepositoryLocation> locate_git_repository(const OpenedRoot& root);

// The folders a git run of this repository may read: the root and the git and
// common directories that lie outside it, in that order.
std::vector<std::string> git_readable_paths(const GitRepositoryLocation& location);

// The `.git` entry of each linked worktree the repository's administrative
// folders name (<common>/worktrees/<name>/gitdir), canonical, in the order
// git lists them, those that exist only, at most `limit`. Whether it exists
// is what tells git a worktree is still there: a run that is to list the
// worktrees is shown these entries wherever they lie.
std::vector<std::string> linked_worktree_entries(const GitRepositoryLocation& location, std::size_t limit);

// A `key = value` of one section of a git configuration file's text, as git
// reads it (case-insensitive names, quotes and escapes, the last value wins),
// without includes; none when absent or the text is not understood.
std::optional<std::string> git_config_file_value(std::string_view text, std::string_view section,
                                                 std::string_view key);

}  // namespace zarim
