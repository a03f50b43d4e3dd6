#pragma once
// Test support: a FUSE file system, served by a thread of the test through
// libfuse, that passes every call on to a folder of the test (its backing
// folder) but, as NFS, 9p and many FUSE file systems, takes no rename flags:
// a rename with RENAME_NOREPLACE or RENAME_EXCHANGE answers EINVAL. Made
// without hard links, a link answers EPERM as well. A hook runs on the
// server's thread before a link or a rename reaches the backing folder, so a
// test can take a name between two steps of an operation (through the
// backing folder: the server answers one request at a time). Inode numbers
// are the backing folder's, so two names of one file show one identity; an
// open file unlinked waits under a ".fuse_hidden" name until it is closed,
// as NFS's do.
// Needs the right to mount (root); the destructor ends the connection
// (whatever still waits on the mount fails) and detaches the mount.

#include <functional>
#include <filesystem>
#include <memory>
#include <string>

namespace zarim::testing {

class FlaglessMount {
 public:
  struct Options {
    bool hard_links = true;
  };
  // (operation "link" or "rename", from, to): paths below the mount's root,
  // each beginning with "/".
  using Hook = std::function<void(const std::string& operation, const std::string& from, const std::string& to)>;

  // Mounts at `where` (made when missing) over `backing` (made when missing);
  // see unavailable().
  FlaglessMount(std::filesystem::path where, std::filesystem::path backing, Options options);
  ~FlaglessMount();
  FlaglessMount(const FlaglessMount&) = delete;
  FlaglessMount& operator=(const FlaglessMount&) = delete;

  // Why nothing is mounted (empty when it is).
  const std::string& unavailable() const;
  const std::filesystem::path& path() const;
  const std::filesystem::path& backing() const;

  // Replaces the hook (none by default).
  void before_change(Hook hook);
  // How many renames were refused for their flags so far.
  int refused_renames() const;

  struct Server;

 private:
  std::unique_ptr<Server> server_;
};

}  // namespace zarim::testing
