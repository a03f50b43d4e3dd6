#include "platform/fs/local_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "platform/fs/testing/stalling_mount.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using Found = LocalPaths::Found;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "zarim-local-paths-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = fs::canonical(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string realpath_of(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string text(resolved);
  ::free(resolved);
  return text;
}

// Every way a path can lead somewhere on local file systems: the walk ends
// where realpath(3) ends, or fails where it fails.
TEST(LocalPaths, ResolvesAsRealpathOnLocalMounts) {
  TempFolder t;
  ASSERT_FALSE(t.path().empty());
  const fs::path d = t.path();
  fs::create_directories(d / "a" / "b");
  std::ofstream(d / "a" / "b" / "file") << "x";
  fs::create_directory_symlink("a/b", d / "rel");
  fs::create_directory_symlink(d / "a", d / "abs");
  fs::create_symlink("../rel/file", d / "a" / "up");
  fs::create_symlink("abs/../rel", d / "chain");
  fs::create_symlink("nowhere", d / "dangling");
  fs::create_symlink("loop", d / "loop");

  const fs::path found[] = {d / "a" / "b" / "file", d / "rel" / "file", d / "abs" / "b" / "." / "file",
                            d / "a" / "up", d / "chain" / "file", d / "a" / "b" / ".." / "b", d, "/"};
  for (const fs::path& path : found) {
    const Found f = LocalPaths::around(d).resolve(path);
    EXPECT_EQ(f.kind, Found::kFound) << path;
    EXPECT_EQ(f.path.string(), realpath_of(path)) << path;
  }
  EXPECT_EQ(LocalPaths::around(d).resolve(d / "a" / "missing").kind, Found::kMissing);
  EXPECT_EQ(LocalPaths::around(d).resolve(d / "dangling").kind, Found::kMissing);
  EXPECT_EQ(LocalPaths::around(d).resolve(d / "loop").kind, Found::kFailed);
  EXPECT_EQ(LocalPaths::around(d).resolve(d / "a" / "b" / "file" / "x").kind, Found::kFailed);
  EXPECT_EQ(LocalPaths::around(d).resolve("relative/path").kind, Found::kFailed);

  // Looked at, a link at the end is the link.
  const Found link = LocalPaths::around(d).look(d / "dangling");
  EXPECT_EQ(link.kind, Found::kFound);
  EXPECT_TRUE(S_ISLNK(link.type));
  EXPECT_EQ(link.path, d / "dangling");
  EXPECT_TRUE(S_ISDIR(LocalPaths::around(d).resolve(d / "abs").type));
}

// Around a held home, every path beneath the home's name is walked from the
// held folder, whatever that name leads to now; a path that leaves it by
// ".." or names it through a link goes on as before; the paths found read
// as the home's.
TEST(LocalPaths, BeneathAHeldHomeWalksFromTheFolderNotItsName) {
  TempFolder t;
  ASSERT_FALSE(t.path().empty());
  const fs::path d = t.path();
  const fs::path home = d / "home";
  fs::create_directories(home / "sub");
  std::ofstream(home / "sub" / "file") << "held\n";
  fs::create_directories(d / "elsewhere" / "sub");
  std::ofstream(d / "elsewhere" / "sub" / "file") << "elsewhere\n";
  std::ofstream(d / "beside") << "beside\n";
  fs::create_directory_symlink(home, d / "to-home");
  auto held = std::make_shared<const UniqueFd>(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(*held);
  fs::rename(home, d / "moved");
  fs::create_directory_symlink(d / "elsewhere", home);
  const LocalPaths paths = LocalPaths::around(home, held);
  EXPECT_EQ(paths.read(home / "sub" / "file", 64), "held\n");
  const Found found = paths.resolve(home / "sub" / "file");
  EXPECT_EQ(found.kind, Found::kFound);
  EXPECT_EQ(found.path, home / "sub" / "file");
  EXPECT_EQ(paths.resolve(home / "sub" / ".." / ".." / "beside").path, d / "beside");
  EXPECT_EQ(paths.read(home / ".." / "beside", 64), "beside\n");
  // A link to the home's name leads where that name leads: into the held
  // folder.
  EXPECT_EQ(paths.read(d / "to-home" / "sub" / "file", 64), "held\n");
  // Without the held folder, the name is followed.
  EXPECT_EQ(LocalPaths::around(home).read(home / "sub" / "file", 64), "elsewhere\n");
  EXPECT_EQ(LocalPaths::around(home).resolve(home / "sub" / "file").path, d / "elsewhere" / "sub" / "file");
}

TEST(LocalPaths, ReadsOnlyASmallRegularFileNotThroughALinkAtItsEnd) {
  TempFolder t;
  ASSERT_FALSE(t.path().empty());
  const fs::path d = t.path();
  std::ofstream(d / "small") << "gitdir: x\n";
  std::ofstream(d / "large") << std::string(100, 'x');
  fs::create_symlink("small", d / "link");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  const LocalPaths paths = LocalPaths::around(d);
  EXPECT_EQ(paths.read(d / "small", 64), "gitdir: x\n");
  EXPECT_EQ(paths.read(d / "large", 64), std::nullopt);
  EXPECT_EQ(paths.read(d / "link", 64), std::nullopt);
  EXPECT_EQ(paths.read(d / "fifo", 64), std::nullopt);  // answered without a writer
  EXPECT_EQ(paths.read(d / "missing", 64), std::nullopt);
  EXPECT_TRUE(paths.open_folder(d));
  EXPECT_FALSE(paths.open_folder(d / "small"));
}

// A mount of another kind is refused before it is entered: /proc is answered
// by the kernel, but it is no storage a repository lives on.
TEST(LocalPaths, AMountOfAnotherKindIsRefusedUnlessOnTheWayHome) {
  TempFolder t;
  ASSERT_FALSE(t.path().empty());
  fs::create_symlink("/proc/self", t.path() / "proc");
  EXPECT_EQ(LocalPaths::around(t.path()).resolve("/proc/version").kind, Found::kRefused);
  EXPECT_EQ(LocalPaths::around(t.path()).resolve(t.path() / "proc" / "status").kind, Found::kRefused);
  EXPECT_FALSE(LocalPaths::around(t.path()).read("/proc/version", 4096));
  // Home's own mount, whatever its kind.
  const Found home = LocalPaths::around("/proc").resolve("/proc/version");
  EXPECT_EQ(home.kind, Found::kFound);
  EXPECT_TRUE(LocalPaths::local_kind("tmpfs"));
  for (const char* served : {"fuse", "fuse.sshfs", "fuseblk", "nfs", "nfs4", "cifs", "smb3", "9p", "virtiofs",
                             "autofs", "ceph"}) {
    EXPECT_FALSE(LocalPaths::local_kind(served)) << served;
  }
}

// A mount whose server took a request and never answers: a path onto it is
// refused at once, and nothing reaches the server. Home on that mount would
// enter it (checked while it still answers).
TEST(LocalPaths, AStalledServersMountIsNeverEntered) {
  TempFolder t;
  ASSERT_FALSE(t.path().empty());
  testing::StallingMount mount(t.path() / "mount");
  if (!mount.unavailable().empty()) GTEST_SKIP() << "no FUSE mount here: " << mount.unavailable();
  EXPECT_EQ(LocalPaths::around(mount.path()).resolve(mount.path() / "x").kind, Found::kMissing);
  fs::create_symlink(mount.path() / "gitdir", t.path() / "link");
  mount.stall();
  auto refused = std::async(std::launch::async, [&] {
    const LocalPaths paths = LocalPaths::around(t.path());
    return std::make_pair(paths.resolve(t.path() / "link" / "x").kind, paths.read(mount.path() / "HEAD", 64));
  });
  const bool answered = refused.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!answered) mount.release();
  EXPECT_TRUE(answered) << "the walk waited on the stalled mount";
  const auto [kind, text] = refused.get();
  EXPECT_EQ(kind, Found::kRefused);
  EXPECT_EQ(text, std::nullopt);
  EXPECT_EQ(mount.held(), 0u);
}

}  // namespace
}  // namespace zarim
